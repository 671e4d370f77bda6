#include "util/unicode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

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

// Lowers the characters that start in p[i, stop) (stop <= len; the last
// one may reach past `stop`) into `o`, and returns the index after the last
// one read: `stop`, or less when [out, end) has no room for the next
// non-ASCII character. `out` is advanced past what was written. The caller
// leaves room for the input plus one character of up to 4 bytes
// (end - out >= 4 + (stop - i)); that is kept so before each non-ASCII
// character (ASCII keeps its length; so does most else, but a lower case
// may be longer than its character), so that ASCII is copied with no check.
size_t LowerSome(const uint8_t* p, size_t len, size_t i, size_t stop, char*& out, const char* end) {
  constexpr size_t kChar = 4;
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = kOnes * 0x80;
  const TwoByteLower& two = twoByteLower();
  char* o = out;  // a local: writes through a char pointer could change `out` as far as the compiler knows
  while (i < stop) {
    if (stop - i >= 8) {
      // Eight bytes at once: the ASCII ones before the first that is not
      // are lowered and kept. All eight are written; those after the
      // kept ones are written again by what follows (there is room: the
      // output is never nearer its end than the input is to `stop`).
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t high = w & kHighBits;
      const int before = std::endian::native == std::endian::little ? std::countr_zero(high) : std::countl_zero(high);
      const size_t ascii = high == 0 ? 8 : static_cast<size_t>(before) / 8;
      if (ascii > 0) {
        const uint64_t seven = w & ~kHighBits;
        // Per byte: its top bit set when it is at least 'A', and when it
        // is past 'Z' (no byte carries into the next: 0x7F + 0x3F < 0x100).
        const uint64_t fromA = seven + kOnes * (0x80 - 'A');
        const uint64_t pastZ = seven + kOnes * (0x80 - 'Z' - 1);
        const uint64_t upper = fromA & ~pastZ & kHighBits;
        const uint64_t lowered = w | (upper >> 2);  // 0x80 >> 2 is the case bit
        std::memcpy(o, &lowered, 8);
        o += ascii;
        i += ascii;
        continue;
      }
    }
    const uint8_t b = p[i];
    if (b < 0x80) [[likely]] {
      *o++ = static_cast<char>(b + (static_cast<uint8_t>(b - 'A') < 26 ? 32 : 0));
      ++i;
      continue;
    }
    if (static_cast<size_t>(end - o) < kChar + (stop - i)) break;
    if (b >= 0xC2 && b <= 0xDF && i + 1 < len && (p[i + 1] & 0xC0) == 0x80) {  // a two-byte character
      const UChar32 c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      const std::array<char, 4>& lower = two.bytes[c - TwoByteLower::kFirst];
      std::memcpy(o, lower.data(), 4);
      o += two.length[c - TwoByteLower::kFirst];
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
    int32_t n = 0;
    UBool err = false;
    if (c >= 0) {
      // u_tolower is the simple, locale-independent mapping: U+0130 -> 'i'.
      U8_APPEND(reinterpret_cast<uint8_t*>(o), n, 4, u_tolower(c), err);
    }
    if (c < 0 || err) {  // an invalid sequence (or, never, a mapping with no UTF-8 form): keep its bytes
      std::memcpy(o, p + start, i - start);
      o += i - start;
    } else {
      o += n;
    }
  }
  out = o;
  return i;
}

}  // namespace

std::string SimpleLower(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t len = s.size();
  std::string out(len + 4, '\0');
  char* o = out.data();
  size_t i = LowerSome(p, len, 0, len, o, out.data() + out.size());
  while (i < len) {  // a lower case longer than its character: more room
    const size_t at = static_cast<size_t>(o - out.data());
    out.resize(at + 4 + (len - i) + 16);
    o = out.data() + at;
    i = LowerSome(p, len, i, len, o, out.data() + out.size());
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string_view SimpleLowerReader::Next() {
  char* o = buf_;
  const size_t len = text_.size();
  at_ = LowerSome(reinterpret_cast<const uint8_t*>(text_.data()), len, at_, std::min(len, at_ + kPiece), o,
                  buf_ + sizeof buf_);
  return {buf_, static_cast<size_t>(o - buf_)};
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
