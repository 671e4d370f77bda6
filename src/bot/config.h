// The bot's configuration: config.json in the working directory, read once
// at start-up and never changed afterwards (so read without locks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace bot {

struct Config {
  std::string Token;
  std::string OwnerID;
  std::string WarnLogChannel;      // accepted, never read
  std::string BanLogChannel;       // accepted, never read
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
  int64_t CommandCooldown = 0;     // accepted, never read
  std::string Warn1RoleID;         // accepted, never read
  std::string Warn2RoleID;         // accepted, never read
  std::string Warn3RoleID;         // accepted, never read
  std::string TicketChannelID;     // accepted, never read
  std::string TicketCategoryID;
  std::string TicketLogChannelID;

  // Deployment settings (optional keys of the same file). Defaults are
  // filled by loadConfig when the key is missing or null.
  std::string DatabaseDSN;         // "" = the private local server of scripts/run
  std::string SiteAddress;         // presence text and transcript footer
  std::string DiscordAPIURL;       // HTTP API base incl. version
  std::string DiscordCDNURL;       // CDN base for avatar URLs
  std::vector<std::string> ExemptUserIDs;      // users exempt from moderation
  std::vector<std::string> AuthorizedRoleIDs;  // exactly two staff roles
  std::string TicketCategory;        // fallback when TicketCategoryID is empty
  std::string TranscriptLogChannel;  // fallback when TicketLogChannelID is empty
};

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
util::Result<Config> loadConfig(const std::string& path);

}  // namespace bot
