/*
 * Parses ignore files into ordered rules, tests paths against them, and works out where git keeps
 * the user's and the repository's own exclude files. File contents come in through one reader that
 * accepts regular files alone, and what it cannot read counts as absent rather than as an error.
 * The user's excludes file is found by a small git configuration parser that follows includes by
 * recursion, with all its readers writing to one shared result, so the order of reading decides
 * which setting wins.
 */
#include "platform/gitignore.hpp"

#include "platform/fd_read.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavrin_platform {
namespace fs = std::filesystem;

namespace {

// Reads a regular file whole; nothing for a missing file, a directory, a
// FIFO or a device (opened without blocking, so none of them can hang).
std::optional<std::string> read_regular_file(int dir_fd, const char* path, bool follow_links) {
  // O_NOFOLLOW refuses a link in the last component of the path; links in the directories before
  // it are still followed.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::openat(dir_fd, path, flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, so the file examined is the one that is read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  const int err = read_to_end(fd, out);
  ::close(fd);
  // A read that fails midway gives nothing, so half a file is never parsed as if it were whole.
  if (err != 0) return std::nullopt;
  return out;
}

std::optional<std::string> read_regular_file(const fs::path& file, bool follow_links) {
  return read_regular_file(AT_FDCWD, file.c_str(), follow_links);
}

// Drops trailing spaces unless a backslash escapes them, as git does.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::optional<std::size_t> first_space;
  // `first_space` marks where the current run of spaces began, and any other character clears it.
  // For "foo\" followed by two spaces, the backslash at 3 takes the space at 4 with it, the run
  // starts at 5, and five characters are kept.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!first_space) first_space = i;
    } else if (line[i] == '\\') {
      if (++i == line.size()) return line;
      first_space.reset();
    } else {
      first_space.reset();
    }
  }
  if (first_space) keep = *first_space;
  return line.substr(0, keep);
}

std::string_view trim_white(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}


// Expands a leading "~" to the home directory, as git does for pathnames
// in its configuration. Nothing when the home directory is unknown.
std::optional<fs::path> expand_config_path(const std::string& value, const UserDirs& dirs) {
  // A form such as "~name/x" is not expanded and stays a literal path.
  if (value == "~" || value.starts_with("~/")) {
    if (!dirs.home) return std::nullopt;
    return value.size() <= 2 ? *dirs.home : *dirs.home / value.substr(2);
  }
  return fs::path(value);
}

// The part of the git configuration format the global excludes lookup
// needs: sections, keys, values with quotes, escapes and continuations,
// comments. Reading stops at the first syntax error, keeping what came
// before it.
class ConfigReader {
 public:
  ConfigReader(const UserDirs& dirs, std::optional<std::string>& excludes) : dirs_(dirs), excludes_(excludes) {}

  // Each file gets a reader of its own, so an include leaves the position and section of the
  // including file untouched, while a setting found lands in the same `excludes_`.
  void read_file(const fs::path& file, int depth) {
    auto text = read_regular_file(file, true);
    if (!text) return;
    ConfigReader inner(dirs_, excludes_);
    inner.text_ = *text;
    inner.file_ = file;
    inner.depth_ = depth;
    inner.run();
  }

 private:
  // The top file has depth 0 and files down to depth 10 are read, which also ends a file that
  // includes itself.
  static constexpr int kMaxIncludeDepth = 10;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++pos_;
  }
  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  static bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  }

  void run() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        if (!section_header()) return;
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        if (!entry()) return;
      } else {
        return;
      }
    }
  }

  // Takes [name], [name "sub"] and the older [name.sub]; for the last, "core.x" becomes section
  // "core" with the subsection flag set. `section_` changes only once the closing bracket is
  // found.
  bool section_header() {
    ++pos_;
    std::string name;
    while (!at_end() && peek() != ']' && peek() != ' ' && peek() != '\t') {
      char c = peek();
      if (!is_key_char(c) && c != '.') return false;
      name += text::ascii_lower(c);
      ++pos_;
    }
    has_subsection_ = false;
    if (auto dot = name.find('.'); dot != std::string::npos) {
      name.resize(dot);
      has_subsection_ = true;
    }
    skip_blanks();
    if (!at_end() && peek() == '"') {
      ++pos_;
      while (!at_end() && peek() != '"') {
        if (peek() == '\n') return false;
        // Steps over the escaped character too, so \" does not end the name.
        if (peek() == '\\') ++pos_;
        ++pos_;
      }
      if (at_end()) return false;
      ++pos_;
      has_subsection_ = true;
    }
    if (at_end() || peek() != ']') return false;
    ++pos_;
    section_ = std::move(name);
    return true;
  }

  // Returns false on a syntax error, which ends the reading of this file. A key without "=" is
  // valid but has no value, so it is passed over.
  bool entry() {
    std::string key;
    while (!at_end() && is_key_char(peek())) key += text::ascii_lower(text_[pos_++]);
    skip_blanks();
    std::optional<std::string> value;
    if (!at_end() && peek() == '=') {
      ++pos_;
      value = parse_value();
      if (!value) return false;
    } else if (!at_end() && peek() != '\n' && peek() != '\r' && peek() != '#' && peek() != ';') {
      return false;
    }
    // The settings wanted here live in plain sections, so entries under any subsection are parsed
    // for their syntax and then dropped.
    if (has_subsection_ || !value) return true;
    if (section_ == "core" && key == "excludesfile") {
      // A later setting overwrites an earlier one. An empty value is stored as well, since it
      // differs from no setting at all.
      excludes_ = *value;
    } else if (section_ == "include" && key == "path" && depth_ < kMaxIncludeDepth && !value->empty()) {
      if (auto path = expand_config_path(*value, dirs_)) {
        // A relative include is taken from the directory of the file that names it. It is read on
        // the spot, so lines after the include can still override what it set.
        if (path->is_relative()) path = file_.parent_path() / *path;
        read_file(*path, depth_ + 1);
      }
    }
    return true;
  }

  // Consumes the value and its newline. Unquoted blanks are counted and written only when more
  // text follows: "a  b  # c" gives "a  b", as the two blanks before the comment are never
  // written. An unclosed quote or an unknown escape gives nullopt.
  std::optional<std::string> parse_value() {
    std::string v;
    std::size_t spaces = 0;
    bool quoted = false, comment = false;
    for (;;) {
      if (at_end()) return quoted ? std::nullopt : std::optional(v);
      char c = text_[pos_++];
      if (c == '\n') return quoted ? std::nullopt : std::optional(v);
      if (comment) continue;
      if (!quoted) {
        if (c == '#' || c == ';') {
          comment = true;
          continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
          if (!v.empty()) ++spaces;
          continue;
        }
      }
      v.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        if (at_end()) return std::nullopt;
        char e = text_[pos_++];
        switch (e) {
          // A backslash at the end of a line joins the next line to the value, inside quotes as
          // well.
          case '\n': continue;
          case 't': v += '\t'; break;
          case 'b': v += '\b'; break;
          case 'n': v += '\n'; break;
          case '\\':
          case '"': v += e; break;
          default: return std::nullopt;
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      v += c;
    }
  }

  const UserDirs& dirs_;
  std::optional<std::string>& excludes_;
  std::string text_;
  fs::path file_;
  int depth_ = 0;
  std::size_t pos_ = 0;
  std::string section_;
  bool has_subsection_ = false;
};

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // The carriage return goes first, otherwise it would hide the trailing spaces before it.
    if (line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    if (!line.empty()) rules.add_rule(line);
  }
  return rules;
}

