// Recognises without running anything a shell command that works only in
// the program's own folders (the data directory and its usual places), so
// bots can maintain their plugin, memory and settings files unasked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/local_review/line_reads.hpp"
#include "cli/local_review/shell_parse.hpp"

namespace tavrin::local_review {

// `cwd` is canonical; `folders` as `tavrin_folders` gives them. What the
// text shows; a line that runs git or unpacks an archive stays only when
// what `reads` then names holds too (the guard reads it).
bool stays_in_tavrin(std::string_view line, const ParsedShell& parsed, const std::filesystem::path& cwd,
                     const std::vector<std::filesystem::path>& folders,
                     const std::optional<std::filesystem::path>& home, LineReads& reads);
// The text alone; `parsed_shell(line)` made here.
bool stays_in_tavrin(std::string_view line, const std::filesystem::path& cwd,
                     const std::vector<std::filesystem::path>& folders,
                     const std::optional<std::filesystem::path>& home);

// The members an archive holds (as listed: plain files and folders), placed
// where `unpack` puts them, stay in the own folders: none is absolute,
// climbs with "..", is or enters a repository's own folder, or lands on a
// key file or outside the folders through a link already there.
bool members_stay(const Unpack& unpack, const std::vector<std::string>& members,
                  const std::vector<std::filesystem::path>& folders);

// ~/.tavrin, ~/.tavrin-dev (when the home folder is known) and the data
// directory, each canonical when it can be made so, duplicates dropped.
std::vector<std::filesystem::path> tavrin_folders(const std::filesystem::path& data_dir,
                                                  const std::optional<std::filesystem::path>& home);

// "~" or "~/rest" for paths in the home folder, else the path (invalid
// UTF-8 replaced).
std::string home_relative(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace tavrin::local_review
