// Snowflakes: Discord's 64-bit IDs, sent as decimal text. Their upper 42
// bits are the milliseconds since Discord's epoch (2015-01-01 00:00 UTC).
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace discord {

inline constexpr int64_t kDiscordEpochMs = 1420070400000;

// When the object with this ID was created; nullopt for text that is not a
// whole decimal 64-bit number.
inline std::optional<std::chrono::system_clock::time_point> SnowflakeTime(std::string_view id) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<int64_t>(value >> 22) + kDiscordEpochMs));
}

}  // namespace discord
