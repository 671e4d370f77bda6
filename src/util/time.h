// Time formatting used across the program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using SystemTime = std::chrono::system_clock::time_point;

enum class TimePrecision {
  kSeconds,      // "2026-12-14T11:16:28+03:00"
  kNanoseconds,  // the fraction down to nanoseconds, trailing zeros dropped, none
                 // at all when it is zero: "2026-12-14T11:46:28.5+03:00"
};

// RFC 3339 in the host's local zone: "2026-12-14T11:16:28+03:00", or "...Z"
// when the local offset is zero. kSeconds drops any fraction of a second.
std::string Rfc3339Local(SystemTime t, TimePrecision precision = TimePrecision::kSeconds);

// The current time as Rfc3339Local writes it, to the second (the timestamp
// of embeds).
std::string Rfc3339LocalNow();

// Formats `t` in the host's local zone with strftime-style `format`.
std::string FormatLocal(SystemTime t, const char* format);
// Formats `t` in UTC with strftime-style `format`.
std::string FormatUtc(SystemTime t, const char* format);

// Parses an ISO 8601 / RFC 3339 timestamp as Discord sends it
// ("2026-01-05T10:21:33.512000+00:00", "...Z"). nullopt when malformed.
std::optional<SystemTime> ParseRfc3339(std::string_view text);

}  // namespace util
