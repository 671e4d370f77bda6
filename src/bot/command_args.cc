/*
 * Turns the words of a command into typed values, and decides from values passed in whether an
 * action may go ahead. The parsers return nullopt for text they refuse, so a caller can tell bad
 * input from a real value. The permission, rank and cooldown functions work on roles and times the
 * caller has already fetched, and hierarchyRefusal words the verdict of checkHierarchy for the
 * user. Nothing here waits or keeps state between calls; the one static table is constant.
 */
#include "bot/command_args.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <unordered_map>

namespace bot {

namespace {

// `arg` without `prefix` and `suffix`, when it has both; else nullopt.
std::optional<std::string_view> between(std::string_view arg, std::string_view prefix, std::string_view suffix) {
  // Must come first: on a shorter argument the size subtractions below would wrap around, and
  // prefix and suffix could claim the same characters.
  if (arg.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (arg.substr(0, prefix.size()) != prefix || arg.substr(arg.size() - suffix.size()) != suffix) return std::nullopt;
  return arg.substr(prefix.size(), arg.size() - prefix.size() - suffix.size());
}

// Tries the bare ID first, then each wrapping in the order given. For "<@!5>" the prefix "<@!"
// leaves "5", while "<@" would leave "!5".
template <class IdT>
std::optional<IdT> idOrWrapped(std::string_view arg, std::initializer_list<std::string_view> prefixes) {
  if (auto id = parseIdText<IdT>(arg)) return id;
  for (std::string_view prefix : prefixes) {
    if (auto inner = between(arg, prefix, ">")) {
      if (auto id = parseIdText<IdT>(*inner)) return id;
    }
  }
  return std::nullopt;
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 letters pass through untouched.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isSnowflakeText(std::string_view text) { return parseIdText<discord::AnyId>(text).has_value(); }

std::optional<discord::UserId> parseUserArg(std::string_view arg) {
  return idOrWrapped<discord::UserId>(arg, {"<@!", "<@"});
}

std::optional<discord::RoleId> parseRoleArg(std::string_view arg) { return idOrWrapped<discord::RoleId>(arg, {"<@&"}); }

std::optional<discord::ChannelId> parseChannelArg(std::string_view arg) {
  return idOrWrapped<discord::ChannelId>(arg, {"<#"});
}

std::optional<std::chrono::seconds> parseDuration(std::string_view arg) {
  size_t digits = 0;
  while (digits < arg.size() && arg[digits] >= '0' && arg[digits] <= '9') ++digits;
  // Twelve digits always fit an int64_t, which is why the from_chars result below goes unchecked.
  if (digits == 0 || digits > 12) return std::nullopt;
  std::string unit;
  // Everything after the digits has to be one unit: "10" (empty unit) and "1h30m" (unit "h30m")
  // are both refused.
  for (char c : arg.substr(digits)) unit += asciiLower(c);
  static const std::unordered_map<std::string, int64_t> kUnits = {
      {"s", 1}, {"sn", 1}, {"m", 60}, {"dk", 60}, {"h", 3600}, {"sa", 3600}, {"d", 86400}, {"g", 86400},
  };
  auto it = kUnits.find(unit);
  if (it == kUnits.end()) return std::nullopt;
  int64_t n = 0;
  std::from_chars(arg.data(), arg.data() + digits, n);
  constexpr int64_t kMaxSeconds = 100LL * 365 * 86400;
  // Dividing the limit instead of multiplying n keeps the check itself from overflowing. For days
  // the limit is 3153600000 / 86400 = 36500, so "36500d" passes and "36501d" does not.
  if (n == 0 || n > kMaxSeconds / it->second) return std::nullopt;
  return std::chrono::seconds(n * it->second);
}

std::optional<int64_t> parseCount(std::string_view arg, int64_t min, int64_t max) {
  // Any 18-digit number fits an int64_t, so the conversion below cannot overflow. Signs are
  // refused by the digit check, so no negative count gets through even when `min` is below zero.
  if (arg.empty() || arg.size() > 18) return std::nullopt;
  for (char c : arg) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t n = 0;
  std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::string joinArgs(const std::vector<std::string>& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += args[i];
  }
  return out;
}

// Shows at most the two largest non-zero units and drops the rest without rounding: 90061 s gives
// "1 gün 1 saat", 86405 s gives "1 gün 5 saniye". Negative durations read as zero.
std::string formatDuration(std::chrono::seconds d) {
  int64_t s = std::max<int64_t>(0, d.count());
  const std::pair<int64_t, const char*> units[] = {{86400, "gün"}, {3600, "saat"}, {60, "dakika"}, {1, "saniye"}};
  std::string out;
  int parts = 0;
  for (const auto& [size, name] : units) {
    const int64_t n = s / size;
    if (n == 0) continue;
    s -= n * size;
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + " " + name;
    if (++parts == 2) break;
  }
  return out.empty() ? "0 saniye" : out;
}

uint64_t memberPermissions(discord::GuildId guildID, discord::UserId guildOwnerID, discord::UserId userID,
                           const std::vector<discord::RoleId>& memberRoles,
                           const std::vector<discord::Role>& guildRoles) {
  // An empty owner ID means the owner is unknown and must match nobody.
  if (!guildOwnerID.empty() && guildOwnerID == userID) return perm::kAll;
  uint64_t bits = 0;
  for (const discord::Role& role : guildRoles) {
    // The everyone role is matched by its own ID, so it counts even when memberRoles does not list
    // it.
    if (role.id == discord::EveryoneRole(guildID) || std::find(memberRoles.begin(), memberRoles.end(), role.id) != memberRoles.end()) {
      bits |= role.permissions;
    }
  }
  return (bits & perm::kAdministrator) ? perm::kAll : bits;
}

// Every bit of `needed` must be present, not just one; a `needed` of 0 is always granted.
bool grants(uint64_t have, uint64_t needed) {
  if (have & perm::kAdministrator) return true;
  return (have & needed) == needed;
}

int highestRolePosition(const std::vector<discord::RoleId>& memberRoles,
                        const std::vector<discord::Role>& guildRoles) {
  int top = 0;
  for (const discord::Role& role : guildRoles) {
    if (std::find(memberRoles.begin(), memberRoles.end(), role.id) != memberRoles.end()) {
      top = std::max(top, role.position);
    }
  }
  return top;
}

// The order picks which refusal is reported when several apply. Equal positions are refused too: a
// target at 5 is out of reach for a bot at 5. invokerHasBotRank lifts only the comparison with the
// invoker, never the one with the bot.
Hierarchy checkHierarchy(const HierarchyCase& c) {
  if (c.targetIsOwner) return Hierarchy::kOwner;
  if (c.targetIsBot) return Hierarchy::kBot;
  if (c.targetIsExempt) return Hierarchy::kExempt;
  if (c.targetTop >= c.botTop) return Hierarchy::kAboveBot;
  if (!c.invokerHasBotRank && c.targetTop >= c.invokerTop) return Hierarchy::kAboveInvoker;
  return Hierarchy::kAllowed;
}

std::string hierarchyRefusal(Hierarchy h) {
  switch (h) {
    case Hierarchy::kAllowed:
      return "";
    case Hierarchy::kOwner:
      return "❌ Sunucu sahibine bu işlem uygulanamaz!";
    case Hierarchy::kBot:
      return "❌ Bu işlemi bana uygulayamazsın!";
    case Hierarchy::kExempt:
      return "❌ Bu kullanıcı moderasyondan muaf!";
    case Hierarchy::kAboveBot:
      return "❌ Bu kullanıcının rolü benim rolümden düşük değil, işlem yapamam!";
    case Hierarchy::kAboveInvoker:
      return "❌ Bu kullanıcının rolü senin rolünden düşük değil, işlem yapamazsın!";
  }
  return "";
}

// Zero means the command may run. With a last use at 10 s and a cooldown of 3 s, 1 s is left at 12
// s and nothing at 13 s.
std::chrono::steady_clock::duration cooldownLeft(std::optional<std::chrono::steady_clock::time_point> lastUse,
                                                 std::chrono::steady_clock::time_point now,
                                                 std::chrono::seconds cooldown) {
  if (!lastUse || cooldown.count() <= 0) return {};
  const auto end = *lastUse + cooldown;
  return end > now ? end - now : std::chrono::steady_clock::duration{};
}

std::string auditReason(const std::string& moderatorName, discord::UserId moderatorID, const std::string& reason) {
  std::string out = moderatorName + " (" + moderatorID.str() + ")";
  if (!reason.empty()) out += ": " + reason;
  return out;
}

}  // namespace bot
