// Recognises without running anything a shell command that works only in
// the program's own folders (the data directory and its usual places), so
// bots can maintain their plugin, memory and settings files unasked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/local_review/shell_parse.hpp"

namespace tavrin::local_review {

// `cwd` is canonical; `folders` as `tavrin_folders` gives them.
bool stays_in_tavrin(std::string_view line, const std::filesystem::path& cwd,
                     const std::vector<std::filesystem::path>& folders,
                     const std::optional<std::filesystem::path>& home);
// `parsed` is `parsed_shell(line)`.
bool stays_in_tavrin(std::string_view line, const ParsedShell& parsed, const std::filesystem::path& cwd,
                     const std::vector<std::filesystem::path>& folders,
                     const std::optional<std::filesystem::path>& home);

// ~/.tavrin, ~/.tavrin-dev (when the home folder is known) and the data
// directory, each canonical when it can be made so, duplicates dropped.
std::vector<std::filesystem::path> tavrin_folders(const std::filesystem::path& data_dir,
                                                  const std::optional<std::filesystem::path>& home);

// "~" or "~/rest" for paths in the home folder, else the path (invalid
// UTF-8 replaced).
std::string home_relative(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace tavrin::local_review
