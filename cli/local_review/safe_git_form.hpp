// The form in which a line the static checks let through runs its git
// commands: git reads the repository's configuration, and a configuration
// can name programs (a file-system monitor, hooks, external diff and text
// conversion drivers, a pager) that git would start for even a reading
// command. Those are switched off on git's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/local_review/shell_parse.hpp"

namespace tavrin::local_review {

// `line` with the options inserted after every git command word and after
// the subcommands that take them; the line unchanged when it runs no git;
// none when a git command's place in the line cannot be told (the line then
// gets no static pass). `parsed` is `parsed_shell(line)`.
std::optional<std::string> with_safe_git(std::string_view line, const ParsedShell& parsed);

}  // namespace tavrin::local_review
