// The bot's configuration: config.json in the working directory, read once
// at start-up and never changed afterwards (so read without locks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discord/snowflake.h"
#include "util/status.h"

namespace bot {

struct Config {
  std::string Token;
  std::string OwnerID;
  std::string WarnLogChannel;      // mute/unmute/warning log embeds; empty: the general log
  std::string BanLogChannel;       // ban/unban/kick log embeds; empty: the general log
  std::string GeneralLogChannel;
  std::string AutoRoleID;
  std::string WelcomeChannelID;
  std::string GoodbyeChannelID;
  bool AntiSpamEnabled = false;
  bool AntiRaidEnabled = false;
  int64_t MaxMentions = 0;
  int64_t SpamThreshold = 0;
  int64_t SpamTimeWindow = 0;      // seconds
  int64_t RaidMemberThreshold = 0;
  int64_t RaidTimeWindow = 0;      // seconds
  int64_t CommandCooldown = 0;     // seconds between a user's moderation commands (owner, staff exempt)
  std::string Warn1RoleID;         // the warning ladder's roles (1, 2, 3 or more warnings);
  std::string Warn2RoleID;         // anything but a role ID: that step has no role
  std::string Warn3RoleID;
  std::string TicketChannelID;     // accepted, never read
  std::string TicketCategoryID;
  std::string TicketLogChannelID;

