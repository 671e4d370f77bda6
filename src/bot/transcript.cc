/*
 * Supplies what a Discord ticket goes through from opening to closing, as plain return values that
 * the caller has to send or store. ticketKinds is the one shared table: ticketPanelRow puts its
 * ids on buttons, ticketKindByCustomID turns an id back into a table row, and the channel name and
 * greeting are made from that row. At closing, buildTranscriptHTML renders the messages into a
 * single page, passing text written by users through escapeHTML on the way.
 * transcriptFallbackMessages can then cut such a document into chat messages, by whole lines first
 * and by UTF-8 slices where a line is too long.
 */
#include "bot/transcript.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "bot/message_rules.h"
#include "util/time.h"
#include "util/unicode.h"

namespace bot {
namespace {

// Counted in bytes, so it also holds for a limit of 100 characters: a name with multi-byte letters
// just ends sooner.
constexpr size_t kChannelNameMaxBytes = 100;

// Embedded in the page so that a saved transcript needs no separate style file. The class names
// must match those written by buildTranscriptHTML and its helpers. The raw string ends only at the
// closing delimiter with its css tag, so the parentheses in the rules need no escaping.
const char kStyleSheet[] = R"css(        * {
            margin: 0;
            padding: 0;
            box-sizing: border-box;
        }
        body {
            font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', 'Helvetica Neue', Helvetica, Arial, sans-serif;
            background: #36393f;
            color: #dcddde;
            line-height: 1.5;
            padding: 20px;
        }
        .container {
            max-width: 1000px;
            margin: 0 auto;
            background: #2f3136;
            border-radius: 8px;
            overflow: hidden;
            box-shadow: 0 2px 10px rgba(0, 0, 0, 0.2);
        }
        .header {
            background: linear-gradient(135deg, #5865f2 0%, #4752c4 100%);
            padding: 30px;
            text-align: center;
        }
        .header h1 {
            color: #ffffff;
            font-size: 24px;
            font-weight: 600;
            margin: 0;
        }
        .header .subtitle {
            color: rgba(255, 255, 255, 0.9);
            font-size: 14px;
            margin-top: 8px;
        }
        .info-section {
            padding: 24px;
            background: #2f3136;
            border-bottom: 1px solid #202225;
        }
        .info-grid {
            display: grid;
            grid-template-columns: repeat(auto-fit, minmax(250px, 1fr));
            gap: 16px;
        }
        .info-card {
            background: #36393f;
            padding: 16px;
            border-radius: 6px;
            border-left: 3px solid #5865f2;
        }
        .info-label {
            font-size: 12px;
            color: #b9bbbe;
            text-transform: uppercase;
            letter-spacing: 0.5px;
            margin-bottom: 6px;
            font-weight: 600;
        }
        .info-value {
            font-size: 15px;
            color: #dcddde;
            font-weight: 500;
        }
        .messages-section {
            padding: 24px;
        }
        .section-title {
            font-size: 16px;
            font-weight: 600;
            color: #ffffff;
            margin-bottom: 20px;
            padding-bottom: 12px;
            border-bottom: 1px solid #202225;
        }
        .message {
            padding: 16px 0;
            border-bottom: 1px solid #202225;
            transition: background-color 0.2s;
        }
        .message:hover {
            background: #36393f;
            margin: 0 -16px;
            padding: 16px;
            border-radius: 4px;
        }
        .message:last-child {
            border-bottom: none;
        }
        .message-header {
            display: flex;
            flex-direction: row;
            align-items: baseline;
            gap: 8px;
            margin-bottom: 8px;
        }
        .message-author {
            font-weight: 600;
            color: #ffffff;
            font-size: 16px;
        }
        .message-time {
            color: #72767d;
            font-size: 12px;
            font-weight: 400;
        }
        .message-content {
            color: #dcddde;
            font-size: 15px;
            line-height: 1.5;
            white-space: pre-wrap;
            word-wrap: break-word;
            overflow-wrap: break-word;
            padding-left: 0;
        }
        .footer {
            padding: 20px 24px;
            background: #2f3136;
            border-top: 1px solid #202225;
            text-align: center;
            color: #72767d;
            font-size: 12px;
        }
        .notice {
            padding: 16px 24px;
            background: #faa61a;
            color: #202225;
            font-weight: 600;
            text-align: center;
        }
        .message.deleted .message-content {
            color: #b9bbbe;
        }
        .message-deleted {
            color: #ed4245;
            font-size: 12px;
            font-weight: 600;
        }
        .attachments {
            margin-top: 8px;
        }
        .attachment {
            margin-top: 6px;
            font-size: 14px;
        }
        .attachment a {
            color: #00aff4;
        }
        .attachment-size {
            color: #72767d;
            font-size: 12px;
        }
        .attachment-image {
            display: block;
            max-width: 100%;
            max-height: 400px;
            margin-top: 6px;
            border-radius: 4px;
        }
        .embed {
            margin-top: 8px;
            padding: 8px 12px;
            background: #2f3136;
            border-left: 4px solid #202225;
            border-radius: 4px;
            max-width: 520px;
        }
        .embed-title {
            font-weight: 600;
            color: #ffffff;
        }
        .embed-description,
        .embed-field-value {
            white-space: pre-wrap;
            overflow-wrap: break-word;
            font-size: 14px;
        }
        .embed-field {
            margin-top: 6px;
        }
        .embed-field-name {
            font-weight: 600;
            font-size: 14px;
        }
        @media print {
            body {
                background: #ffffff;
                color: #000000;
            }
            .container {
                box-shadow: none;
            }
            .message:hover {
                background: none;
            }
        }
)css";

// Every UTF-8 byte after the first of a sequence has the form 10xxxxxx, which the mask of the top
// two bits picks out.
bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Gives 0 to 99, or -1 when fewer than two characters remain or either is not an ASCII digit.
// Callers can therefore use a plain range check to catch bad input too.
int twoDigits(std::string_view s, size_t pos) {
  if (pos + 2 > s.size()) return -1;
  unsigned char a = s[pos], b = s[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table directly, so it must be 1 to 12 before the call;
// transcriptCreationText checks that first in the same condition.
int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Writes label and value as they stand, so a value holding user text has to go through escapeHTML
// first, as the opener and closer names do.
void appendInfoCard(std::string& out, std::string_view label, std::string_view value) {
  out += "                <div class=\"info-card\">\n";
  out += "                    <div class=\"info-label\">";
  out += label;
  out += "</div>\n";
  out += "                    <div class=\"info-value\">";
  out += value;
  out += "</div>\n";
  out += "                </div>\n";
}

// Only web links are made clickable; anything else is shown as text.
bool isWebURL(std::string_view url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// The images map goes from attachment id to the text used as the image source. An attachment found
// there gets its picture in addition to the name and size; one that is not found keeps just the
// line of text.
void appendAttachments(std::string& out, const std::vector<discord::MessageAttachment>& attachments,
                       const std::map<discord::AnyId, std::string>& images) {
  if (attachments.empty()) return;
  out += "                <div class=\"attachments\">\n";
  for (const discord::MessageAttachment& a : attachments) {
    out += "                    <div class=\"attachment\">📎 ";
    if (isWebURL(a.url)) {
      out += "<a href=\"" + escapeHTML(a.url) + "\">" + escapeHTML(a.filename) + "</a>";
    } else {
      out += escapeHTML(a.filename);
    }
    out += " <span class=\"attachment-size\">(" + humanFileSize(a.size) + ")</span>";
    auto image = images.find(a.id);
    if (image != images.end()) {
      out += "<img class=\"attachment-image\" src=\"" + escapeHTML(image->second) + "\" alt=\"" +
             escapeHTML(a.filename) + "\">";
    }
    out += "</div>\n";
  }
  out += "                </div>\n";
}

void appendEmbed(std::string& out, const discord::Embed& e) {
  // An embed with none of these three parts would leave an empty box on the page, so it is dropped
  // whole.
  if (e.title.empty() && e.description.empty() && e.fields.empty()) return;
  out += "                <div class=\"embed\">\n";
  if (!e.title.empty()) out += "                    <div class=\"embed-title\">" + escapeHTML(e.title) + "</div>\n";
  if (!e.description.empty()) {
    out += "                    <div class=\"embed-description\">" + escapeHTML(e.description) + "</div>\n";
  }
  for (const discord::EmbedField& f : e.fields) {
    out += "                    <div class=\"embed-field\"><div class=\"embed-field-name\">" + escapeHTML(f.name) +
           "</div><div class=\"embed-field-value\">" + escapeHTML(f.value) + "</div></div>\n";
  }
  out += "                </div>\n";
}

}  // namespace

// transcriptSummaryEmbed quotes this same name in its description, so the attached file should be
// named through this function for the two to agree.
std::string transcriptFileName(std::string_view ticketID) {
  return "ticket-" + std::string(ticketID) + ".html";
}

// Adding a row here also adds a panel button, in table order. The static vector is built once on
// first use and is not changed afterwards, so pointers to its rows stay valid while the program
// runs.
const std::vector<TicketKind>& ticketKinds() {
  static const std::vector<TicketKind> kKinds = {
      {"ticket_sales", "sales", "Satış Öncesi Destek", "satis-", 1, "💬"},
      {"ticket_sponsor", "sponsor", "Sponsorluk/İşbirliği", "sponsorluk-", 3, "🤝"},
  };
  return kKinds;
}

// The result points into the static table and must not be freed. An id that belongs to no row
// gives nullptr, which the caller has to check.
const TicketKind* ticketKindByCustomID(std::string_view customID) {
  for (const TicketKind& k : ticketKinds()) {
    if (customID == k.customID) return &k;
  }
  return nullptr;
}

// A key without a row comes back unchanged, so a ticket stored under a type that was later removed
// from the table still shows something.
std::string ticketTypeName(std::string_view typeKey) {
  for (const TicketKind& k : ticketKinds()) {
    if (typeKey == k.typeKey) return k.displayName;
  }
  return std::string(typeKey);
}

// Joins the first eight characters of the user id and the time in seconds: user 123456789012345678
// at 1700000000 gives TICKET-12345678-1700000000. Two calls for one user within the same second
// give the same id.
std::string makeTicketID(discord::UserId userID, int64_t unixSeconds) {
  std::string id = "TICKET-";
  id += userID.str().substr(0, 8);
  id += '-';
  id += std::to_string(unixSeconds);
  return id;
}

// Finds how many bytes to keep, at most maxBytes, without cutting a character in half. For the
// bytes 61 C5 9F and a limit of 2, text[2] is a continuation byte, so the cut backs off to 1,
// where C5 begins a sequence, and only the first letter is kept.
size_t utf8PrefixLength(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // text[maxBytes] is the first byte left out; back off while it continues
  // a sequence begun inside the kept prefix. A UTF-8 sequence has at most
  // three continuation bytes, so a longer run means the bytes are not UTF-8
  // and the plain byte cut is as good as any.
  size_t cut = maxBytes;
  while (cut > 0 && maxBytes - cut < 3 && isContinuationByte(text[cut])) --cut;
  // Returning the full limit when the cut reaches 0 keeps the result above zero for a nonzero
  // limit. splitUtf8Slices relies on that to move forward on every pass.
  if (isContinuationByte(text[cut]) || cut == 0) return maxBytes;
  return cut;
}

// The prefix counts towards the limit, and the cut respects character borders. With the sales row,
// the lowered name ali_can becomes satis-ali-can. Swapping single bytes is harmless to multi-byte
// letters, since a space or underscore byte never occurs inside a UTF-8 sequence.
std::string ticketChannelName(std::string_view username, const TicketKind& kind) {
  std::string lowered = util::SimpleLower(username);
  std::string name = kind.channelPrefix;
  name.reserve(name.size() + lowered.size());
  for (char c : lowered) name += (c == ' ' || c == '_') ? '-' : c;
  name.resize(utf8PrefixLength(name, kChannelNameMaxBytes));
  return name;
}

// The bold names in the description are typed out here and not read from ticketKinds, so a change
// to that table needs the same change in this text.
discord::Embed ticketPanelEmbed(const std::string& timestamp) {
  discord::Embed e;
  e.title = "🎫 Ticket Sistemi";
  e.description =
      "Aşağıdaki butonlardan birini seçerek ticket oluşturabilirsiniz.\n\n"
      "**Satış Öncesi Destek:** Ürünlerimiz hakkında bilgi almak için\n"
      "**Sponsorluk/İşbirliği:** İşbirliği ve sponsorluk teklifleri için";
  e.color = kTicketColor;
  e.timestamp = timestamp;
  return e;
}

// The customID given to each button is the value ticketKindByCustomID later looks up. Discord
// allows five buttons in a row, so a sixth kind would need a second row.
discord::ActionRow ticketPanelRow() {
  discord::ActionRow row;
  for (const TicketKind& k : ticketKinds()) {
    row.buttons.push_back(discord::Button{k.displayName, k.buttonStyle, k.emoji, k.customID});
  }
  return row;
}

std::vector<discord::PermissionOverwrite> ticketChannelOverwrites(
    discord::GuildId guildID, discord::UserId memberID, discord::UserId botID,
    const std::vector<discord::RoleId>& staffRoleIDs) {
  using discord::AnyId;
  using discord::id_cast;
  // Bits 10-17: view, send, TTS, manage messages, embed, attach, history,
  // mention everyone.
  const std::string kStaff = "261120";
  // Each entry holds an id, its type (0 for a role, 1 for a member), the allowed bits and the
  // denied bits. Everyone is denied the whole set, and the entries for the member, the bot and the
  // staff roles open the channel again. The staff value is bits 10 to 17 added up: 262144 - 1024 =
  // 261120. The member's is 1024 + 2048 + 65536 = 68608.
  std::vector<discord::PermissionOverwrite> out = {
      {id_cast<AnyId>(discord::EveryoneRole(guildID)), 0, "0", kStaff},
      {id_cast<AnyId>(memberID), 1, "68608", "0"},        // view, send, history
      {id_cast<AnyId>(botID), 1, kTicketBotAllow, "0"},   // bits 4, 10, 11, 13-17
  };
  for (discord::RoleId role : staffRoleIDs) {
    // An unset role id is passed over, because an overwrite has to name a real role.
    if (!role.empty()) out.push_back({id_cast<AnyId>(role), 0, kStaff, "0"});
  }
  return out;
}

// Gives role mentions parted by single spaces, such as <@&1> <@&2>, or an empty string when no
// role is set.
std::string staffRolePing(const std::vector<discord::RoleId>& staffRoleIDs) {
  std::string out;
  for (discord::RoleId role : staffRoleIDs) {
    if (role.empty()) continue;
    // Tests the text built so far and not the position in the list, so a skipped role leaves no
    // stray space.
    if (!out.empty()) out += ' ';
    out += "<@&" + role.str() + ">";
  }
  return out;
}

// The footer spells out the closing command for the user, so renaming that command means changing
// this text as well.
discord::Embed ticketGreetingEmbed(const TicketKind& kind, const std::string& ticketID, discord::UserId userID,
                                   const std::string& timestamp) {
  discord::Embed e;
  e.title = std::string("🎫 ") + kind.displayName;
  e.description =
      "Merhaba, bizimle iletişime geçtiğiniz için teşekkür ederiz. Sizlere nasıl yardımcı "
      "olabiliriz?";
  e.color = kTicketColor;
  e.fields = {
      {"Ticket ID", "`" + ticketID + "`", true},
      {"Kullanıcı", userMention(userID, MentionForm::kNickname), true},
  };
  e.footer_text = "Ticket'ı kapatmak için !ticketkapat komutunu kullanabilirsiniz.";
  e.timestamp = timestamp;
  return e;
}

// Names are shown together with their ids, since a Discord name can change later while the id
// still identifies the account. The message count is taken from the caller as given.
discord::Embed transcriptSummaryEmbed(const std::string& ticketID, const std::string& typeName,
                                      const std::string& openerName, discord::UserId openerID,
                                      const std::string& closerName, discord::UserId closerID,
                                      size_t messageCount, const std::string& timestamp) {
  discord::Embed e;
  e.title = "📋 Ticket Transcript - " + ticketID;
  e.description = "Ticket transcript HTML dosyası olarak ekte gönderilmiştir.\n\n**Dosya:** `" +
                  transcriptFileName(ticketID) + "`";
  e.color = kTicketColor;
  e.fields = {
      {"Ticket Tipi", typeName, true},
      {"Açan Kullanıcı", openerName + " (" + openerID.str() + ")", true},
      {"Kapatan Kullanıcı", closerName + " (" + closerID.str() + ")", true},
      {"Mesaj Sayısı", std::to_string(messageCount) + " mesaj", true},
  };
  e.timestamp = timestamp;
  return e;
}

// Reads each input character once, so the ampersands it writes are not escaped again; a second
// call on the result would do that. Both quote characters are replaced too, which makes the output
// fit for attribute values such as href and alt. Bytes of multi-byte letters pass through
// unchanged.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// A timestamp that cannot be parsed gives an empty string, so the message still appears in the
// transcript, only without its time.
std::string transcriptEntryTime(std::string_view rfc3339) {
  auto t = util::ParseRfc3339(rfc3339);
  if (!t) return "";
  return util::FormatLocal(*t, kTranscriptTimeFormat);
}

// Tries RFC 3339 first, then the plain database-like form, and returns text in neither form
// unchanged. 2024-03-05 07:08:09.123 becomes 05.03.2024 07:08:09, with the fraction dropped and no
// time zone shift.
std::string transcriptCreationText(std::string_view createdAt) {
  if (createdAt.empty()) return "Bilinmiyor";
  if (auto t = util::ParseRfc3339(createdAt)) return util::FormatLocal(*t, kTranscriptTimeFormat);
  // yyyy-mm-dd hh:mm:ss, optionally followed by a fractional second.
  std::string_view s = createdAt;
  // The length test comes first so that the fixed positions read after it are inside the string.
  bool ok = s.size() >= 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' &&
            s[16] == ':';
  int year = -1;
  if (ok) {
    int hi = twoDigits(s, 0), lo = twoDigits(s, 2);
    ok = hi >= 0 && lo >= 0;
    // If either half was -1 this number is meaningless, but ok is already false then and the year
    // goes unused.
    year = hi * 100 + lo;
  }
  int month = ok ? twoDigits(s, 5) : -1;
  int day = ok ? twoDigits(s, 8) : -1;
  int hour = ok ? twoDigits(s, 11) : -1;
  int minute = ok ? twoDigits(s, 14) : -1;
  int second = ok ? twoDigits(s, 17) : -1;
  // The month range has to be tested before daysInMonth, which indexes its table with it. A failed
  // twoDigits shows up here as -1 and falls out of range.
  ok = ok && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) &&
       hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  if (ok && s.size() > 19) {
    // After the seconds only a dot with at least one digit is accepted, so a trailing bare dot or
    // a zone letter makes the whole text count as unrecognised.
    ok = s[19] == '.' && s.size() > 20;
    for (size_t i = 20; ok && i < s.size(); ++i) ok = s[i] >= '0' && s[i] <= '9';
  }
  if (!ok) return std::string(createdAt);
  // Already local wall-clock time: only the form changes.
  char out[32];
  std::snprintf(out, sizeof out, "%02d.%02d.%04d %02d:%02d:%02d", day, month, year, hour, minute, second);
  return out;
}

// Returns one of four image types, or an empty string for anything else. A content type that is
// present decides alone: image/svg+xml on a file named x.png gives an empty string. The file
// extension is consulted only when the content type is empty.
std::string inlineImageType(std::string_view contentType, std::string_view filename) {
  // The extension checks below pick entries by position, so the order must stay as it is and new
  // types belong at the end.
  static const char* kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (!contentType.empty()) {
    // Parameters after a semicolon are cut off, so image/png; name=x compares as image/png.
    std::string type = lower(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (const char* t : kTypes) {
      if (type == t) return t;
    }
    return "";
  }
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = lower(filename.substr(dot + 1));
  if (ext == "png") return kTypes[0];
  if (ext == "jpg" || ext == "jpeg") return kTypes[1];
  if (ext == "gif") return kTypes[2];
  if (ext == "webp") return kTypes[3];
  return "";
}

// Tells the exact length before anything is encoded: 5 for the data: prefix, 8 for the ;base64,
// part, and four characters for each started group of three bytes. With image/png and 10 bytes
// that is 5 + 9 + 8 + 16 = 38.
size_t dataURILength(std::string_view mediaType, size_t dataBytes) {
  return 5 + mediaType.size() + 8 + (dataBytes + 2) / 3 * 4;
}

// EVP_EncodeBlock takes and returns int lengths, so the data must be small enough for its encoded
// size to fit in an int.
std::string dataURI(std::string_view mediaType, std::string_view data) {
  std::string out = "data:";
  out += mediaType;
  out += ";base64,";
  const size_t head = out.size();
  out.resize(dataURILength(mediaType, data.size()) + 1);  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // The returned count leaves out the terminating NUL, so this resize removes the extra byte
  // reserved above.
  out.resize(head + static_cast<size_t>(n));
  return out;
}

// Negative sizes count as 0, and sizes below 1024 are shown as whole bytes. 1536 is divided once
// to 1.5 and becomes 1,5 KB. GB is the last unit, so 2048 GB stays in GB.
std::string humanFileSize(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  int unit = -1;
  // The value is at least 1024 here, so the first division is always due, and it moves unit from
  // -1 to a valid index.
  do {
    v /= 1024;
    ++unit;
  } while (v >= 1024 && unit < 2);
  char out[32];
  std::snprintf(out, sizeof out, "%.1f %s", v, kUnits[unit]);
  std::string text = out;
  // Turkish writes decimals with a comma. The unit names hold no dot, so only the decimal point
  // changes.
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// Appends the page from top to bottom into one string, with messages in the order the caller
// supplies. The reserved size is only an estimate that saves reallocations; longer content still
// fits because the string grows.
std::string buildTranscriptHTML(const TranscriptInput& in) {
  std::string out;
  out.reserve(sizeof kStyleSheet + 2048 + in.messages.size() * 320);
  out += "<!DOCTYPE html>\n";
  out += "<html lang=\"tr\">\n";
  out += "<head>\n";
  out += "    <meta charset=\"UTF-8\">\n";
  out += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "    <title>Ticket Transcript - ";
  out += in.ticketID;
  out += "</title>\n";
  out += "    <style>\n";
  out += kStyleSheet;
  out += "    </style>\n";
  out += "</head>\n";
  out += "<body>\n";
  out += "    <div class=\"container\">\n";
  out += "        <div class=\"header\">\n";
  out += "            <h1>🎫 Ticket Transcript</h1>\n";
  out += "            <div class=\"subtitle\">";
  out += in.ticketID;
  out += "</div>\n";
  out += "        </div>\n";
  // Zero means the list is complete. A positive limit says that the channel held more messages
  // than this and that only the newest ones are included.
  if (in.messageLimit > 0) {
    const std::string n = std::to_string(in.messageLimit);
    out += "        <div class=\"notice\">⚠️ Bu ticket kanalında " + n +
           " mesajdan fazlası vardı; bu transcript yalnızca en yeni " + n + " mesajı içerir.</div>\n";
  }
  out += "        <div class=\"info-section\">\n";
  out += "            <div class=\"info-grid\">\n";
  appendInfoCard(out, "Ticket Tipi", in.typeName);
  appendInfoCard(out, "Açan Kullanıcı", escapeHTML(in.openerName));
  appendInfoCard(out, "Kapatan Kullanıcı", escapeHTML(in.closerName));
  appendInfoCard(out, "Oluşturulma", in.createdText);
  appendInfoCard(out, "Kapatılma", in.closedText);
  appendInfoCard(out, "Mesaj Sayısı", std::to_string(in.messages.size()) + " mesaj");
  out += "            </div>\n";
  out += "        </div>\n";
  out += "        <div class=\"messages-section\">\n";
  out += "            <div class=\"section-title\">Mesajlar</div>\n";
  for (const TranscriptMessage& entry : in.messages) {
    const discord::Message& m = entry.message;
    // Messages written by bots, such as the ticket greeting, are left out of the page body.
    if (m.author.bot) continue;
    // A deleted message keeps its content and gets its own class plus a label, so the reader can
    // tell it apart.
    out += entry.deleted ? "            <div class=\"message deleted\">\n" : "            <div class=\"message\">\n";
    out += "                <div class=\"message-header\">\n";
    out += "                    <span class=\"message-author\">";
    out += escapeHTML(m.author.username);
    out += "</span>\n";
    out += "                    <span class=\"message-time\">";
    out += transcriptEntryTime(m.timestamp);
    out += "</span>\n";
    if (entry.deleted) out += "                    <span class=\"message-deleted\">(silinmiş mesaj)</span>\n";
    out += "                </div>\n";
    // The content sits directly between the tags: the element keeps white
    // space as written (pre-wrap), so any blank added here would show.
    out += "                <div class=\"message-content\">";
    out += escapeHTML(m.content);
    out += "</div>\n";
    appendAttachments(out, m.attachments, in.images);
    for (const discord::Embed& e : m.embeds) appendEmbed(out, e);
    out += "            </div>\n";
  }
  out += "        </div>\n";
  out += "        <div class=\"footer\">Bu transcript otomatik olarak oluşturulmuştur. | ";
  out += in.siteAddress;
  out += "</div>\n";
  out += "    </div>\n";
  out += "</body>\n";
  out += "</html>\n";
  return out;
}

// Packs whole lines into parts. With a limit of 10, the lines aaaa, bbbb and cc give one part with
// the first two (10 bytes with their newlines) and one with cc. The newline is not counted in the
// check, so a part can be one byte over the limit, and a single longer line becomes an oversized
// part of its own.
std::vector<std::string> splitFallbackParts(std::string_view document) {
  std::vector<std::string> parts;
  std::string current;
  size_t start = 0;
  while (true) {
    size_t nl = document.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? document.substr(start) : document.substr(start, nl - start);
    // Without the test for an empty current, an overlong first line would push an empty part ahead
    // of itself.
    if (current.size() + line.size() > kFallbackPartBytes && !current.empty()) {
      parts.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before it is filled again.
      current.clear();
    }
    current += line;
    current += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// The slices joined together give back the text exactly. maxBytes must be at least 1, because a
// limit of 0 would remove nothing and the loop would not end.
std::vector<std::string> splitUtf8Slices(std::string_view text, size_t maxBytes) {
  std::vector<std::string> slices;
  while (!text.empty()) {
    size_t n = utf8PrefixLength(text, maxBytes);
    slices.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return slices;
}

// Sends each part as a numbered code block if it fits. A part that is too large is sliced further,
// and its slices go out without a header; the total in the headers counts parts, not messages.
std::vector<std::string> transcriptFallbackMessages(std::string_view document) {
  auto codeBlock = [](std::string_view text) {
    std::string s = "```html\n";
    s += text;
    s += "\n```";
    return s;
  };
  std::vector<std::string> parts = splitFallbackParts(document);
  std::vector<std::string> messages;
  const size_t n = parts.size();
  for (size_t i = 0; i < n; ++i) {
    char header[64];
    std::snprintf(header, sizeof header, "**Bölüm %zu/%zu**\n", i + 1, n);
    // The code fence adds 12 bytes to the part, 8 in front and 4 behind, so the size is checked
    // after wrapping. Comparing bytes is stricter than Discord's count of characters.
    std::string wrapped = codeBlock(parts[i]);
    // The header counts: Discord refuses a message longer than 2000
    // characters as a whole, and a refused part would be lost.
    if (std::string_view(header).size() + wrapped.size() <= kMessageMaxBytes) {
      messages.push_back(header + wrapped);
      continue;
    }
    for (const std::string& slice : splitUtf8Slices(parts[i], kFallbackPartBytes)) {
      messages.push_back(codeBlock(slice));
    }
  }
  return messages;
}

}  // namespace bot
