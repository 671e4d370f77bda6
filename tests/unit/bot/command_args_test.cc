/*
 * Checks the helpers that commands use to read their arguments and decide whether they may act,
 * mostly with tables of inputs and expected results. The first tests turn text into IDs, durations
 * and counts, and values back into text. The next ones work out a member's permissions and role
 * rank, then compare ranks to allow or refuse an action. The last two cover the wait between uses
 * and the consistency of the command table. Everything is computed from values given in the test,
 * so no server or real clock is needed.
 */
#include "bot/command_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/commands.h"
#include "unit/id_text.h"

namespace bot {
namespace {

using std::chrono::seconds;

// A bare number is accepted by all three parsers, while each mention form suits just one of them:
// <@ or <@! a user, <@& a role, <# a channel. The whole argument has to fit, so an unclosed
// mention, a sign or a space gives nullopt. Zero is refused, and the largest ID is 2^64 - 1; one
// more must be refused, not wrap around.
TEST(CommandArgs, MembersRolesChannels) {
  struct Case {
    std::string arg;
    std::optional<std::string> user, role, channel;
  } cases[] = {
      {"123456789012345678", "123456789012345678", "123456789012345678", "123456789012345678"},
      {"<@123456789012345678>", "123456789012345678", std::nullopt, std::nullopt},
      {"<@!123456789012345678>", "123456789012345678", std::nullopt, std::nullopt},
      {"<@&123456789012345678>", std::nullopt, "123456789012345678", std::nullopt},
      {"<#123456789012345678>", std::nullopt, std::nullopt, "123456789012345678"},
      {"<@123456789012345678", std::nullopt, std::nullopt, std::nullopt},   // unclosed
      {"<@>", std::nullopt, std::nullopt, std::nullopt},
      {"<@!>", std::nullopt, std::nullopt, std::nullopt},
      {"<@x12>", std::nullopt, std::nullopt, std::nullopt},
      {"<@ 12>", std::nullopt, std::nullopt, std::nullopt},
      {"<@&!12>", std::nullopt, std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt, std::nullopt},                      // not an ID
      {"<@0012>", "12", std::nullopt, std::nullopt},                        // leading zeros: the same number
      {"0012", "12", "12", "12"},
      {"-12", std::nullopt, std::nullopt, std::nullopt},
      {"+12", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},   // beyond 64 bits
      {"123456789012345678901", std::nullopt, std::nullopt, std::nullopt},  // 21 digits
      {"１２３", std::nullopt, std::nullopt, std::nullopt},                  // full-width digits
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"ali", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUserArg(c.arg), c.user) << c.arg;
    EXPECT_EQ(parseRoleArg(c.arg), c.role) << c.arg;
    EXPECT_EQ(parseChannelArg(c.arg), c.channel) << c.arg;
  }
}

// A duration is digits followed directly by one unit, in English or Turkish and in either case, so
// 10M is ten minutes. Zero is refused. The upper limit is 36500 days inclusive, which is
// 3,153,600,000 seconds: too many for a 32-bit int, hence the LL in the expected value.
TEST(CommandArgs, Durations) {
  struct Case {
    std::string arg;
    std::optional<seconds> want;
  } cases[] = {
      {"30s", seconds(30)},       {"30sn", seconds(30)},     {"10m", seconds(600)},
      {"10dk", seconds(600)},     {"2h", seconds(7200)},     {"2sa", seconds(7200)},
      {"1d", seconds(86400)},     {"1g", seconds(86400)},    {"28d", seconds(28 * 86400)},
      {"10M", seconds(600)},      {"1G", seconds(86400)},    {"2SA", seconds(7200)},
      {"0s", std::nullopt},       {"s", std::nullopt},       {"10", std::nullopt},
      {"10 m", std::nullopt},     {"-5m", std::nullopt},     {"1.5h", std::nullopt},
      {"10x", std::nullopt},      {"10mm", std::nullopt},    {"10dak", std::nullopt},
      {"", std::nullopt},         {"99999999999999d", std::nullopt},
      {"36500d", seconds(36500LL * 86400)},  {"36501d", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDuration(c.arg), c.want) << c.arg;
}

TEST(CommandArgs, CountsAndReasons) {
  // Both bounds are inclusive, and they alone decide whether 0 is a count: refused with a minimum
  // of 1, accepted with a minimum of 0. A number too long for any integer type is refused rather
  // than clamped to the maximum.
  EXPECT_EQ(parseCount("1", 1, 100), 1);
  EXPECT_EQ(parseCount("100", 1, 100), 100);
  EXPECT_EQ(parseCount("0", 1, 100), std::nullopt);
  EXPECT_EQ(parseCount("101", 1, 100), std::nullopt);
  EXPECT_EQ(parseCount("+5", 1, 100), std::nullopt);
  EXPECT_EQ(parseCount("5a", 1, 100), std::nullopt);
  EXPECT_EQ(parseCount("", 1, 100), std::nullopt);
  EXPECT_EQ(parseCount("99999999999999999999999", 0, 21600), std::nullopt);
  EXPECT_EQ(parseCount("0", 0, 21600), 0);

  // The second argument is the index of the first word to join; an index at or past the end gives
  // an empty text, so a missing reason needs no check beforehand.
  EXPECT_EQ(joinArgs({"<@1>", "çok", "kötü", "davranış"}, 1), "çok kötü davranış");
  EXPECT_EQ(joinArgs({"<@1>"}, 1), "");
  EXPECT_EQ(joinArgs({}, 3), "");

  EXPECT_EQ(formatDuration(seconds(45)), "45 saniye");
  EXPECT_EQ(formatDuration(seconds(600)), "10 dakika");
  // 90061 is 86400 + 3600 + 60 + 1, yet only the day and the hour are shown; the smaller units are
  // dropped without rounding.
  EXPECT_EQ(formatDuration(seconds(90061)), "1 gün 1 saat");
  EXPECT_EQ(formatDuration(seconds(3660)), "1 saat 1 dakika");
  EXPECT_EQ(formatDuration(seconds(0)), "0 saniye");

  EXPECT_EQ(auditReason("mehmet.mod", discord::UserId(42), "küfür"), "mehmet.mod (42): küfür");
  EXPECT_EQ(auditReason("mehmet.mod", discord::UserId(42), ""), "mehmet.mod (42)");
}

TEST(CommandArgs, PermissionsFromRoles) {
  using discord::IdOf;
  using discord::RoleId;
  // The guild shares ID 1 with the @everyone role. That match lets the role's bits (1024 and 2048)
  // count for a member whose own role list is empty, as the last row expects.
  const discord::GuildId guild(1);
  const std::vector<discord::Role> roles = {
      {RoleId(1), "@everyone", 0, 1024 | 2048},
      {RoleId(10), "Üye", 1, 0},
      {RoleId(11), "Moderatör", 2, perm::kModerateMembers | perm::kManageMessages},
      {RoleId(12), "Yasakçı", 3, perm::kBanMembers},
      {RoleId(13), "Yönetici", 4, perm::kAdministrator},
  };
  // All needed bits must be present: role 11 has kModerateMembers but not kBanMembers, so asking
  // for both fails. "top" is the highest position among the roles held, and 0 when there are none
  // or the role is unknown.
  struct Case {
    std::string user, owner;
    std::vector<std::string> memberRoles;
    uint64_t needed;
    bool granted;
    int top;
  } cases[] = {
      {"5", "9", {}, perm::kBanMembers, false, 0},
      {"5", "9", {"10"}, perm::kBanMembers, false, 1},
      {"5", "9", {"10", "12"}, perm::kBanMembers, true, 3},
      {"5", "9", {"11"}, perm::kModerateMembers, true, 2},
      {"5", "9", {"11"}, perm::kModerateMembers | perm::kBanMembers, false, 2},
      {"5", "9", {"13"}, perm::kManageRoles, true, 4},           // Administrator grants all
      {"5", "9", {"99"}, perm::kKickMembers, false, 0},          // unknown role adds nothing
      {"9", "9", {}, perm::kAdministrator, true, 0},             // the guild's owner
      {"5", "9", {}, 0, true, 0},                                // nothing needed
      {"5", "9", {}, 2048, true, 0},                             // from @everyone
  };
  for (const Case& c : cases) {
    std::vector<RoleId> memberRoles;
    for (const std::string& r : c.memberRoles) memberRoles.push_back(IdOf<RoleId>(r));
    // The owner comes before the user. Both are UserId, so swapping them would still compile and
    // would only show in the results.
    const uint64_t have = memberPermissions(guild, IdOf<discord::UserId>(c.owner), IdOf<discord::UserId>(c.user),
                                            memberRoles, roles);
    EXPECT_EQ(grants(have, c.needed), c.granted) << c.user << " needs " << c.needed;
    // Knows nothing of ownership: the owner without roles is granted everything but still ranks 0.
    // Rank checks therefore need to be told separately who the owner is, as HierarchyCase does.
    EXPECT_EQ(highestRolePosition(memberRoles, roles), c.top);
  }
}

// The target must be strictly below both the bot and the invoker. invokerHasBotRank lifts only the
// invoker's comparison: a target at 3 is then allowed for an invoker at 0, but one at 5 is still
// refused when the bot is at 5. The bot as its own target also ties with itself at 5 and must give
// kBot, so that check has to come before the rank comparison.
TEST(CommandArgs, Hierarchy) {
  struct Case {
    HierarchyCase in;
    Hierarchy want;
  } cases[] = {
      {{.targetTop = 1, .botTop = 5, .invokerTop = 2}, Hierarchy::kAllowed},
      {{.targetTop = 2, .botTop = 5, .invokerTop = 2}, Hierarchy::kAboveInvoker},  // equal is not below
      {{.targetTop = 3, .botTop = 5, .invokerTop = 2}, Hierarchy::kAboveInvoker},
      {{.targetTop = 3, .botTop = 5, .invokerTop = 0, .invokerHasBotRank = true}, Hierarchy::kAllowed},
      {{.targetTop = 5, .botTop = 5, .invokerTop = 9}, Hierarchy::kAboveBot},
      {{.targetTop = 5, .botTop = 5, .invokerTop = 0, .invokerHasBotRank = true}, Hierarchy::kAboveBot},
      {{.targetIsOwner = true, .targetTop = 0, .botTop = 5, .invokerTop = 9}, Hierarchy::kOwner},
      {{.targetIsBot = true, .targetTop = 5, .botTop = 5, .invokerTop = 9}, Hierarchy::kBot},
      {{.targetIsExempt = true, .targetTop = 0, .botTop = 5, .invokerTop = 9}, Hierarchy::kExempt},
      {{.targetTop = 0, .botTop = 0, .invokerTop = 9}, Hierarchy::kAboveBot},  // a bot without roles acts on nobody
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkHierarchy(c.in), c.want);
    // The refusal text is empty exactly when the action is allowed, so a new Hierarchy value that
    // refuses needs a text of its own.
    EXPECT_EQ(hierarchyRefusal(c.want).empty(), c.want == Hierarchy::kAllowed);
  }
}

TEST(CommandArgs, Cooldown) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  // The arguments are the last use, the present time and the length of the wait. No earlier use
  // means no wait; one second into a three-second wait leaves two, and at exactly three it is
  // over. A zero or negative length gives 0, never a negative remainder.
  EXPECT_EQ(cooldownLeft(std::nullopt, t0 + seconds(1), seconds(3)).count(), 0);
  EXPECT_EQ(cooldownLeft(t0, t0 + seconds(1), seconds(3)), seconds(2));
  EXPECT_EQ(cooldownLeft(t0, t0 + seconds(3), seconds(3)).count(), 0);
  EXPECT_EQ(cooldownLeft(t0, t0, seconds(0)).count(), 0);
  EXPECT_EQ(cooldownLeft(t0, t0, seconds(-5)).count(), 0);
}

TEST(CommandRegistry, EveryWordIsLowerCaseUniqueWithUsage) {
  std::set<std::string_view> seen;
  for (const CommandSpec& c : allCommands()) {
    EXPECT_TRUE(seen.insert(c.word).second) << c.word;
    // Compares addresses, so findCommand must return the table's own entry and not a copy. A
    // repeated word would also break this for one of its two entries.
    EXPECT_EQ(findCommand(c.word), &c);
    // The extra 1 in the length is for the leading "!": a three-letter word is compared with the
    // first four characters of its usage.
    EXPECT_EQ(c.usage.substr(0, c.word.size() + 1), "!" + std::string(c.word)) << c.word;
    EXPECT_NE(c.handler, nullptr);
    // Looks for ASCII capitals only. Since findCommand doesn't fold case, a word stored with a
    // capital could not be found from lower-cased input.
    for (char ch : c.word) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << c.word;
  }
  EXPECT_EQ(findCommand("ticketpanel"), nullptr);
  EXPECT_EQ(findCommand("BAN"), nullptr);  // the dispatcher lower-cases first
}

}  // namespace
}  // namespace bot
