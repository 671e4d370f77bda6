/*
 * Checks how a closed ticket becomes an HTML page, and how that page is cut into chat messages
 * when it has to be sent as text. Small helpers for escaping, times, sizes and images come first,
 * then the page built from a TranscriptInput, then the splitting. Splitting works in two stages:
 * splitFallbackParts groups whole lines, and transcriptFallbackMessages wraps the parts, slicing
 * one that would not fit with splitUtf8Slices. The tests glue the pieces together again to show
 * that no byte is lost. Tests that depend on local time set the zone themselves.
 */
#include "bot/transcript.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "unit/mysql/test_server.h"
#include "unit/id_text.h"

namespace bot {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every message gets the ID 1, so a test that needs to tell messages apart must do so by author,
// time or text. Deletion is a flag beside the Discord message, off here and set by the test that
// needs it.
TranscriptMessage msg(const std::string& author, bool isBot, const std::string& ts, const std::string& content) {
  discord::Message m;
  m.id = discord::MessageId(1);
  m.author.username = author;
  m.author.bot = isBot;
  m.timestamp = ts;
  m.content = content;
  return TranscriptMessage{m, false};
}


// Messages, images and the message limit are left at their defaults, so a test adds just what it
// is about. The two times are finished texts, which the page builder copies without converting
// them.
TranscriptInput sampleInput() {
  TranscriptInput in;
  in.ticketID = "TICKET-12345678-1767225600";
  in.typeName = "Satış Öncesi Destek";
  in.openerName = "ali";
  in.closerName = "veli";
  in.createdText = "2026-01-01T03:00:00+03:00";
  in.closedText = "2026-01-01 04:00:00";
  in.siteAddress = "www.example.com.tr";
  return in;
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Moves on by the needle's length, so overlapping matches count once. The needle must not be
  // empty, or the search would stay at the same place for ever.
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Walks from one lead byte to the next and checks that the expected number of continuation bytes
// follows. A character cut in half fails on one side for its missing tail and on the other for
// starting with a continuation byte.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The shifts compare the leading bits: 110 gives two bytes, 1110 three, 11110 four. For "ş",
    // C5 >> 5 is 6, so the length is 2. A byte that cannot start a character gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Tested before the inner loop, which would otherwise read past the end on a cut-off last
    // character.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The ampersands of the entities must not be escaped a second time: "<" has to end as "&lt;" and
// not as "&amp;lt;".
TEST(EscapeHTML, EscapesExactlyFiveCharacters) {
  EXPECT_EQ(escapeHTML("<b>&'\"x"), "&lt;b&gt;&amp;&#39;&#34;x");
  // Line breaks, emoji, markdown and mentions pass unchanged (apart from the
  // mention's brackets).
  EXPECT_EQ(escapeHTML("a\nb 🎫 **k** <@123>"), "a\nb 🎫 **k** &lt;@123&gt;");
  EXPECT_EQ(escapeHTML(""), "");
}

TEST(TranscriptTimes, OneFormInTheHostZone) {
  // The zone has to be in force for all the conversions below. With 14 hours added, 23:30 on 31
  // December 2026 UTC becomes 13:30 on 1 January 2027, so a forgotten conversion changes the day
  // and the year as well.
  testing_db::ScopedTz zone("Pacific/Kiritimati");  // +14:00: the local date differs from UTC's
  struct Case { const char* in; const char* want; } entries[] = {
      {"2026-12-31T23:30:00.000000+00:00", "01.01.2027 13:30:00"},
      {"2026-01-05T10:21:33.512000+00:00", "06.01.2026 00:21:33"},
      {"2026-03-04T05:06:07Z", "04.03.2026 19:06:07"},
      {"2026-03-04T05:06:07+03:00", "04.03.2026 16:06:07"},
      {"", ""},
      {"yesterday", ""},
  };
  // Text that is not a time gives an empty string here, since an entry has nothing better to show.
  for (const auto& c : entries) EXPECT_EQ(transcriptEntryTime(c.in), c.want) << c.in;
  Case created[] = {
      {"", "Bilinmiyor"},
      // As the database delivers it: RFC 3339 with the host's offset.
      {"2026-12-14T08:16:28+14:00", "14.12.2026 08:16:28"},
      {"2026-12-14T08:16:28+03:00", "14.12.2026 19:16:28"},
      // Already local wall-clock time.
      {"2026-12-14 08:16:28", "14.12.2026 08:16:28"},
      {"2026-12-14 08:16:28.250", "14.12.2026 08:16:28"},
      {"2024-02-29 23:59:59", "29.02.2024 23:59:59"},
      // Anything else is shown as it is.
      {"2026-02-30 08:16:28", "2026-02-30 08:16:28"},
      {"2026-13-01 00:00:00", "2026-13-01 00:00:00"},
      {"2026-12-14 24:00:00", "2026-12-14 24:00:00"},
      {"2026-12-14 08:16:28 extra", "2026-12-14 08:16:28 extra"},
  };
  // The creation time has softer fallbacks than an entry's time: an empty value reads "Bilinmiyor"
  // and an unusable one is shown as it came. A value without an offset is taken as local and
  // merely rearranged, whereas 08:16:28+03:00 is 05:16:28 UTC and so 19:16:28 here. Dates are
  // checked against the calendar: 29 February passes in 2024, 30 February does not.
  for (const auto& c : created) EXPECT_EQ(transcriptCreationText(c.in), c.want) << c.in;
}

// One decimal with a comma, as Turkish writes it: 12595 / 1024 is 12.2998 and shows as "12,3 KB".
// The unit changes exactly at 1024, and a negative size counts as 0.
TEST(HumanFileSize, BytesKilobytesMegabytes) {
  struct Case { int64_t in; const char* want; } cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1,0 KB"}, {12595, "12,3 KB"},
      {5 * 1024 * 1024 + 512 * 1024, "5,5 MB"}, {-3, "0 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanFileSize(c.in), c.want) << c.in;
}

TEST(InlineImages, OnlyImageTypesABrowserShowsSafely) {
  struct Case { const char* type; const char* name; const char* want; } cases[] = {
      {"image/png", "a.bin", "image/png"},
      {"IMAGE/JPEG; charset=binary", "a", "image/jpeg"},
      {"image/gif", "", "image/gif"},
      {"image/webp", "", "image/webp"},
      {"image/svg+xml", "a.png", ""},  // a stated type wins over the name
      {"text/html", "a.png", ""},
      {"", "FOTO.JPG", "image/jpeg"},
      {"", "a.jpeg", "image/jpeg"},
      {"", "a.svg", ""},
      {"", "png", ""},
  };
  // The stated type is lowered and loses its parameters before the comparison. The name's ending
  // matters only when no type is stated, and it needs its dot: "png" alone is not an ending. SVG
  // is left out because it can carry scripts.
  for (const auto& c : cases) EXPECT_EQ(inlineImageType(c.type, c.name), c.want) << c.type << " " << c.name;
  EXPECT_EQ(dataURI("image/png", "abc"), "data:image/png;base64,YWJj");
  EXPECT_EQ(dataURI("image/gif", "ab"), "data:image/gif;base64,YWI=");
  EXPECT_EQ(dataURI("image/gif", ""), "data:image/gif;base64,");
  // dataURILength has to give the length without building the text. Sizes 0 to 4 cover the padding
  // cases; 1000 bytes become 4 * 334 = 1336 characters after a prefix of 23.
  for (size_t n : {0, 1, 2, 3, 4, 1000}) {
    EXPECT_EQ(dataURI("image/webp", std::string(n, 'x')).size(), dataURILength("image/webp", n)) << n;
  }
}

TEST(BuildTranscriptHTML, DocumentSkeletonAndCards) {
  // In UTC the message's time appears unchanged, so 00:10 is expected as 00:10.
  testing_db::ScopedTz zone("UTC");
  TranscriptInput in = sampleInput();
  in.messages = {msg("ali", false, "2026-01-01T00:10:00.000000+00:00", "merhaba")};
  std::string html = buildTranscriptHTML(in);

  // rfind with position 0 can match only at the start, so this is a prefix test: nothing may come
  // before the doctype.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"tr\">\n<head>\n", 0), 0u);
  EXPECT_THAT(html, HasSubstr("    <meta charset=\"UTF-8\">\n"));
  EXPECT_THAT(html, HasSubstr(
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"));
  EXPECT_THAT(html, HasSubstr("    <title>Ticket Transcript - TICKET-12345678-1767225600</title>\n"));
  EXPECT_THAT(html, HasSubstr(
      "        <div class=\"header\">\n"
      "            <h1>🎫 Ticket Transcript</h1>\n"
      "            <div class=\"subtitle\">TICKET-12345678-1767225600</div>\n"
      "        </div>\n"));
  const char* cards[][2] = {
      {"Ticket Tipi", "Satış Öncesi Destek"},
      {"Açan Kullanıcı", "ali"},
      {"Kapatan Kullanıcı", "veli"},
      {"Oluşturulma", "2026-01-01T03:00:00+03:00"},  // as given (made by the caller)
      {"Kapatılma", "2026-01-01 04:00:00"},
      {"Mesaj Sayısı", "1 mesaj"},
  };
  size_t pos = html.find("<div class=\"info-grid\">");
  ASSERT_NE(pos, std::string::npos);
  for (const auto& c : cards) {
    std::string card = std::string("                <div class=\"info-card\">\n") +
                       "                    <div class=\"info-label\">" + c[0] + "</div>\n" +
                       "                    <div class=\"info-value\">" + c[1] + "</div>\n" +
                       "                </div>\n";
    // Each search starts behind the card found before, so the cards must appear in the table's
    // order and not merely somewhere on the page.
    size_t at = html.find(card, pos);
    ASSERT_NE(at, std::string::npos) << c[0];
    pos = at + card.size();
  }
  // Rules out a seventh card, which the loop above would not notice. Counting the attribute rather
  // than the bare name keeps the style sheet's selectors out of the count.
  EXPECT_EQ(countOf(html, "class=\"info-card\""), 6u);
  EXPECT_THAT(html, HasSubstr(
      "            <div class=\"message\">\n"
      "                <div class=\"message-header\">\n"
      "                    <span class=\"message-author\">ali</span>\n"
      "                    <span class=\"message-time\">01.01.2026 00:10:00</span>\n"
      "                </div>\n"
      "                <div class=\"message-content\">merhaba</div>\n"
      "            </div>\n"));
  EXPECT_THAT(html, HasSubstr(
      "<div class=\"footer\">Bu transcript otomatik olarak oluşturulmuştur. | www.example.com.tr</div>"));
  // Nothing may follow the closing tag but one line feed, so a page that was cut short fails here.
  EXPECT_TRUE(html.ends_with("www.example.com.tr</div>\n    </div>\n</body>\n</html>\n"));
  // Nesting is shown with blanks only.
  EXPECT_EQ(html.find('\t'), std::string::npos);
  EXPECT_EQ(html.find('\r'), std::string::npos);
}

TEST(BuildTranscriptHTML, StyleSheetRules) {
  // The sample has no messages and hence no attachment links, so the search for "http" below sees
  // just the page's own markup.
  std::string html = buildTranscriptHTML(sampleInput());
  const char* rules[] = {
      "font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', 'Helvetica Neue', Helvetica, Arial, sans-serif;",
      "background: #36393f;",
      "max-width: 1000px;",
      "box-shadow: 0 2px 10px rgba(0, 0, 0, 0.2);",
      "background: linear-gradient(135deg, #5865f2 0%, #4752c4 100%);",
      "color: rgba(255, 255, 255, 0.9);",
      "grid-template-columns: repeat(auto-fit, minmax(250px, 1fr));",
      "border-left: 3px solid #5865f2;",
      "text-transform: uppercase;",
      "letter-spacing: 0.5px;",
      "transition: background-color 0.2s;",
      "margin: 0 -16px;",
      "align-items: baseline;",
      "white-space: pre-wrap;",
      "word-wrap: break-word;",
      "padding: 20px 24px;",
      "@media print {",
  };
  for (const char* r : rules) EXPECT_THAT(html, HasSubstr(r)) << r;
  // The indentation and the opening brace are part of each text, so a longer selector that merely
  // contains the name does not count as a match.
  const char* selectors[] = {"        * {\n", "        body {\n", "        .container {\n",
                             "        .header h1 {\n", "        .header .subtitle {\n",
                             "        .message:hover {\n", "        .message:last-child {\n",
                             "        .footer {\n"};
  for (const char* sel : selectors) EXPECT_THAT(html, HasSubstr(sel)) << sel;
  // The page loads nothing from outside.
  EXPECT_THAT(html, Not(HasSubstr("http")));
  // The notice belongs to tickets over the message limit, and the sample sets no limit.
  EXPECT_THAT(html, Not(HasSubstr("class=\"notice\"")));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
}

TEST(BuildTranscriptHTML, EmptyListShowsTitleOnlyAndZeroCount) {
  std::string html = buildTranscriptHTML(sampleInput());
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\">0 mesaj</div>"));
  // The section closes right after its title, with no placeholder text for an empty ticket.
  EXPECT_THAT(html, HasSubstr(
      "            <div class=\"section-title\">Mesajlar</div>\n"
      "        </div>\n"
      "        <div class=\"footer\">"));
  // The closing quote right after "message" keeps message-header and the other longer class names
  // out of the count.
  EXPECT_EQ(countOf(html, "class=\"message\""), 0u);
}

// Three of the five messages come from a bot. The card still says 5, because it counts what the
// channel held, while the list shows the two written by people.
TEST(BuildTranscriptHTML, BotMessagesCountedButNotShown) {
  TranscriptInput in = sampleInput();
  in.messages = {
      msg("Muhafız", true, "2026-01-01T00:00:00Z", "<@&1> <@&2>"),
      msg("ali", false, "2026-01-01T00:01:00Z", "ilk"),
      msg("Muhafız", true, "2026-01-01T00:02:00Z", ""),
      msg("veli", false, "2026-01-01T00:03:00Z", "ikinci"),
      msg("Muhafız", true, "2026-01-01T00:04:00Z", "⏳ 5 saniye"),
  };
  std::string html = buildTranscriptHTML(in);
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\">5 mesaj</div>"));
  EXPECT_EQ(countOf(html, "<div class=\"message\">"), 2u);
  EXPECT_THAT(html, Not(HasSubstr("Muhafız")));
  EXPECT_THAT(html, Not(HasSubstr("⏳")));
  // Both must be found before their positions are compared, since npos is the largest value and
  // would make the order check meaningless.
  size_t first = html.find(">ilk</div>"), second = html.find(">ikinci</div>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// The fields fall into two groups. Names of people and message text are escaped; the ticket ID,
// the type and the two times go into the page unchanged, so whoever fills those in decides what
// markup they hold.
TEST(BuildTranscriptHTML, EscapesNamesAndContentOnly) {
  TranscriptInput in = sampleInput();
  in.ticketID = "T<1>";
  in.typeName = "a&b";
  in.openerName = "<ali&>";
  in.closerName = "o'neil \"q\"";
  in.createdText = "<c>";
  in.closedText = "<d>";
  in.messages = {msg("x<y&z", false, "2026-01-01T00:00:00Z",
                     "<script>alert('x')</script> & \"q\"\nikinci satır\n\n  girinti")};
  std::string html = buildTranscriptHTML(in);
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\">&lt;ali&amp;&gt;</div>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\">o&#39;neil &#34;q&#34;</div>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"message-author\">x&lt;y&amp;z</span>"));
  // Line feeds and leading blanks survive as they are, because the style sheet's pre-wrap shows
  // them; turning them into tags would double the breaks.
  EXPECT_THAT(html, HasSubstr(
      "<div class=\"message-content\">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
      "&#34;q&#34;\nikinci satır\n\n  girinti</div>"));
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  // Placed as given.
  EXPECT_THAT(html, HasSubstr("<title>Ticket Transcript - T<1></title>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"subtitle\">T<1></div>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\">a&b</div>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\"><c></div>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\"><d></div>"));
}

// The message keeps its place with its author and time, which matters when it held just an
// attachment.
TEST(BuildTranscriptHTML, MessageWithoutTextGivesEmptyContent) {
  TranscriptInput in = sampleInput();
  in.messages = {msg("ali", false, "2026-01-01T00:00:00Z", "")};
  EXPECT_THAT(buildTranscriptHTML(in), HasSubstr("<div class=\"message-content\"></div>"));
}

// The three attachments cover the three outcomes: a link with an embedded picture, a plain link,
// and a bare name for an address that is not a web link.
TEST(BuildTranscriptHTML, DeletedMessagesAttachmentsAndEmbeds) {
  TranscriptInput in = sampleInput();
  TranscriptMessage gone = msg("ali", false, "2026-01-01T00:00:00Z", "silinen <yazı>");
  gone.deleted = true;
  TranscriptMessage files = msg("veli", false, "2026-01-01T00:01:00Z", "dosyalar");
  files.message.attachments = {
      {discord::AnyId(11), "foto<1>.png", 2048, "https://cdn.example/attachments/1/11/foto.png?ex=1&hm=2", "image/png", 2, 3},
      {discord::AnyId(12), "notlar.txt", 100, "https://cdn.example/attachments/1/12/notlar.txt", "text/plain", 0, 0},
      {discord::AnyId(13), "kötü.png", 5, "javascript:alert(1)", "image/png", 1, 1},
  };
  discord::Embed embed;
  embed.title = "Başlık <b>";
  embed.description = "Açıklama\nikinci satır";
  embed.fields = {{"Alan & 1", "Değer '1'", true}, {"Alan 2", "Değer 2", false}};
  // The second embed has no content and must leave no empty box behind.
  files.message.embeds = {embed, discord::Embed{}};
  in.messages = {gone, files};
  // Pictures are matched to attachments by ID, so 11 gets one. 13 also claims to be a PNG but has
  // no entry here.
  in.images = {{discord::AnyId(11), "data:image/png;base64,iVBORw0KGgo="}};
  std::string html = buildTranscriptHTML(in);

  EXPECT_THAT(html, HasSubstr(
      "            <div class=\"message deleted\">\n"
      "                <div class=\"message-header\">\n"
      "                    <span class=\"message-author\">ali</span>\n"));
  // The deleted message keeps its text and is only marked, by a label after the time and an extra
  // class.
  EXPECT_THAT(html, HasSubstr("<span class=\"message-deleted\">(silinmiş mesaj)</span>\n"
                              "                </div>\n"
                              "                <div class=\"message-content\">silinen &lt;yazı&gt;</div>"));
  EXPECT_EQ(countOf(html, "(silinmiş mesaj)"), 1u);
  // The ampersand in the address is escaped for the attribute, and browsers turn it back when the
  // link is followed. The file name is escaped twice over in the sense of two places: as link text
  // and as the picture's alt text. The size 2048 reads "2,0 KB".
  EXPECT_THAT(html, HasSubstr(
      "<div class=\"attachment\">📎 <a href=\"https://cdn.example/attachments/1/11/foto.png?ex=1&amp;hm=2\">"
      "foto&lt;1&gt;.png</a> <span class=\"attachment-size\">(2,0 KB)</span>"
      "<img class=\"attachment-image\" src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"foto&lt;1&gt;.png\"></div>"));
  EXPECT_THAT(html, HasSubstr(
      "<div class=\"attachment\">📎 <a href=\"https://cdn.example/attachments/1/12/notlar.txt\">notlar.txt</a> "
      "<span class=\"attachment-size\">(100 B)</span></div>"));
  // Not a web link: the name only, never a link or an image.
  EXPECT_THAT(html, HasSubstr("<div class=\"attachment\">📎 kötü.png <span class=\"attachment-size\">(5 B)</span></div>"));
  EXPECT_THAT(html, Not(HasSubstr("javascript:")));
  EXPECT_EQ(countOf(html, "<img "), 1u);
  EXPECT_THAT(html, HasSubstr("<div class=\"embed-title\">Başlık &lt;b&gt;</div>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"embed-description\">Açıklama\nikinci satır</div>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"embed-field\"><div class=\"embed-field-name\">Alan &amp; 1</div>"
                              "<div class=\"embed-field-value\">Değer &#39;1&#39;</div></div>"));
  EXPECT_EQ(countOf(html, "<div class=\"embed\">"), 1u) << "an empty embed shows nothing";
  EXPECT_THAT(html, HasSubstr("<div class=\"info-value\">2 mesaj</div>"));
}

TEST(BuildTranscriptHTML, MessageLimitNoticeAtTheTop) {
  TranscriptInput in = sampleInput();
  // Setting the limit is enough to show the notice. It does not depend on how many messages are in
  // the input, which has none here.
  in.messageLimit = 10000;
  std::string html = buildTranscriptHTML(in);
  const std::string notice =
      "        <div class=\"notice\">⚠️ Bu ticket kanalında 10000 mesajdan fazlası vardı; bu transcript yalnızca en "
      "yeni 10000 mesajı içerir.</div>\n        <div class=\"info-section\">";
  EXPECT_THAT(html, HasSubstr(notice));
}

TEST(FallbackParts, WholeLinesWithinTheLimit) {
  // 30 lines of 99 bytes (+ line feed = 100 each).
  std::string doc;
  // The letter changes from line to line, so lines that were lost or swapped would show when the
  // parts are joined.
  for (int i = 0; i < 30; ++i) doc += std::string(99, 'a' + i % 26) + "\n";
  // Splitting at line feeds gives 31 pieces, because the document ends with one and an empty piece
  // follows it. Each piece gets a line feed when it is added to a part.
  std::vector<std::string> parts = splitFallbackParts(doc);
  // A line joins while part + line <= 1900: 19 lines make 1900 bytes, the
  // 20th (1900 + 99 > 1900) starts a new part.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 1900u);
  // 11 lines and the empty text after the last line feed.
  EXPECT_EQ(parts[1].size(), 11u * 100 + 1);
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_EQ(p.back(), '\n');
    joined += p;
  }
  // The one extra line feed comes from that empty last piece.
  EXPECT_EQ(joined, doc + "\n");
}

