// Unicode helpers over ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Simple (one code point to one code point) Unicode lower-case mapping with
// no language-specific rules: 'I' and 'İ' (U+0130) both become 'i', never
// 'ı'. Bytes that are not valid UTF-8 are kept as they are.
std::string SimpleLower(std::string_view utf8);

// SimpleLower piece by piece, for a pass over the lower case of a text
// without a copy of it: each Next() gives the lower case of the next part
// of the text (at most kPiece + 4 bytes, in a buffer of the reader's own,
// valid until the next call), an empty view at the end. The pieces joined
// are exactly SimpleLower(utf8). Borrows `utf8`.
class SimpleLowerReader {
 public:
  static constexpr size_t kPiece = 512;
  explicit SimpleLowerReader(std::string_view utf8) : text_(utf8) {}
  std::string_view Next();

 private:
  std::string_view text_;
  size_t at_ = 0;
  char buf_[kPiece + 4];  // kPiece, and room for one more character
};

// Splits at runs of Unicode white space (u_isUWhiteSpace); leading and
// trailing white space yields no empty words. Invalid UTF-8 bytes are never
// white space.
std::vector<std::string> SplitWhitespace(std::string_view utf8);

}  // namespace util
