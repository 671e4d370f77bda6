// Snowflakes: Discord's 64-bit IDs, sent as decimal text. Their upper 42
// bits are the milliseconds since Discord's epoch (2015-01-01 00:00 UTC).
//
// Id<Tag> holds one ID as its number; the tag says what it names (a guild, a
// channel, ...), so that a channel's ID cannot be passed where a guild's is
// wanted. The value 0 stands for "none" (an absent or null field). IDs are
// parsed where they come in and formatted (str()) only where they go out:
// JSON, SQL parameters, paths, logs and texts users see. Nothing converts
// implicitly: from text only through Parse, to text only through str(), from
// one kind to another only through id_cast (or a named helper such as
// EveryoneRole), which marks each such place.
//
// Plain values: copy freely, safe to share between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace discord {

inline constexpr int64_t kDiscordEpochMs = 1420070400000;

template <class Tag>
class Id {
 public:
  constexpr Id() = default;
  constexpr explicit Id(uint64_t value) : value_(value) {}

  // A snowflake as Discord writes it: 1 to 20 decimal digits, no sign, no
  // space, no leading zero (except "0" itself), at most 2^64 - 1. nullopt for
  // anything else. "0" parses to the value 0, which reads as none.
  static constexpr std::optional<Id> Parse(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    if (text.size() == 20 && text > std::string_view("18446744073709551615")) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return Id(v);
  }

  // Decimal digits as people type an ID (in settings, command arguments):
  // like Parse, but leading zeros are allowed. nullopt for anything else.
  static constexpr std::optional<Id> FromDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
    return Id(v);
  }

  constexpr uint64_t value() const { return value_; }
  constexpr bool empty() const { return value_ == 0; }
  // Decimal text; "" for none (what the edges send or store for an absent ID).
  std::string str() const { return value_ == 0 ? std::string() : std::to_string(value_); }

  friend constexpr auto operator<=>(const Id&, const Id&) = default;
  friend constexpr bool operator==(const Id&, const Id&) = default;

 private:
  uint64_t value_ = 0;
};

struct GuildTag;
struct ChannelTag;
struct UserTag;
struct RoleTag;
struct MessageTag;
struct ApplicationTag;
struct InteractionTag;
struct AnyTag;  // an ID whose kind is not fixed (an overwrite's target, an attachment)

using GuildId = Id<GuildTag>;
using ChannelId = Id<ChannelTag>;
using UserId = Id<UserTag>;
using RoleId = Id<RoleTag>;
using MessageId = Id<MessageTag>;
using ApplicationId = Id<ApplicationTag>;
using InteractionId = Id<InteractionTag>;
using AnyId = Id<AnyTag>;

// The same number read as another kind of ID: where Discord gives one ID two
// meanings (an overwrite's target is a role or a member; a user mention
// names a member).
template <class To, class FromTag>
constexpr To id_cast(Id<FromTag> id) {
  return To(id.value());
}

// A guild's @everyone role has the guild's ID.
constexpr RoleId EveryoneRole(GuildId guild) { return RoleId(guild.value()); }

// When the object with this ID was created.
template <class Tag>
std::chrono::system_clock::time_point SnowflakeTime(Id<Tag> id) {
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<int64_t>(id.value() >> 22) + kDiscordEpochMs));
}

}  // namespace discord

template <class Tag>
struct std::hash<discord::Id<Tag>> {
  size_t operator()(discord::Id<Tag> id) const noexcept { return std::hash<uint64_t>()(id.value()); }
};
