// Decides without running anything whether a shell command line only reads.
// An allow-list: a line is read-only only when this reader understands all
// of it and every simple command is a known reading tool with arguments
// known to read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/local_review/line_reads.hpp"
#include "cli/local_review/review_words.hpp"
#include "cli/local_review/shell_parse.hpp"

namespace tavrin::local_review {

// Where a line runs: its working directory (canonical), the home folder,
// and the program's own folders, whose key files no read-only line reaches.
struct ReadContext {
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> home;
  std::vector<std::filesystem::path> folders;
};

// Run in this process's working directory, the own folders those of the
// home folder; what the text shows.
bool read_only(std::string_view line);
// `parsed` is `parsed_shell(line)`. A line that runs git only reads when
// the repositories of the folders `reads` then names set no program of
// their own (the guard reads them).
bool read_only(std::string_view line, const ParsedShell& parsed, const ReadContext& where, LineReads& reads);

// The table of reading tools; `name` already reduced and lower-cased, the
// arguments taken as literal words.
bool safe_command(std::string_view name, const std::vector<std::string>& args);

// The arguments of `git` form a command that only reads.
bool safe_git(const std::vector<std::string>& args);

// The table on words as the reader gave them. With `edit_in_place`, sed may
// also edit its files (the own-folder check allows writing there).
bool safe_command_words(std::string_view name, const std::vector<Word>& args, bool edit_in_place = false);

// Texts a read-only line never names (after quoting is removed).
const std::vector<std::string_view>& sensitive_words();

}  // namespace tavrin::local_review