void IgnoreRules::add_rule(std::string_view rule, GlobSyntax syntax) {
  bool negated = false, dir_only = false;
  if (rule.starts_with('!')) {
    negated = true;
    rule.remove_prefix(1);
  }
  if (rule.ends_with('/')) {
    dir_only = true;
    rule.remove_suffix(1);
  }
  // Tested after the trailing "/" is gone but before the leading one is: "foo/" still matches by
  // last component, while "/foo" is anchored. "!/build/" thus becomes "build", negated, for
  // directories only and anchored.
  bool basename = rule.find('/') == std::string_view::npos;
  if (rule.starts_with('/')) rule.remove_prefix(1);
  // An empty rule ("/", "!") matches nothing, as in git.
  if (rule.empty()) return;
  rules_.push_back(Rule{Glob::compile(rule, syntax), negated, dir_only, basename});
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  auto slash = path.rfind('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename ? base : path)) return it->negated ? IgnoreMatch::include : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

IgnoreRules load_ignore_file(const fs::path& file, bool follow_links) {
  auto text = read_regular_file(file, follow_links);
  return text ? IgnoreRules::parse(*text) : IgnoreRules{};
}

IgnoreRules load_ignore_file_at(int dir_fd, const char* name) {
  auto text = read_regular_file(dir_fd, name, false);
  return text ? IgnoreRules::parse(*text) : IgnoreRules{};
}

UserDirs UserDirs::from_environment() {
  UserDirs dirs;
  // A variable set to an empty text counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) dirs.home = fs::path(home);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) dirs.xdg_config_home = fs::path(xdg);
  return dirs;
}

std::optional<fs::path> global_excludes_file(const UserDirs& dirs) {
  std::optional<fs::path> config_dir;
  if (dirs.xdg_config_home) {
    config_dir = *dirs.xdg_config_home;
  } else if (dirs.home) {
    config_dir = *dirs.home / ".config";
  }
  std::optional<std::string> excludes;
  ConfigReader reader(dirs, excludes);
  // The order matters: both files write to `excludes`, so ~/.gitconfig, read second, wins.
  if (config_dir) reader.read_file(*config_dir / "git" / "config", 0);
  if (dirs.home) reader.read_file(*dirs.home / ".gitconfig", 0);
  if (excludes) {
    // An empty setting turns the global file off instead of falling back to the default below.
    if (excludes->empty()) return std::nullopt;
    return expand_config_path(*excludes, dirs);
  }
  if (config_dir) return *config_dir / "git" / "ignore";
  return std::nullopt;
}

std::optional<fs::path> repository_exclude_file(const fs::path& worktree) {
  auto dot_git = worktree / ".git";
  struct stat st {};
  // lstat does not follow links, so a ".git" that is a symbolic link gives nothing.
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git / "info" / "exclude";
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // A linked worktree or a submodule: ".git" says where the repository is,
  // and a linked worktree's "commondir" where the shared parts are.
  auto text = read_regular_file(dot_git, false);
  if (!text) return std::nullopt;
  std::string_view head = trim_white(*text);
  if (!head.starts_with("gitdir:")) return std::nullopt;
  fs::path git_dir(std::string(trim_white(head.substr(7))));
  if (git_dir.is_relative()) git_dir = worktree / git_dir;
  // With a git directory of /r/.git/worktrees/w and a "commondir" of "../..", the result leads to
  // /r/.git/info/exclude. Without a "commondir" the git directory's own info/exclude is used.
  // Neither path is checked for existence.
  if (auto common = read_regular_file(git_dir / "commondir", true)) {
    fs::path common_dir(std::string(trim_white(*common)));
    if (common_dir.is_relative()) common_dir = git_dir / common_dir;
    return common_dir / "info" / "exclude";
  }
  return git_dir / "info" / "exclude";
}

}  // namespace tavrin_platform
