// The rule for ids that name files and relay groups as they are.
#pragma once

#include <string_view>

namespace tavrin::model {

// 1 to 64 ASCII letters, digits, ".", "_" or "-", and neither "." nor "..":
// an id that can be one path component, never a way out of its folder.
bool valid_bot_id(std::string_view id);

}  // namespace tavrin::model
