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

// "TICKET-<first 8 bytes of userID>-<unixSeconds>". A user ID shorter than
// eight bytes is used whole.
std::string makeTicketID(std::string_view userID, int64_t unixSeconds);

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

// The five overwrites of a new ticket channel, in order: @everyone (the
// guild's ID) denied, the member, the bot, then each staff role allowed.
std::vector<discord::PermissionOverwrite> ticketChannelOverwrites(
    const std::string& guildID, const std::string& memberID, const std::string& botID,
    const std::vector<std::string>& staffRoleIDs);

// The staff roles' mentions joined by one blank: "<@&a> <@&b>".
std::string staffRolePing(const std::vector<std::string>& staffRoleIDs);

// The greeting embed posted in a new ticket channel.
discord::Embed ticketGreetingEmbed(const TicketKind& kind, const std::string& ticketID,
                                   const std::string& userID, const std::string& timestamp);

// The summary embed posted with the transcript file.
discord::Embed transcriptSummaryEmbed(const std::string& ticketID, const std::string& typeName,
                                      const std::string& openerName, const std::string& openerID,
                                      const std::string& closerName, const std::string& closerID,
                                      size_t messageCount, const std::string& timestamp);

// HTML text escaping of exactly five characters: & ' < > and the double quote
// become &amp; &#39; &lt; &gt; &#34;. Everything else passes unchanged.
std::string escapeHTML(std::string_view text);

// A message's creation time for a transcript entry: "dd.mm.yyyy hh:mm" of
// the RFC 3339 timestamp, in UTC. Empty when the timestamp does not parse.
std::string transcriptEntryTime(std::string_view rfc3339);

// The "Oluşturulma" card's text from the ticket's stored creation time:
// "Bilinmiyor" when empty; the text itself when it reads as
// "yyyy-mm-dd hh:mm:ss" (printed again in that form, a fractional second
// dropped); otherwise the text unchanged.
std::string transcriptCreationText(std::string_view createdAt);

struct TranscriptInput {
  std::string ticketID;      // placed unescaped
  std::string typeName;      // placed unescaped
  std::string openerName;    // escaped
  std::string closerName;    // escaped
  std::string createdText;   // placed unescaped
  std::string closedText;    // placed unescaped
  std::string siteAddress;   // the footer's last words, placed unescaped
  // The ticket channel's messages, oldest first. Entries are made for
  // messages whose author is not a bot; the count card counts them all.
  std::vector<discord::Message> messages;
};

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
