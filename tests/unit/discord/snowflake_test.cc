// Typed snowflake IDs: the one parsing rule, formatting at the edges, and
// that one kind of ID cannot stand for another.
#include "discord/snowflake.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "discord/cache.h"
#include "discord/rest.h"

namespace discord {
namespace {

// A channel's ID is no guild's: no conversion, implicit or from text, and
// the calls that want one kind refuse the other at compile time.
static_assert(!std::is_convertible_v<ChannelId, GuildId>);
static_assert(!std::is_convertible_v<GuildId, ChannelId>);
static_assert(!std::is_convertible_v<UserId, RoleId>);
static_assert(!std::is_convertible_v<RoleId, UserId>);
static_assert(!std::is_convertible_v<MessageId, ChannelId>);
static_assert(!std::is_convertible_v<ApplicationId, InteractionId>);
static_assert(!std::is_convertible_v<std::string_view, GuildId>);
static_assert(!std::is_convertible_v<const char*, GuildId>);
static_assert(!std::is_convertible_v<GuildId, std::string>);
static_assert(!std::is_convertible_v<uint64_t, GuildId>, "the number too only on purpose");
static_assert(std::is_invocable_v<decltype(&Cache::GetGuild), const Cache&, GuildId>);
static_assert(!std::is_invocable_v<decltype(&Cache::GetGuild), const Cache&, ChannelId>);
static_assert(!std::is_invocable_v<decltype(&Cache::GetChannel), const Cache&, GuildId>);
static_assert(!std::is_invocable_v<decltype(&Cache::GetMember), const Cache&, GuildId, RoleId>);
static_assert(!std::is_invocable_v<decltype(&Cache::GetMember), const Cache&, UserId, GuildId>);
static_assert(!std::is_invocable_v<decltype(&Rest::GetGuildRoles), Rest&, ChannelId>);
static_assert(!std::is_invocable_v<decltype(&Rest::DeleteMessage), Rest&, MessageId, ChannelId, const std::string&,
                                   std::chrono::steady_clock::time_point*>);
static_assert(sizeof(GuildId) == sizeof(uint64_t));

TEST(Snowflake, ParseTakesExactlyDiscordsDecimalText) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"175928847299117063", 175928847299117063u},
      {"1", 1u},
      {"0", 0u},  // a snowflake by the rule; it reads as none
      {"18446744073709551615", 18446744073709551615u},  // 2^64 - 1
      {"18446744073709551616", std::nullopt},           // 2^64
      {"99999999999999999999", std::nullopt},           // 20 digits over 2^64 - 1
      {"100000000000000000000", std::nullopt},          // 21 digits
      {"01", std::nullopt},                             // leading zero
      {"00", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12x", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"１２３", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) {
    const std::optional<GuildId> id = GuildId::Parse(c.text);
    ASSERT_EQ(id.has_value(), c.want.has_value()) << c.text;
    if (id) {
      EXPECT_EQ(id->value(), *c.want) << c.text;
    }
  }
}

TEST(Snowflake, FromDecimalAllowsLeadingZerosAsPeopleTypeThem) {
  EXPECT_EQ(UserId::FromDecimal("007"), UserId(7));
  EXPECT_EQ(UserId::FromDecimal("18446744073709551615"), UserId(18446744073709551615u));
  EXPECT_EQ(UserId::FromDecimal("000018446744073709551615"), UserId(18446744073709551615u));
  for (std::string_view bad : {"", "18446744073709551616", "-7", "+7", "7a", " 7"}) {
    EXPECT_FALSE(UserId::FromDecimal(bad).has_value()) << bad;
  }
}

TEST(Snowflake, FormatsBackToTheSameTextAndNoneAsEmpty) {
  for (std::string_view text : {"1", "175928847299117063", "18446744073709551615"}) {
    const std::optional<ChannelId> id = ChannelId::Parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->str(), text);
    EXPECT_EQ(ChannelId::Parse(id->str()), id);
  }
  EXPECT_EQ(ChannelId().str(), "");
  EXPECT_TRUE(ChannelId().empty());
  EXPECT_TRUE(ChannelId::Parse("0")->empty());
  EXPECT_FALSE(ChannelId(1).empty());
}

TEST(Snowflake, OrderHashAndNamedConversions) {
  // Numeric order (text order would put "9" after "10").
  EXPECT_LT(MessageId(9), MessageId(10));
  std::unordered_set<UserId> users{UserId(1), UserId(2), UserId(1)};
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(std::hash<UserId>()(UserId(5)), std::hash<uint64_t>()(5));
  // The @everyone role has the guild's ID; an overwrite names a role or a member.
  EXPECT_EQ(EveryoneRole(GuildId(111)), RoleId(111));
  const PermissionOverwrite o{AnyId(777), 1, "0", "0"};
  EXPECT_EQ(AsUser(o), UserId(777));
  EXPECT_EQ(AsRole(o), RoleId(777));
  EXPECT_EQ(id_cast<ApplicationId>(UserId(42)), ApplicationId(42));
}

TEST(Snowflake, TimeComesFromTheUpperBits) {
  // Discord's documented example: 175928847299117063 is 2016-04-30 11:18:25.796 UTC.
  const auto t = SnowflakeTime(ChannelId(175928847299117063));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), 1462015105796);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(SnowflakeTime(MessageId()).time_since_epoch()).count(),
            kDiscordEpochMs);
}

}  // namespace
}  // namespace discord