TEST(FallbackParts, BoundaryIsInclusive) {
  // The current part counts its line feeds: "x...x\n" is 1899 bytes.
  std::string exact = std::string(1898, 'x') + "\n" + "y";  // 1899 + 1 <= 1900
  // The line's own feed is not part of the comparison, so this part ends up at 1901 bytes. Code
  // that wraps parts has to leave room for that extra byte.
  EXPECT_EQ(splitFallbackParts(exact).size(), 1u);
  std::string over = std::string(1898, 'x') + "\n" + "yz";  // 1899 + 2 > 1900
  EXPECT_EQ(splitFallbackParts(over).size(), 2u);
}

TEST(FallbackMessages, HeadersNumberedInOrder) {
  TranscriptInput in = sampleInput();
  for (int i = 0; i < 20; ++i)
    in.messages.push_back(msg("ali", false, "2026-01-01T00:00:00Z", "mesaj " + std::to_string(i)));
  std::string html = buildTranscriptHTML(in);
  ASSERT_GT(html.size(), 1900u);
  std::vector<std::string> parts = splitFallbackParts(html);
  std::vector<std::string> msgs = transcriptFallbackMessages(html);
  // Holds because no line of this page is long enough to be sliced; with slices there would be
  // more messages than parts.
  ASSERT_EQ(msgs.size(), parts.size());
  ASSERT_GE(msgs.size(), 3u);
  std::string rebuilt;
  for (size_t i = 0; i < msgs.size(); ++i) {
    std::string head = "**Bölüm " + std::to_string(i + 1) + "/" + std::to_string(msgs.size()) +
                       "**\n```html\n";
    ASSERT_EQ(msgs[i].rfind(head, 0), 0u) << i;
    ASSERT_EQ(msgs[i].substr(msgs[i].size() - 4), "\n```");
    EXPECT_LE(msgs[i].size(), kMessageMaxBytes);
    // Takes off the heading in front and the four closing bytes, a line feed and three backquotes,
    // leaving the bare part.
    rebuilt += msgs[i].substr(head.size(), msgs[i].size() - head.size() - 4);
  }
  EXPECT_EQ(rebuilt, html + "\n");
}

