// The pure rules of the moderation commands: how arguments name members,
// roles, channels, durations and counts; how a member's Discord permissions
// and rank follow from the guild's roles; who may act on whom; the cooldown
// test; the text for Discord's audit log. No I/O, no locks, no shared state;
// safe from any thread. Used by the command framework (commands.h) and the
// command handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/types.h"

namespace bot {

// ---- arguments ---------------------------------------------------------------

// A snowflake as typed: 1 to 20 ASCII digits whose value fits 64 bits and
// is not 0.
bool isSnowflakeText(std::string_view text);
// Such a text as an ID (leading zeros read as the same number).
template <class IdT>
std::optional<IdT> parseIdText(std::string_view text) {
  std::optional<IdT> id = text.size() <= 20 ? IdT::FromDecimal(text) : std::nullopt;
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// A member or user: "<@ID>", "<@!ID>" or a bare ID, the ID as
// isSnowflakeText takes it (leading zeros read as the same number). nullopt
// otherwise.
std::optional<discord::UserId> parseUserArg(std::string_view arg);
// A role: "<@&ID>" or a bare ID.
std::optional<discord::RoleId> parseRoleArg(std::string_view arg);
// A channel: "<#ID>" or a bare ID.
std::optional<discord::ChannelId> parseChannelArg(std::string_view arg);

// A duration: a positive whole number followed at once by a unit: "s"/"sn"
// seconds, "m"/"dk" minutes, "h"/"sa" hours, "d"/"g" days (letter case
// ignored), e.g. "30s", "10dk", "2h", "1g". nullopt for anything else,
// including 0 and values beyond 100 years.
std::optional<std::chrono::seconds> parseDuration(std::string_view arg);

// A whole decimal number within [min, max] ("+" and "-" signs refused).
std::optional<int64_t> parseCount(std::string_view arg, int64_t min, int64_t max);

// The arguments from index `from` on, joined by single blanks ("" when
// there are none): the free-text reason of a command.
std::string joinArgs(const std::vector<std::string>& args, size_t from);

// A duration in short Turkish: "45 saniye", "10 dakika", "2 saat",
// "1 gün 3 saat" (the two largest non-zero units).
std::string formatDuration(std::chrono::seconds d);

// ---- permissions ---------------------------------------------------------------

// Discord's permission bits the commands use.
namespace perm {
constexpr uint64_t kKickMembers = 1ull << 1;
constexpr uint64_t kBanMembers = 1ull << 2;
constexpr uint64_t kAdministrator = 1ull << 3;
constexpr uint64_t kManageChannels = 1ull << 4;
constexpr uint64_t kManageMessages = 1ull << 13;
constexpr uint64_t kManageRoles = 1ull << 28;
constexpr uint64_t kModerateMembers = 1ull << 40;
constexpr uint64_t kAll = ~0ull;
}  // namespace perm

// A member's guild-wide permissions: the @everyone role's (its ID is the
// guild's) OR the member's roles'; the guild's owner, and anyone whose
// roles carry Administrator, get every bit. Unknown role IDs add nothing.
uint64_t memberPermissions(discord::GuildId guildID, discord::UserId guildOwnerID, discord::UserId userID,
                           const std::vector<discord::RoleId>& memberRoles,
                           const std::vector<discord::Role>& guildRoles);

// Whether `have` grants `needed` (Administrator grants everything; a
// `needed` of 0 is granted to everyone).
bool grants(uint64_t have, uint64_t needed);

// The position of the member's highest role (0 without roles, like
// @everyone). Unknown role IDs count as 0.
int highestRolePosition(const std::vector<discord::RoleId>& memberRoles,
                        const std::vector<discord::Role>& guildRoles);

// ---- hierarchy ---------------------------------------------------------------

// What decides whether a moderator may act on a target member.
struct HierarchyCase {
  bool targetIsOwner = false;    // the bot's owner or the guild's owner
  bool targetIsBot = false;      // this bot itself
  bool targetIsExempt = false;   // an exempt user
  int targetTop = 0;             // the target's highest role position
  int botTop = 0;                // the bot's highest role position
  int invokerTop = 0;            // the moderator's highest role position
  bool invokerHasBotRank = false;  // the owner and authorized users act with the bot's rank
};

enum class Hierarchy {
  kAllowed,
  kOwner,         // the target is the owner
  kBot,           // the target is the bot
  kExempt,        // the target is exempt
  kAboveBot,      // the target's highest role is not below the bot's
  kAboveInvoker,  // ... nor below the moderator's
};

Hierarchy checkHierarchy(const HierarchyCase& c);

// The Turkish answer for a refusal (kAllowed: "").
std::string hierarchyRefusal(Hierarchy h);

// ---- cooldown and audit log ------------------------------------------------------

// The time left of a per-user cooldown of `cooldown` that started at
// `lastUse` (nullopt: never used); zero when it has passed or the cooldown is
// zero or negative.
std::chrono::steady_clock::duration cooldownLeft(std::optional<std::chrono::steady_clock::time_point> lastUse,
                                                 std::chrono::steady_clock::time_point now,
                                                 std::chrono::seconds cooldown);

// The reason shown in Discord's audit log: "<moderator name> (<ID>): <reason>",
// or without ": <reason>" when the reason is empty. (The Discord layer cuts
// it to 512 characters and encodes it.)
std::string auditReason(const std::string& moderatorName, discord::UserId moderatorID, const std::string& reason);

}  // namespace bot
