// Ignore rules in gitignore syntax, and where git keeps the files that hold
// them outside the working tree (the repository's info/exclude and the
// user's global excludes file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glob.hpp"

namespace tavrin_platform {

// What the last matching rule says about a path: `include` is a match of
// a negated ("!") rule.
enum class IgnoreMatch { none, ignore, include };

// The rules of one ignore file, matched against paths relative to the
// directory the file governs. As in git: a rule without "/" (except at its
// end) matches the last component at any depth, any other rule is
// anchored at that directory; a trailing "/" matches directories only; a
// leading "!" negates; the last matching rule wins; case counts.
class IgnoreRules {
 public:
  // Reads a whole file's text the way git does: a leading byte-order
  // mark, "\r\n" line ends, "#" comments and unescaped trailing spaces.
  static IgnoreRules parse(std::string_view text);

  // Adds one rule (no comment or trailing-space handling). With
  // `GlobSyntax::standard` braces are recognised and a malformed rule
  // throws GlobError.
  void add_rule(std::string_view rule, GlobSyntax syntax = GlobSyntax::git);

  // `path` is "/"-separated, relative, without a leading or trailing "/";
  // `is_dir` says whether it names a directory (a link to one is not).
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    Glob glob;
    bool negated;
    bool dir_only;
    bool basename;  // matched against the last component only
  };
  std::vector<Rule> rules_;
};

// Reads an ignore file. A missing, unreadable or non-regular file gives
// no rules; with `follow_links` false a symbolic link gives none either
// (git does not follow links for ignore files inside a working tree).
IgnoreRules load_ignore_file(const std::filesystem::path& file, bool follow_links);

// The same for the file `name` in the directory open as `dir_fd`, links
// not followed.
IgnoreRules load_ignore_file_at(int dir_fd, const char* name);

// The directories git looks in for the user's own configuration.
struct UserDirs {
  std::optional<std::filesystem::path> home;             // $HOME
  std::optional<std::filesystem::path> xdg_config_home;  // $XDG_CONFIG_HOME when set and not empty

  static UserDirs from_environment();
};

// The user's global excludes file: core.excludesFile of the user's git
// configuration ($XDG_CONFIG_HOME/git/config or ~/.config/git/config, then
// ~/.gitconfig, the later winning; "[include] path" honoured), else
// git/ignore in the user's configuration directory. Nothing when neither
// can be named (or the setting is empty).
std::optional<std::filesystem::path> global_excludes_file(const UserDirs& dirs);

// The info/exclude file of the repository whose working tree has its
// ".git" (a directory, or a file pointing at one) in `worktree`.
std::optional<std::filesystem::path> repository_exclude_file(const std::filesystem::path& worktree);

}  // namespace tavrin_platform
