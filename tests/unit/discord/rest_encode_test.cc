// Request encoding of the HTTP API client: JSON bodies, the multipart layout
// of uploads, URL parsing, path segments and error texts.
#include "discord/rest_encode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "discord/url.h"
#include "unit/id_text.h"

namespace discord {
namespace {

using Json = nlohmann::json;

// Parsing runs with exceptions off, so bad text comes back as a discarded value. The failure is
// recorded together with the text and the test goes on; a caller that indexes into the result
// should check is_discarded() first.
Json Parsed(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << "not valid JSON: " << text;
  return j;
}

// Both sides are compared as parsed JSON, so key order and spacing don't matter, but a missing or
// an extra key fails the test.
TEST(MessageJson, FullMessage) {
  CreateMessageParams p;
  p.content = "Yeni destek talebi";
  Embed e;
  e.title = "Talep #42";
  e.description = "Kullanıcı: <@777>";
  // JSON has no hex numbers: 0xFF0000 is 255 * 65536 = 16711680 in the expected body.
  e.color = 0xFF0000;
  e.timestamp = "2026-01-05T10:21:33+03:00";
  e.thumbnail_url = "https://cdn.discordapp.com/avatars/777/abc123.png?size=128";
  e.image_url = "attachment://grafik.png";
  e.author_name = "Destek";
  e.author_icon_url = "https://cdn.discordapp.com/embed/avatars/0.png";
  e.footer_text = "Moderasyon";
  e.fields = {{"Durum", "Açık", true}, {"Kanal", "<#1>", false}};
  p.embeds.push_back(e);
  // One row of two buttons, each given as label, style, emoji and custom id. The second has an
  // empty emoji, and the expected JSON has no "emoji" key for it.
  p.components.push_back({{{"Talep aç", 3, "🎫", "ticket_open"}, {"Kapat", 4, "", "ticket_close"}}});

  EXPECT_EQ(Parsed(rest::MessageJson(p)), Json::parse(R"({
    "content": "Yeni destek talebi",
    "embeds": [{"type": "rich", "title": "Talep #42", "description": "Kullanıcı: <@777>",
      "color": 16711680, "timestamp": "2026-01-05T10:21:33+03:00",
      "thumbnail": {"url": "https://cdn.discordapp.com/avatars/777/abc123.png?size=128"},
      "image": {"url": "attachment://grafik.png"},
      "author": {"name": "Destek", "icon_url": "https://cdn.discordapp.com/embed/avatars/0.png"},
      "footer": {"text": "Moderasyon"},
      "fields": [{"name": "Durum", "value": "Açık", "inline": true},
                 {"name": "Kanal", "value": "<#1>", "inline": false}]}],
    "components": [{"type": 1, "components": [
      {"type": 2, "style": 3, "label": "Talep aç", "emoji": {"name": "🎫"}, "custom_id": "ticket_open"},
      {"type": 2, "style": 4, "label": "Kapat", "custom_id": "ticket_close"}]}],
    "allowed_mentions": {"parse": []}
  })"));
}

// Absent parts leave no key behind, with two exceptions: an embed keeps its "type", and
// "allowed_mentions" is written even for an empty message, since without it Discord would ping
// whatever the text mentions.
TEST(MessageJson, EmptyPartsAreOmittedButEmbedsStayRich) {
  CreateMessageParams p;
  p.embeds.push_back(Embed{});
  EXPECT_EQ(Parsed(rest::MessageJson(p)),
            Json::parse(R"({"embeds": [{"type": "rich"}], "allowed_mentions": {"parse": []}})"));
  // This compares the raw text instead of parsed JSON, so it also pins the compact form without
  // spaces.
  EXPECT_EQ(rest::MessageJson(CreateMessageParams{}), R"({"allowed_mentions":{"parse":[]}})");
  Embed colourless;
  colourless.color = 0;  // black is a colour, not an absent one
  p.embeds = {colourless};
  EXPECT_EQ(Parsed(rest::MessageJson(p))["embeds"][0]["color"], 0);
}

// Each case puts the same broken text into the content, the embed title and an embed field,
// because every one of these must be repaired for the body to parse at all.
TEST(MessageJson, InvalidUtf8IsReplacedNotFatal) {
  struct Case {
    std::string in;
    std::string prefix;  // valid text before the bad bytes, kept
    std::string suffix;  // valid text after them, kept
  };
  // The first literal is split after \xff because a hex escape takes in every hex digit that
  // follows, and 'b' is one. The 'x' after \x80 is not, so that literal needs no split.
  const std::vector<Case> cases = {
      {"a\xff" "b", "a", "b"},                  // stray byte
      {"\xC3", "", ""},                         // truncated sequence at the end
      {"\xED\xA0\x80x", "", "x"},               // UTF-16 surrogate encoded in UTF-8
      {"ğüşİ\xC0\xAF", "ğüşİ", ""},             // overlong '/'
  };
  for (const auto& c : cases) {
    CreateMessageParams p;
    p.content = c.in;
    Embed e;
    e.title = c.in;
    e.fields = {{c.in, c.in, false}};
    p.embeds = {e};
    // nlohmann's parser refuses invalid UTF-8, so parsing proves the output valid.
    Json j = Parsed(rest::MessageJson(p));
    ASSERT_FALSE(j.is_discarded());
    const std::string& got = j["content"].get_ref<const std::string&>();
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. At least one must appear; how many
    // replace a bad sequence is left open.
    EXPECT_NE(got.find("\xEF\xBF\xBD"), std::string::npos) << testing::PrintToString(c.in);
    // rfind with position 0 can match only at the start, so this is a "starts with" check. An
    // empty prefix passes.
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << testing::PrintToString(got);
    // The size comparison has to come first: with a suffix longer than the text, the unsigned
    // subtraction would wrap round and compare() would throw.
    EXPECT_TRUE(got.size() >= c.suffix.size() && got.compare(got.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << testing::PrintToString(got);
    EXPECT_EQ(j["embeds"][0]["title"], j["content"]);
    EXPECT_EQ(j["embeds"][0]["fields"][0]["value"], j["content"]);
  }
}

// Text from users (a reply, a transcript) may hold @everyone or role
// mentions: a message pings only whom its sender named.
TEST(MessageJson, AllowedMentionsNameExactlyWhomToPing) {
  struct Case {
    AllowedMentions a;
    const char* want;
  };
  // Ids 1 to 150 go past the 100 users Discord takes in one allowed_mentions list.
  std::vector<UserId> many;
  for (uint64_t i = 1; i <= 150; ++i) many.push_back(UserId(i));
  const UserId u777(777);
  const RoleId r11(11), r22(22);
  // Each case lists the users first and the roles second. "parse" stays empty throughout, which
  // keeps Discord from pinging on its own reading of the text; an empty list leaves out its key.
  const std::vector<Case> cases = {
      {{}, R"({"parse": []})"},
      {{{u777}, {}}, R"({"parse": [], "users": ["777"]})"},
      {{{}, {r11, r22}}, R"({"parse": [], "roles": ["11", "22"]})"},
      // Unset staff roles are none (0); Discord refuses repeats.
      {{{u777, UserId(), u777}, {RoleId(), r11, r11, RoleId()}}, R"({"parse": [], "users": ["777"], "roles": ["11"]})"},
      {{{UserId()}, {RoleId()}}, R"({"parse": []})"},
  };
  for (const auto& c : cases) {
    CreateMessageParams p;
    // The text mentions everyone, a user and two roles in every case, so the expected lists can
    // come only from allowed_mentions and not from the content.
    p.content = "@everyone @here <@777> <@&11> <@&22>";
    p.allowed_mentions = c.a;
    EXPECT_EQ(Parsed(rest::MessageJson(p))["allowed_mentions"], Json::parse(c.want)) << c.want;
  }
  CreateMessageParams big;
  big.content = "x";
  big.allowed_mentions.users = many;
  Json users = Parsed(rest::MessageJson(big))["allowed_mentions"]["users"];
  // Stops the test if the size is wrong, since the next check reads index 99. That entry being
  // "100" shows that the first hundred ids are kept in their order and the last fifty dropped.
  ASSERT_EQ(users.size(), 100u);
  EXPECT_EQ(users[99], "100");
}

TEST(ChannelJson, OverwritesAsDecimalStrings) {
  CreateChannelParams p;
  p.name = "destek-ayse";
  p.type = 0;
  p.parent_id = ChannelId(444);
  // Each overwrite is id, type, allow, deny. Ids and permission bits travel as decimal strings
  // because they can exceed what a JSON number holds exactly in many readers; an empty permission
  // string is written as "0".
  p.permission_overwrites = {{AnyId(111), 0, "", "1024"}, {AnyId(777), 1, "117760", "0"}};
  EXPECT_EQ(Parsed(rest::ChannelJson(p)), Json::parse(R"({"name": "destek-ayse", "type": 0, "parent_id": "444",
    "permission_overwrites": [{"id": "111", "type": 0, "allow": "0", "deny": "1024"},
                              {"id": "777", "type": 1, "allow": "117760", "deny": "0"}]})"));
  // Without a parent or overwrites those keys are left out. The type is always expected, even as 0
  // in the case above, where zero is a real channel type.
  CreateChannelParams bare;
  bare.name = "x";
  bare.type = 4;
  EXPECT_EQ(Parsed(rest::ChannelJson(bare)), Json::parse(R"({"name": "x", "type": 4})"));
}

TEST(SmallBodies, InteractionResponseAndTimeout) {
  struct Case {
    InteractionResponse r;
    const char* want;
  };
  // Each response is type, content, flags, allowed mentions. With neither content nor flags, type
  // 6 has no "data" at all; type 5 has only flags, so "data" appears without "content". Flags of 0
  // are left out.
  const std::vector<Case> cases = {
      {{4, "Talebin açıldı: <#888>", 64, {}},
       R"({"type":4,"data":{"content":"Talebin açıldı: <#888>","flags":64,"allowed_mentions":{"parse":[]}}})"},
      {{4, "herkese", 0, {}}, R"({"type":4,"data":{"content":"herkese","allowed_mentions":{"parse":[]}}})"},
      {{6, "", 0, {}}, R"({"type":6})"},
      {{5, "", 64, {}}, R"({"type":5,"data":{"flags":64,"allowed_mentions":{"parse":[]}}})"},
      {{4, "<@1> <@&2>", 0, {{UserId(1)}, {RoleId(2)}}},
       R"({"type":4,"data":{"content":"<@1> <@&2>","allowed_mentions":{"parse":[],"users":["1"],"roles":["2"]}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(rest::InteractionResponseJson(c.r)), Json::parse(c.want)) << c.want;

  EXPECT_EQ(Parsed(rest::TimeoutJson("2026-01-05T10:51:33+03:00")),
            Json::parse(R"({"communication_disabled_until": "2026-01-05T10:51:33+03:00"})"));
  // An empty time becomes null, not an empty string: null is how Discord is told to lift a
  // timeout.
  EXPECT_EQ(Parsed(rest::TimeoutJson("")), Json::parse(R"({"communication_disabled_until": null})"));

  EXPECT_EQ(Parsed(rest::EditInteractionResponseJson({"✅ Ticket başarıyla oluşturuldu! <#888>", {}})),
            Json::parse(R"({"content": "✅ Ticket başarıyla oluşturuldu! <#888>", "allowed_mentions": {"parse": []}})"));
  // Unlike MessageJson, which drops an empty content, an edit sends it as "", so that the existing
  // text is cleared and not left as it was.
  EXPECT_EQ(Parsed(rest::EditInteractionResponseJson({"", {{UserId(7)}, {}}})),
            Json::parse(R"({"content": "", "allowed_mentions": {"parse": [], "users": ["7"]}})"));
}

TEST(Multipart, LayoutOfAMessageWithAFile) {
  CreateMessageParams p;
  p.content = "Talep dökümü";
  // The length must be passed explicitly, because a string built from the bare pointer would end
  // at the NUL after 10 bytes. sizeof is 21 here, and the 1 taken off is the literal's own
  // terminator.
  static const char kData[] = "<html>\r\n--\0x</html>\xff";  // binary-safe: NUL and a non-UTF-8 byte
  p.file = Attachment{"ticket-42.html", "text/html", std::string(kData, sizeof kData - 1)};
  rest::Multipart m = rest::MessageMultipart(p, "XyZ");
  EXPECT_EQ(m.content_type, "multipart/form-data; boundary=XyZ");
  // The CRLF before each boundary line belongs to the delimiter and not to the part, so the file's
  // bytes are followed by exactly one added line break.
  const std::string want =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"payload_json\"\r\n"
      "Content-Type: application/json\r\n"
      "\r\n" +
      rest::MessageJson(p) +
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"files[0]\"; filename=\"ticket-42.html\"\r\n"
      "Content-Type: text/html\r\n"
      "\r\n" +
      p.file->data +
      "\r\n"
      "--XyZ--\r\n";
  EXPECT_EQ(m.body, want);
  // The attachment id "0" ties this entry to the part named files[0] above.
  EXPECT_EQ(Parsed(rest::MessageJson(p)),
            Json::parse(R"({"content": "Talep dökümü", "attachments": [{"id": "0", "filename": "ticket-42.html"}],
                            "allowed_mentions": {"parse": []}})"));
}

TEST(Multipart, BoundaryNeverOccursInTheParts) {
  CreateMessageParams p;
  // The data holds the very boundary the call below asks for, so the encoder has to choose another
  // one. The empty content type also tests the fallback to application/octet-stream.
  p.file = Attachment{"a.txt", "", "before --XyZ after"};
  rest::Multipart m = rest::MessageMultipart(p, "XyZ");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(m.content_type.rfind(prefix, 0), 0u);
  std::string boundary = m.content_type.substr(prefix.size());
  EXPECT_NE(boundary, "XyZ");
  EXPECT_EQ(p.file->data.find(boundary), std::string::npos);
  EXPECT_NE(m.body.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  // Two random boundaries differ.
  EXPECT_NE(rest::MessageMultipart(p).content_type, rest::MessageMultipart(p).content_type);
}

TEST(Multipart, FileNameCannotBreakThePartHeader) {
  CreateMessageParams p;
  // A quote would end the quoted file name early, and a CRLF would start a new header line; the
  // content type carries a CRLF as well.
  p.file = Attachment{"a\"b\r\nX-Evil: 1.html", "text/html\r\nX-Evil: 1", "x"};
  rest::Multipart m = rest::MessageMultipart(p, "B");
  // In the name, the quote, CR and LF become %22, %0D and %0A, which leaves "X-Evil" as plain text
  // inside the quotes. The content type is not escaped but replaced as a whole by
  // application/octet-stream.
  EXPECT_NE(m.body.find("filename=\"a%22b%0D%0AX-Evil: 1.html\"\r\nContent-Type: application/octet-stream\r\n"),
            std::string::npos)
      << m.body;
  // The JSON part carries the name as it is.
  EXPECT_EQ(Parsed(rest::MessageJson(p))["attachments"][0]["filename"], "a\"b\r\nX-Evil: 1.html");
}

TEST(Url, Parses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  };
  // The Host header names the port only when it isn't the scheme's default, so ws on 80 gives
  // "localhost" but https on 8443 keeps its port. Scheme and host are lowercased, a missing path
  // becomes "/", also before a bare query, and IPv6 brackets are stripped from host and put back
  // in the header.
  const std::vector<Case> cases = {
      {"https://discord.com/api/v9", "https", "discord.com", 443, "/api/v9", "discord.com"},
      {"http://127.0.0.1:8080/api/v9", "http", "127.0.0.1", 8080, "/api/v9", "127.0.0.1:8080"},
      {"wss://gateway.discord.gg/?v=9&encoding=json", "wss", "gateway.discord.gg", 443, "/?v=9&encoding=json",
       "gateway.discord.gg"},
      {"ws://localhost:80", "ws", "localhost", 80, "/", "localhost"},
      {"WSS://Gateway.Discord.GG:443?v=9", "wss", "gateway.discord.gg", 443, "/?v=9", "gateway.discord.gg"},
      {"http://[::1]:9000/x", "http", "::1", 9000, "/x", "[::1]:9000"},
      {"https://example.org:8443", "https", "example.org", 8443, "/", "example.org:8443"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.status().ToString();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->HostHeader(), c.host_header) << c.text;
  }
  EXPECT_TRUE(ParseUrl("https://127.0.0.1/").value().host_is_ip());
  EXPECT_TRUE(ParseUrl("https://[::1]/").value().host_is_ip());
  EXPECT_FALSE(ParseUrl("https://localhost/").value().host_is_ip());
  EXPECT_TRUE(ParseUrl("wss://a/").value().secure());
  EXPECT_FALSE(ParseUrl("ws://a/").value().secure());
  EXPECT_EQ(ParseUrl("wss://a/g?v=9").value().path(), "/g");
}

TEST(Url, RefusesWhatItCannotUse) {
  // Among these are a missing or unsupported scheme, an empty host, ports just outside 1 to 65535,
  // login data, a fragment, spaces, line breaks that would split the request, and IPv6 addresses
  // with missing or unclosed brackets.
  for (const char* text : {"", "discord.com/api", "ftp://x/", "https://", "https:///x", "https://a:0/",
                           "https://a:65536/", "https://a:12x/", "https://user:pw@a/", "https://a/#frag",
                           "https://a/b c", "https://a/\r\nHost: b", "http://::1/", "http://[::1/",
                           "http://a b/"}) {
    auto u = ParseUrl(text);
    EXPECT_FALSE(u.ok()) << testing::PrintToString(text);
    if (!u.ok()) {
      EXPECT_EQ(u.status().code(), util::Status::Code::kInvalidArgument);
    }
  }
}

TEST(PathSegments, OutsideInputCannotChangeThePath) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Letters, digits and -_.~ pass unchanged; other bytes are percent-encoded one by one, so "ş"
  // gives two escapes. The percent sign is encoded too, or "50%" would read as the start of an
  // escape.
  const std::vector<Case> cases = {
      {"1300000000000000077", "1300000000000000077"},
      {"aW50ZXJhY3Rpb24-_.~", "aW50ZXJhY3Rpb24-_.~"},
      {"../../gateway", "..%2F..%2Fgateway"},
      {"1/messages?limit=100#x", "1%2Fmessages%3Flimit%3D100%23x"},
      {"50%", "50%25"},
      {"a b\r\n", "a%20b%0D%0A"},
      {"ş", "%C5%9F"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    auto s = rest::Segment("id", c.in);
    ASSERT_TRUE(s.ok()) << c.in;
    EXPECT_EQ(*s, c.want) << c.in;
  }
  // Escaping can't help with these: an empty segment vanishes from the path, and "." and ".." are
  // made of unreserved characters yet have a meaning as path steps. They are refused, with the
  // first argument naming the value at fault in the message.
  for (const char* bad : {"", ".", ".."}) {
    auto s = rest::Segment("channel id", bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.status().code(), util::Status::Code::kInvalidArgument);
    EXPECT_EQ(s.status().message().rfind("channel id", 0), 0u);
  }
  EXPECT_EQ(EncodeQueryComponent("a=b&c"), "a%3Db%26c");
}

TEST(AnswerError, CarriesStatusCodeAndBody) {
  auto s = rest::AnswerError(404, "Not Found", R"({"message": "Unknown Channel", "code": 10003})");
  EXPECT_EQ(s.code(), util::Status::Code::kRemote);
  EXPECT_EQ(s.message(), R"(HTTP 404 Not Found, {"message": "Unknown Channel", "code": 10003})");
  EXPECT_EQ(s.http_status(), 404);
  // Taken from the "code" key of the JSON body; it is 0 when the body has none, as with the empty
  // one below.
  EXPECT_EQ(s.remote_code(), 10003);

  auto plain = rest::AnswerError(502, "Bad Gateway", "");
  EXPECT_EQ(plain.message(), "HTTP 502 Bad Gateway");
  EXPECT_EQ(plain.remote_code(), 0);

  // A body of 5014 bytes with a line break in it: the message must come out on a single line, cut
  // to a length fit for a log, with "..." marking the cut.
  auto html = rest::AnswerError(503, "Service Unavailable", "<html>\r\n<body>" + std::string(5000, 'x'));
  EXPECT_EQ(html.message().find('\n'), std::string::npos);
  EXPECT_LT(html.message().size(), 1100u);
  EXPECT_EQ(html.message().substr(html.message().size() - 3), "...");
}

}  // namespace
}  // namespace discord

namespace discord {
namespace {

// Json::parse is used directly here, so invalid output throws and fails the test at that point
// instead of giving a discarded value.
TEST(ModerationBodies, BulkDeleteRateLimitAndEdit) {
  EXPECT_EQ(Json::parse(rest::BulkDeleteJson({{MessageId(1), MessageId(2)}})), Json::parse(R"({"messages":["1","2"]})"));
  // Zero has to be written out, since it is the value that turns slow mode off.
  EXPECT_EQ(Json::parse(rest::RateLimitPerUserJson(0)), Json::parse(R"({"rate_limit_per_user":0})"));
  CreateMessageParams edit;
  edit.content = "İlerleme: 5/10";
  edit.file = Attachment{"a.txt", "text/plain", "x"};  // never part of an edit
  const Json j = Json::parse(rest::EditMessageJson(edit));
  EXPECT_EQ(j["content"], "İlerleme: 5/10");
  // MessageJson lists a file under "attachments"; the edit body must not, because no file part
  // goes with it.
  EXPECT_FALSE(j.contains("attachments"));
  EXPECT_TRUE(j.contains("allowed_mentions"));
}

TEST(ModerationBodies, AuditLogReasonIsEncodedAndCutTo512Characters) {
  EXPECT_EQ(rest::AuditLogReasonHeader(""), "");
  EXPECT_EQ(rest::AuditLogReasonHeader("Küfür filtresi"), "K%C3%BCf%C3%BCr%20filtresi");
  EXPECT_EQ(rest::AuditLogReasonHeader("a/b?c%d"), "a%2Fb%3Fc%25d");
  // 600 two-byte letters: cut to 512 of them, never inside one.
  std::string longText;
  // The limit counts characters before encoding, neither bytes nor escapes: each "ş" is two bytes
  // and six characters once encoded, so the 512 that remain make a header of 3072 characters.
  for (int i = 0; i < 600; ++i) longText += "ş";
  std::string want;
  for (int i = 0; i < 512; ++i) want += "%C5%9F";
  EXPECT_EQ(rest::AuditLogReasonHeader(longText), want);
  // Invalid UTF-8 becomes U+FFFD, so the header always decodes.
  EXPECT_EQ(rest::AuditLogReasonHeader("a\xff"), "a%EF%BF%BD");
}

}  // namespace
}  // namespace discord
