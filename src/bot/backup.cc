/*
 * Turns a guild, its roles and channels and the bot's settings into one indented JSON text, and
 * makes a dated file name for it. Roles and channels are copied and sorted, then written entry by
 * entry, with categories split off into a list of their own; small helpers handle unset values and
 * permission overwrites. Nothing is stored between calls, and writing the file is left to the
 * caller. The JSON type keeps insertion order, so the order of the statements is the order of the
 * keys in the backup.
 */
#include "bot/backup.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/time.h"

namespace bot {
namespace {

using nlohmann::ordered_json;


// Empty text as null, so that "not set" reads the same everywhere.
ordered_json textOrNull(const std::string& s) { return s.empty() ? ordered_json(nullptr) : ordered_json(s); }
// Gives ids the same treatment as text: null when str() returns an empty string, otherwise the id
// as a string.
template <class Tag>
ordered_json textOrNull(discord::Id<Tag> id) { return textOrNull(id.str()); }

// Type 1 is written as "member" and any other value as "role"; an empty permission mask becomes
// "0". The result starts as an explicit array, because a default-made JSON value would be written
// as null when there are no overwrites.
ordered_json overwritesJson(const std::vector<discord::PermissionOverwrite>& overwrites) {
  ordered_json out = ordered_json::array();
  for (const discord::PermissionOverwrite& o : overwrites) {
    out.push_back({{"id", o.id.str()},
                   {"type", o.type == 1 ? "member" : "role"},
                   {"allow", o.allow.empty() ? "0" : o.allow},
                   {"deny", o.deny.empty() ? "0" : o.deny}});
  }
  return out;
}

// The keys belong to the backup format and not to Config: renaming a field leaves the file
// unchanged, while renaming a key changes what a reader of the backup must look for.
ordered_json settingsJson(const Config& c) {
  // Explicitly listed: a new setting stays out until it is added here.
  return ordered_json{
      {"ownerId", c.OwnerID},
      {"warnLogChannelId", c.WarnLogChannel},
      {"banLogChannelId", c.BanLogChannel},
      {"generalLogChannelId", c.GeneralLogChannel},
      {"autoRoleId", c.AutoRoleID},
      {"welcomeChannelId", c.WelcomeChannelID},
      {"goodbyeChannelId", c.GoodbyeChannelID},
      {"antiSpamEnabled", c.AntiSpamEnabled},
      {"antiRaidEnabled", c.AntiRaidEnabled},
      {"maxMentions", c.MaxMentions},
      {"spamThreshold", c.SpamThreshold},
      {"spamTimeWindow", c.SpamTimeWindow},
      {"raidMemberThreshold", c.RaidMemberThreshold},
      {"raidTimeWindow", c.RaidTimeWindow},
      {"commandCooldown", c.CommandCooldown},
      {"warn1RoleId", c.Warn1RoleID},
      {"warn2RoleId", c.Warn2RoleID},
      {"warn3RoleId", c.Warn3RoleID},
      {"ticketChannelId", c.TicketChannelID},
      {"ticketCategoryId", c.TicketCategoryID},
      {"ticketLogChannelId", c.TicketLogChannelID},
      {"siteAddress", c.SiteAddress},
      {"exemptUserIds", c.ExemptUserIDs},
      {"authorizedRoleIds", c.AuthorizedRoleIDs},
      {"ticketCategory", c.TicketCategory},
      {"transcriptLogChannel", c.TranscriptLogChannel},
      {"transcriptMessageLimit", c.TranscriptMessageLimit},
      {"transcriptImageBytes", c.TranscriptImageBytes},
  };
}

}  // namespace

std::string buildBackupJson(const discord::Guild& guild, const std::vector<discord::Role>& roles,
                            const std::vector<discord::Channel>& channels, const Config& config,
                            std::chrono::system_clock::time_point createdAt) {
  std::vector<discord::Role> sortedRoles = roles;
  std::sort(sortedRoles.begin(), sortedRoles.end(), [](const discord::Role& a, const discord::Role& b) {
    // Highest position first, equal positions by ascending id: roles 20 and 10, both at position
    // 1, come out as 10, 20. std::sort does not keep the order of equal elements, so without the
    // id the output could vary with the input order.
    if (a.position != b.position) return a.position > b.position;
    return a.id < b.id;
  });
  std::vector<discord::Channel> sortedChannels = channels;
  std::sort(sortedChannels.begin(), sortedChannels.end(), [](const discord::Channel& a, const discord::Channel& b) {
    // Ascending, the reverse of the roles. Positions are compared across the whole guild, so
    // channels of different categories may be mixed; parentId tells where each belongs.
    if (a.position != b.position) return a.position < b.position;
    return a.id < b.id;
  });

  ordered_json doc;
  doc["format"] = "muhafiz-sunucu-yedegi";
  doc["version"] = kBackupVersion;
  doc["createdAt"] = util::Rfc3339Local(createdAt);
  doc["guild"] = {{"id", guild.id.str()}, {"name", guild.name}, {"ownerId", textOrNull(guild.owner_id)}};

  ordered_json roleList = ordered_json::array();
  for (const discord::Role& r : sortedRoles) {
    // Permissions go out as decimal text, since many JSON readers hold numbers as doubles, which
    // are exact just up to 2^53. The "everyone" flag is found by comparing ids, so it does not
    // depend on the role's name.
    roleList.push_back({{"id", r.id.str()},
                        {"name", r.name},
                        {"position", r.position},
                        {"color", r.color},
                        {"hoist", r.hoist},
                        {"mentionable", r.mentionable},
                        {"managed", r.managed},
                        {"permissions", std::to_string(r.permissions)},
                        {"everyone", r.id == discord::EveryoneRole(guild.id)}});
  }
  doc["roles"] = std::move(roleList);

  ordered_json categories = ordered_json::array();
  ordered_json channelList = ordered_json::array();
  for (const discord::Channel& c : sortedChannels) {
    // Type 4 is a category in Discord's API. The `continue` below keeps it out of the channel
    // list, so each channel lands in exactly one of the two.
    if (c.type == 4) {
      categories.push_back({{"id", c.id.str()},
                            {"name", c.name},
                            {"position", c.position},
                            {"permissionOverwrites", overwritesJson(c.permission_overwrites)}});
      continue;
    }
    // The same keys are written whatever the channel's type, so a text channel also carries
    // bitrate and userLimit with the values its struct holds.
    channelList.push_back({{"id", c.id.str()},
                           {"name", c.name},
                           {"type", c.type},
                           {"parentId", textOrNull(c.parent_id)},
                           {"position", c.position},
                           {"topic", textOrNull(c.topic)},
                           {"nsfw", c.nsfw},
                           {"rateLimitPerUser", c.rate_limit_per_user},
                           {"bitrate", c.bitrate},
                           {"userLimit", c.user_limit},
                           {"permissionOverwrites", overwritesJson(c.permission_overwrites)}});
  }
  doc["categories"] = std::move(categories);
  doc["channels"] = std::move(channelList);
  doc["settings"] = settingsJson(config);
  // Invalid UTF-8 in a name is replaced rather than failing the backup.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Local time to the second: 5 January 2026, 10:21:33 gives sunucu-yedek-20260105-102133.json. Two
// backups within one second get the same name.
std::string backupFileName(std::chrono::system_clock::time_point t) {
  return "sunucu-yedek-" + util::FormatLocal(t, "%Y%m%d-%H%M%S") + ".json";
}

}  // namespace bot
