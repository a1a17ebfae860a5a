// Filling `${NAME}` references in server fields from a plugin's values, and
// the file-name slug of a skill.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::plugins {

// Variable name to text, as Store::values gives it.
using Values = std::map<std::string, std::string>;

// Each complete `${NAME}` whose NAME (taken exactly) has a value becomes the
// value; unknown references and an unclosed "${" stay as written. Values
// are inserted as they are and never filled again.
std::string fill(std::string_view text, const Values& values);

// fill, or none when a complete reference names a variable without a value
// or with only white space.
std::optional<std::string> fill_if_set(std::string_view text, const Values& values);

// Trimmed, lower-cased, ASCII letters and digits kept, every other run of
// characters one "-", no "-" at either end; empty when nothing is left.
std::string slug(std::string_view name);

}  // namespace tavrin::plugins
