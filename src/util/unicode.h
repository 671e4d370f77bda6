// Unicode helpers over ICU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// Simple (one code point to one code point) Unicode lower-case mapping with
// no language-specific rules: 'I' and 'İ' (U+0130) both become 'i', never
// 'ı'. Bytes that are not valid UTF-8 are kept as they are.
std::string SimpleLower(std::string_view utf8);

// Splits at runs of Unicode white space (u_isUWhiteSpace); leading and
// trailing white space yields no empty words. Invalid UTF-8 bytes are never
// white space.
std::vector<std::string> SplitWhitespace(std::string_view utf8);

}  // namespace util
