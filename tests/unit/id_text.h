// Tests write IDs as Discord sends them, as decimal text: an ID compares
// equal to its text (Id::str(), "" for none) and prints as it. Only for
// tests; the code itself never compares an ID with text.
#pragma once

#include <ostream>
#include <string_view>

#include "discord/snowflake.h"

namespace discord {

template <class Tag>
bool operator==(Id<Tag> id, std::string_view text) {
  return id.str() == text;
}

template <class Tag>
void PrintTo(Id<Tag> id, std::ostream* os) {
  *os << '"' << id.str() << '"';
}

template <class Tag>
std::ostream& operator<<(std::ostream& os, Id<Tag> id) {
  return os << id.str();
}

// An ID from its text in a test: "" is none, anything else must be a
// snowflake.
template <class IdT>
IdT IdOf(std::string_view text) {
  return text.empty() ? IdT() : IdT::Parse(text).value();
}

}  // namespace discord
