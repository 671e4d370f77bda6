// The drivers' edge: IDs go out in their JSON lines as decimal text (none
// as "") and come in from command lines as text (anything that is not a
// snowflake is none, which finds nothing and is refused by every call).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "discord/snowflake.h"

namespace discord {

template <class Tag>
void to_json(nlohmann::json& j, Id<Tag> id) {
  j = id.str();
}

template <class IdT>
IdT IdArg(std::string_view text) {
  return IdT::Parse(text).value_or(IdT());
}

}  // namespace discord
