#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace util {

std::string SimpleLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    uint8_t b = p[i];
    if (b < 0x80) {  // ASCII fast path
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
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
