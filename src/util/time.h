// Time formatting used across the program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in the host's local zone, to the second:
// "2026-12-14T11:16:28+03:00", or "...Z" when the local offset is zero.
std::string Rfc3339Local(SystemTime t);

// Same, with the fractional seconds down to nanoseconds and trailing zeros
// dropped (no fraction at all when it is zero): "2026-12-14T11:46:28.5+03:00".
std::string Rfc3339LocalNano(SystemTime t);

// Formats `t` in the host's local zone with strftime-style `format`.
std::string FormatLocal(SystemTime t, const char* format);
// Formats `t` in UTC with strftime-style `format`.
std::string FormatUtc(SystemTime t, const char* format);

// Parses an ISO 8601 / RFC 3339 timestamp as Discord sends it
// ("2026-01-05T10:21:33.512000+00:00", "...Z"). nullopt when malformed.
std::optional<SystemTime> ParseRfc3339(std::string_view text);

}  // namespace util