TEST(FallbackMessages, OverLongLineGoesInSlicesAtCharacterBoundaries) {
  // A line of 2-byte characters with an odd byte offset, so that plain
  // 1900-byte cuts would fall inside a character.
  std::string longLine = "x";
  for (int i = 0; i < 2500; ++i) longLine += "ş";  // 5001 bytes
  std::string doc = "<!DOCTYPE html>\n" + longLine + "\n</html>\n";
  std::vector<std::string> msgs = transcriptFallbackMessages(doc);
  // Part 1 "<!DOCTYPE html>\n", part 2 the long line sliced, part 3 the end.
  ASSERT_GE(msgs.size(), 5u);
  // The heading counts parts, not messages: it says 3 although at least five messages are sent.
  EXPECT_EQ(msgs[0], "**Bölüm 1/3**\n```html\n<!DOCTYPE html>\n\n```");
  std::string rebuilt;
  size_t i = 1;
  // Slices carry no heading and start straight with the code fence, which tells them from the
  // numbered parts. The loop therefore ends at the heading of part 3.
  for (; i < msgs.size() && msgs[i].rfind("```html\n", 0) == 0; ++i) {
    const std::string& m = msgs[i];
    ASSERT_EQ(m.substr(m.size() - 4), "\n```");
    // The opening fence with its line feed is 8 bytes and the closing one 4, hence 12 in all.
    std::string slice = m.substr(8, m.size() - 12);
    EXPECT_LE(slice.size(), kFallbackPartBytes);
    bool last = i + 1 < msgs.size() && msgs[i + 1].rfind("```html\n", 0) != 0;
    if (!last) {
      // Stepping back to a character's start costs at most 3 bytes, as UTF-8 characters have up to
      // 4. Here the first slice holds "x" and 949 letters, 1899 bytes, since one more letter would
      // make 1901. The last slice is exempt because it takes whatever is left.
      EXPECT_GE(slice.size(), kFallbackPartBytes - 3);
    }
    EXPECT_TRUE(validUtf8(slice)) << "slice " << i;
    rebuilt += slice;
  }
  EXPECT_EQ(rebuilt, longLine + "\n");
  // Exactly one message, the numbered last part, may follow the slices.
  ASSERT_EQ(i + 1, msgs.size());
  EXPECT_EQ(msgs[i], "**Bölüm 3/3**\n```html\n</html>\n\n\n```");
}

