// Pure pieces of the ticket desk: the two ticket kinds, the names and IDs a
// new ticket gets, the payloads the desk posts (panel, channel overwrites,
// greeting, transcript summary), the HTML transcript document and the
// plain-text fallback that carries the document when the file upload fails.
//
// Everything here is a function of its arguments: no request, no database,
// no shared state, no clock (callers pass the time in). Safe from any thread.
// All text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "discord/types.h"

namespace bot {

// One of the two kinds of ticket a panel button opens.
struct TicketKind {
  const char* customID;       // the panel button's custom ID
  const char* typeKey;        // stored in tickets.ticket_type
  const char* displayName;    // button label, greeting title, transcript type
  const char* channelPrefix;  // prefix of the ticket channel's name
  int buttonStyle;            // 1 Primary, 3 Success
  const char* emoji;          // the button's Unicode emoji
};

// The kinds in panel order: pre-sales support, then sponsorship.
const std::vector<TicketKind>& ticketKinds();

// The kind whose button custom ID equals `customID` exactly; nullptr for any
// other ID.
const TicketKind* ticketKindByCustomID(std::string_view customID);

// The display name of a type key; any other key (including "") unchanged.
std::string ticketTypeName(std::string_view typeKey);

// "TICKET-<first 8 digits of userID>-<unixSeconds>". A user ID shorter than
// eight digits is used whole.
std::string makeTicketID(discord::UserId userID, int64_t unixSeconds);

// The ticket channel's name: the user name in simple Unicode lower case,
// blanks and "_" turned into "-", behind the kind's prefix, cut to at most
// 100 bytes at a character boundary (so the name stays valid UTF-8).
std::string ticketChannelName(std::string_view username, const TicketKind& kind);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence. When no boundary is found within the last three
// bytes of the limit (the text is not UTF-8 there) the cut falls at
// `maxBytes` exactly, so the result is never empty for a non-empty text and
// a positive limit.
size_t utf8PrefixLength(std::string_view text, size_t maxBytes);

// ---- Payloads. `timestamp` is the RFC 3339 text the embed carries. ----

inline constexpr int kTicketColor = 5793266;  // 0x5865F2

// The panel: its embed and its one action row with a button per kind.
discord::Embed ticketPanelEmbed(const std::string& timestamp);
discord::ActionRow ticketPanelRow();

// The overwrites of a new ticket channel, in order: @everyone (the guild's
// ID) denied, the member, the bot (only what it uses in the channel: view,
// send, read history, attach files, embed links, manage the channel and
// its messages, mention all roles), then each staff role that is set.
inline constexpr const char* kTicketBotAllow = "257040";
std::vector<discord::PermissionOverwrite> ticketChannelOverwrites(
    discord::GuildId guildID, discord::UserId memberID, discord::UserId botID,
    const std::vector<discord::RoleId>& staffRoleIDs);

// The mentions of the staff roles that are set, joined by one blank:
// "<@&a> <@&b>".
std::string staffRolePing(const std::vector<discord::RoleId>& staffRoleIDs);

// The greeting embed posted in a new ticket channel.
discord::Embed ticketGreetingEmbed(const TicketKind& kind, const std::string& ticketID, discord::UserId userID,
                                   const std::string& timestamp);

// The summary embed posted with the transcript file; an ID that is none
// shows as "".
discord::Embed transcriptSummaryEmbed(const std::string& ticketID, const std::string& typeName,
                                      const std::string& openerName, discord::UserId openerID,
                                      const std::string& closerName, discord::UserId closerID,
                                      size_t messageCount, const std::string& timestamp);

// HTML text escaping of exactly five characters: & ' < > and the double quote
// become &amp; &#39; &lt; &gt; &#34;. Everything else passes unchanged.
std::string escapeHTML(std::string_view text);

// Every time a transcript shows (opening, each message, closing) has one
// form: "dd.mm.yyyy hh:mm:ss" in the bot host's local time zone.
inline constexpr const char* kTranscriptTimeFormat = "%d.%m.%Y %H:%M:%S";

// A message's creation time for a transcript entry, from its RFC 3339
// timestamp. Empty when the timestamp does not parse.
std::string transcriptEntryTime(std::string_view rfc3339);

// The "Oluşturulma" card's text from the ticket's stored creation time:
// "Bilinmiyor" when empty; the transcript's time form when it reads as
// RFC 3339 (as the database delivers it) or as "yyyy-mm-dd hh:mm:ss" (taken
// as local time); otherwise the text unchanged.
std::string transcriptCreationText(std::string_view createdAt);

// "512 B", "12,3 KB", "4,5 MB": a file size for people (Turkish decimal
// comma, 1 KB = 1024 B).
std::string humanFileSize(int64_t bytes);

// One message of a transcript.
struct TranscriptMessage {
  // Author, timestamp, content, attachments and embeds are shown.
  discord::Message message;
  // Gone from the channel: known only from the copy the bot stored while
  // the ticket was open (text only), and marked as deleted.
  bool deleted = false;
};

struct TranscriptInput {
  std::string ticketID;      // placed unescaped
  std::string typeName;      // placed unescaped
  std::string openerName;    // escaped
  std::string closerName;    // escaped
  std::string createdText;   // placed unescaped
  std::string closedText;    // placed unescaped
  std::string siteAddress;   // the footer's last words, placed unescaped
  // The ticket's messages, oldest first. Entries are made for messages
  // whose author is not a bot; the count card counts them all.
  std::vector<TranscriptMessage> messages;
  // Non-zero: the channel held more messages than this limit and only the
  // newest ones were collected; the page says so at the top.
  int64_t messageLimit = 0;
  // Images shown inline, by attachment ID: "data:image/png;base64,..."
  // URIs (only image types a browser shows without running anything). An
  // attachment without an entry is listed with its link only.
  std::map<discord::AnyId, std::string> images;
};

// The media type under which an attachment may be shown inline: image/png,
// image/jpeg, image/gif or image/webp, taken from `contentType` (parameters
// such as "; charset" ignored, case ignored) or, when that is empty, from the
// file name's extension. "" for anything else (SVG included: it can carry
// scripts).
std::string inlineImageType(std::string_view contentType, std::string_view filename);

// "data:<mediaType>;base64,<data in base64>".
std::string dataURI(std::string_view mediaType, std::string_view data);

// The length of dataURI() for `dataBytes` bytes of data.
size_t dataURILength(std::string_view mediaType, size_t dataBytes);

// The transcript page: one self-contained HTML5 document with an embedded
// style sheet, four blanks of indentation per level, "\n" line ends.
std::string buildTranscriptHTML(const TranscriptInput& in);

// The file name of a ticket's transcript: "ticket-<ticketID>.html".
std::string transcriptFileName(std::string_view ticketID);

// Fallback limits, in bytes.
inline constexpr size_t kFallbackPartBytes = 1900;
inline constexpr size_t kMessageMaxBytes = 2000;

// The document as the messages to post in order when the upload failed.
// The document is split at line feeds into parts of whole lines (a line
// joins the current part while part + line stays within 1900 bytes). Each
// part is sent as "**Bölüm i/n**\n```html\n<part>\n```" when that whole text
// fits in 2000 bytes; otherwise (a single over-long line) the part goes in
// slices of at most 1900 bytes, each ending at a character boundary, each as
// "```html\n<slice>\n```" without a header.
std::vector<std::string> transcriptFallbackMessages(std::string_view document);

// Lower-level steps of the above, exposed for tests.
std::vector<std::string> splitFallbackParts(std::string_view document);
std::vector<std::string> splitUtf8Slices(std::string_view text, size_t maxBytes);

}  // namespace bot
