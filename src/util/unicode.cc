#include "util/unicode.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace util {

namespace {

// The lower case of every code point written in two bytes (U+0080..U+07FF:
// Latin with diacritics, Greek, Cyrillic, ... Turkish text is mostly these
// and ASCII), as UTF-8, read once from ICU.
struct TwoByteLower {
  static constexpr UChar32 kFirst = 0x80;
  static constexpr UChar32 kEnd = 0x800;
  std::array<std::array<char, 4>, kEnd - kFirst> bytes{};
  std::array<uint8_t, kEnd - kFirst> length{};

  TwoByteLower() {
    for (UChar32 c = kFirst; c < kEnd; ++c) {
      int32_t n = 0;
      UBool err = false;
      U8_APPEND(reinterpret_cast<uint8_t*>(bytes[c - kFirst].data()), n, 4, u_tolower(c), err);
      if (err) {  // cannot happen for a code point's mapping; keep the character then
        n = 0;
        U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(bytes[c - kFirst].data()), n, c);
      }
      length[c - kFirst] = static_cast<uint8_t>(n);
    }
  }
};

const TwoByteLower& twoByteLower() {
  static const TwoByteLower table;
  return table;
}

}  // namespace

std::string SimpleLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t len = s.size();
  const TwoByteLower& two = twoByteLower();
  size_t i = 0;
  while (i < len) {
    // A run of ASCII: copied, then lowered in place (a loop the compiler
    // vectorises).
    size_t end = i;
    while (end < len && p[end] < 0x80) ++end;
    if (end > i) {
      const size_t at = out.size();
      out.append(s.data() + i, end - i);
      char* o = out.data() + at;
      for (size_t k = 0; k < end - i; ++k) {
        const auto b = static_cast<uint8_t>(o[k]);
        o[k] = static_cast<char>(b + (static_cast<uint8_t>(b - 'A') < 26 ? 32 : 0));
      }
      i = end;
      continue;
    }
    const uint8_t b = p[i];
    if (b >= 0xC2 && b <= 0xDF && i + 1 < len && (p[i + 1] & 0xC0) == 0x80) {  // a two-byte character
      const UChar32 c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      out.append(two.bytes[c - TwoByteLower::kFirst].data(), two.length[c - TwoByteLower::kFirst]);
      i += 2;
      continue;
    }
    const size_t start = i;
    // ICU's macros count in int32_t; a longer text is taken in pieces of
    // that size (a character cut there is kept as invalid bytes).
    const size_t window = std::min<size_t>(len - start, INT32_MAX);
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(p + start, next, static_cast<int32_t>(window), c);
    i = start + static_cast<size_t>(next);
    if (c < 0) {  // invalid sequence: keep its bytes
      out.append(s.substr(start, i - start));
      continue;
    }
    // u_tolower is the simple, locale-independent mapping: U+0130 -> 'i'.
    UChar32 lc = u_tolower(c);
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, lc, err);
    if (err) {
      out.append(s.substr(start, i - start));
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

std::vector<std::string> SplitWhitespace(std::string_view s) {
  std::vector<std::string> words;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  int32_t word_start = -1;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (word_start >= 0) {
        words.emplace_back(s.substr(word_start, start - word_start));
        word_start = -1;
      }
    } else if (word_start < 0) {
      word_start = start;
    }
  }
  if (word_start >= 0) words.emplace_back(s.substr(word_start));
  return words;
}

}  // namespace util