TEST(FallbackMessages, HeaderCountsTowardsTheMessageLimit) {
  // A single line whose wrapped form fits in 2000 bytes only without the
  // header: it must be sliced, never sent over the limit.
  std::string doc = "a\n" + std::string(1980, 'b') + "\nc";
  // The long line makes a part of 1981 bytes. With both fences that is 1993 and would fit, but the
  // heading "**Bölüm 2/3**" and its line feed add 15 and bring it to 2008. It is therefore cut
  // into 1900 and 81 bytes, which gives four messages for three parts.
  std::vector<std::string> msgs = transcriptFallbackMessages(doc);
  for (const auto& m : msgs) EXPECT_LE(m.size(), kMessageMaxBytes);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].rfind("```html\n", 0), 0u);
  EXPECT_EQ(msgs[2].rfind("```html\n", 0), 0u);
  EXPECT_EQ(msgs[3], "**Bölüm 3/3**\n```html\nc\n\n```");
}

// A slice ends before the character that would cross the limit: in "aşb" with limit 2, "a" and "ş"
// need 3 bytes, so "a" goes alone. When stepping back finds no character start, the cut falls at
// the limit itself, so each slice takes something and the splitting comes to an end. Empty text
// gives no slices rather than one empty slice.
TEST(Utf8Slices, NeverSplitACharacter) {
  struct Case { std::string text; size_t max; std::vector<std::string> want; } cases[] = {
      {"abcdef", 4, {"abcd", "ef"}},
      {"aşb", 2, {"a", "ş", "b"}},
      {"🎫🎫", 5, {"🎫", "🎫"}},
      {"a🎫", 4, {"a", "🎫"}},
      {"", 4, {}},
      // Bytes that are not UTF-8 are cut at the limit rather than lost.
      {std::string("\x80\x80\x80\x80\x80", 5), 2, {"\x80\x80", "\x80\x80", "\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitUtf8Slices(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace bot
