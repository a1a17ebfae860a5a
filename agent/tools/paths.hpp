// Turns the path argument of a tool call into a path relative to the tool
// set's working directory, with "~" standing for the home directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin_agent::tools {

// Trims white space, expands a leading "~" or "~/" (HOME, else the working
// directory) and joins a relative result to `cwd`. Nothing is normalised or
// looked up on disk.
std::filesystem::path resolve_to_cwd(std::string_view path, const std::filesystem::path& cwd);

// The same trimming of Unicode white space, exposed for the tools.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tavrin_agent::tools