  // Deployment settings (optional keys of the same file). loadConfig fills
  // the defaults below when a key is missing or null (DatabaseDSN also when
  // it is empty).
  std::string DatabaseDSN;         // default kDefaultDatabaseDSN
  std::string SiteAddress;         // presence text and transcript footer; default kDefaultSiteAddress
  std::string DiscordAPIURL;       // HTTP API base incl. version; default kDefaultDiscordAPIURL
  std::string DiscordCDNURL;       // CDN base for avatar URLs; default kDefaultDiscordCDNURL
  std::vector<std::string> ExemptUserIDs;      // users exempt from moderation; default none
  std::vector<std::string> AuthorizedRoleIDs;  // always exactly two staff roles; default two empty texts
  std::string TicketCategory;        // fallback when TicketCategoryID is empty; default ""
  std::string TranscriptLogChannel;  // fallback when TicketLogChannelID is empty; default ""
  // "discordRateLimits": false lifts the client-side Discord rate limiter.
  // Only for benchmarks against a test server; default true.
  bool DiscordRateLimits = true;
  // Most messages a ticket transcript collects from the channel (the newest
  // ones); default kDefaultTranscriptMessageLimit, values below 1 too.
  int64_t TranscriptMessageLimit = 0;
  // Bytes of image attachments a transcript embeds in its HTML; default
  // kDefaultTranscriptImageBytes, 0 (or less) embeds none.
  int64_t TranscriptImageBytes = 0;
  // Database time-outs, seconds (at least 1): connecting (also the longest
  // wait for a free pooled connection), and every read and write on a
  // connection.
  int64_t DatabaseConnectTimeout = 5;
  int64_t DatabaseReadTimeout = 10;
  int64_t DatabaseWriteTimeout = 10;
  // Memory budget of the background write queue, MiB (at least 1).
  int64_t DatabaseWriteQueueMiB = 32;
  // How long the orderly stop waits for running handlers and queued
  // writes, seconds (0: not at all).
  int64_t StopTimeout = 10;
  // How the bad-word filter matches: "exact" (lower-cased substrings) or
  // "normalized" (see bot/bad_words.h). Load refuses any other value; an
  // empty one is "exact".
  std::string BadWordMode = "exact";
  // Stored bad words match only as whole words ("word*": a word start).
  bool BadWordBoundaries = false;
  // Memory budget of the message-content cache that the message log takes
  // the old text of edited and deleted messages from, MiB (0: none kept).
  int64_t MessageCacheMiB = 32;
  // Days that message, voice and role log rows (LogRetentionDays) and the
  // stored messages of closed tickets (TicketRetentionDays) are kept; 0
  // keeps them for ever.
  int64_t LogRetentionDays = 0;
  int64_t TicketRetentionDays = 0;
  // Where /metrics and /healthz are served, "IP:PORT" or "[IPv6]:PORT";
  // empty: not at all (the default).
  std::string MetricsAddress;
};

// The ID settings of a Config read as IDs, once when the bot starts. An ID
// is decimal digits whose value fits 64 bits (the rule the config checker
// warns by); anything else (empty, a placeholder, other text) is none.
// Where a setting falls back to another when empty, the fallback is taken
// here.
struct ConfigIds {
  discord::UserId owner;
  discord::ChannelId warnLog;
  discord::ChannelId banLog;
  discord::ChannelId generalLog;
  discord::RoleId autoRole;
  discord::ChannelId welcome;
  discord::ChannelId goodbye;
  discord::RoleId warnRoles[3];       // Warn1RoleID .. Warn3RoleID
  discord::ChannelId ticketCategory;  // TicketCategoryID, else TicketCategory
  discord::ChannelId ticketLog;       // TicketLogChannelID, else TranscriptLogChannel
  std::vector<discord::UserId> exemptUsers;  // the valid ones, in order
  std::vector<discord::RoleId> staffRoles;   // parallel to AuthorizedRoleIDs (none where unset)
};
ConfigIds readConfigIds(const Config& c);

// One ID setting read as readConfigIds does; none when it is not an ID.
template <class IdT>
IdT configId(const std::string& text) {
  return IdT::FromDecimal(text).value_or(IdT());
}

// The private MariaDB server that scripts/run starts: its socket lies under
// the working directory.
inline constexpr const char* kDefaultDatabaseDSN = "mysql://root@unix(.mariadb/run/mysqld.sock)/muhafiz";
inline constexpr const char* kDefaultSiteAddress = "example.com";
inline constexpr const char* kDefaultDiscordAPIURL = "https://discord.com/api/v9";
inline constexpr const char* kDefaultDiscordCDNURL = "https://cdn.discordapp.com";
inline constexpr int64_t kDefaultTranscriptMessageLimit = 10000;
inline constexpr int64_t kDefaultTranscriptImageBytes = 8 << 20;

// Placeholders: a text setting equal to its placeholder counts as not set.
inline constexpr const char* kTokenPlaceholder = "BOT_TOKEN_BURAYA";
inline constexpr const char* kGeneralLogPlaceholder = "GENEL_LOG_KANAL_ID";
inline constexpr const char* kAutoRolePlaceholder = "OTOMATIK_ROL_ID";
inline constexpr const char* kWelcomePlaceholder = "HOSGELDIN_KANAL_ID";
inline constexpr const char* kGoodbyePlaceholder = "GULE_GULE_KANAL_ID";

// True when `value` is empty or exactly equals `placeholder`.
inline bool isUnset(const std::string& value, const char* placeholder) {
  return value.empty() || value == placeholder;
}

// Reads and decodes `path`. Errors: "config dosyası açılamadı: %v" and
// "config dosyası okunamadı: %v".
//
// Decoding: the first JSON value of the file must be an object (anything
// after it is not looked at; a leading UTF-8 byte-order mark is an error).
// Keys match fields exactly, else ignoring case (simple Unicode folding);
// unknown keys are ignored; a repeated key takes its last value; null
// leaves a field as it is. A value of the wrong JSON type, an integer with
// a fraction or exponent or outside int64, an element of a list that is
// not a string, or an "authorizedRoleIds" list whose length is not two,
// fails the whole read.
util::Result<Config> loadConfig(const std::string& path);

// The decoding half of loadConfig: `data` is the file's content. Errors are
// loadConfig's "config dosyası okunamadı: %v".
util::Result<Config> parseConfig(std::string_view data);

}  // namespace bot
