/*
 * Turns system_clock time points into RFC 3339 or strftime text, and RFC 3339 text back into time
 * points. The formatters first call Split, which gives the floored second and the fraction, then
 * break the second down into a std::tm for strftime. ParseRfc3339 goes the other way: it reads
 * digits at fixed positions into a std::tm, takes it as UTC and then subtracts the written offset.
 */
#include "util/time.h"

#include <cstdio>
#include <ctime>

namespace util {
namespace {

// The sign is taken off before the divisions, so that hours and minutes both print positive:
// -12600 s gives 12600 / 3600 = 3 and 1800 / 60 = 30, "-03:30".
std::string Offset(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return buf;
}

std::tm LocalTm(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Splits into whole seconds (floor) and nanoseconds in [0, 1e9).
void Split(SystemTime t, std::time_t* secs, long* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1000000000LL;
  long long rem = ns % 1000000000LL;
  // Integer division rounds toward zero, which is one second late before 1970: -1.5 s gives s = -1
  // and rem = -500000000, corrected here to -2 and 500000000.
  if (rem < 0) {
    rem += 1000000000LL;
    --s;
  }
  *secs = static_cast<std::time_t>(s);
  *nanos = static_cast<long>(rem);
}

}  // namespace

std::string Rfc3339Local(SystemTime t, TimePrecision precision) {
  std::time_t secs;
  long nanos;
  Split(t, &secs, &nanos);
  std::tm tm = LocalTm(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // A nonzero value has a nonzero digit, so the trimming loop stops before it reaches the dot:
  // 500000000 becomes ".5".
  if (precision == TimePrecision::kNanoseconds && nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + Offset(tm);
}

std::string Rfc3339LocalNow() { return Rfc3339Local(std::chrono::system_clock::now()); }

std::string FormatLocal(SystemTime t, const char* format) {
  std::time_t secs;
  long nanos;
  Split(t, &secs, &nanos);
  std::tm tm = LocalTm(secs);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // strftime returns 0 when the text does not fit in buf and leaves its content unspecified;
  // building from n gives an empty string then.
  return std::string(buf, n);
}

std::string FormatUtc(SystemTime t, const char* format) {
  std::time_t secs;
  long nanos;
  Split(t, &secs, &nanos);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::optional<SystemTime> ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the direct indexing of s, which reaches up to s[16].
  if (!digits(0, 4, &Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, &M) || s[7] != '-' ||
      !digits(8, 2, &D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, &h) ||
      s[13] != ':' || !digits(14, 2, &m) || s[16] != ':' || !digits(17, 2, &sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped.
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".512" gives 512 after three digits, then 512000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, &om))
      return std::nullopt;
    // "+03:00" gives 10800, which is subtracted below because local time is UTC plus the offset.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t secs = timegm(&tm) - offset;
  // The clock's own tick may be coarser than a nanosecond, hence the cast.
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace util
