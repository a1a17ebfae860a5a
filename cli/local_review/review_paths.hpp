// Paths as the static checks compare them: by whole components, normalised
// by their text, and the program's key files that no unreviewed command may
// read, move or write. Paths are plain text here, split into components the
// way std::filesystem splits them on this system (a root of one or more
// slashes, the names, an empty last component after a trailing slash): a
// long line names many paths, and path objects cost an allocation for each
// component of each.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::local_review {

// The components of a path in the order std::filesystem iterates them:
// the root comes as "/", an empty component last after a trailing slash.
class PathComponents {
 public:
  explicit PathComponents(std::string_view s) : s_(s) {}

  bool next(std::string_view& out) {
    if (!started_) {
      started_ = true;
      if (!s_.empty() && s_[0] == '/') {
        while (i_ < s_.size() && s_[i_] == '/') ++i_;
        out = "/";
        return true;
      }
    }
    if (trailing_) {
      trailing_ = false;
      done_ = true;
      out = {};
      return true;
    }
    if (done_ || i_ >= s_.size()) return false;
    std::size_t j = i_;
    while (j < s_.size() && s_[j] != '/') ++j;
    out = s_.substr(i_, j - i_);
    if (j < s_.size()) {
      while (j < s_.size() && s_[j] == '/') ++j;
      if (j == s_.size()) trailing_ = true;
    }
    i_ = j;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool started_ = false;
  bool trailing_ = false;
  bool done_ = false;
};

// `path` equals `dir` or lies under it, by whole components.
bool path_within(std::string_view path, std::string_view dir);

// The same components (a root however many slashes it is written with).
bool same_path(std::string_view a, std::string_view b);

// "." dropped, ".." removes the previous component; links are not resolved.
// The root alone is "/" (or the slashes it was written with, as
// std::filesystem keeps them); an empty path is "/" too.
std::string lexical_normal(std::string_view p);

// `b` appended to `a` as std::filesystem's operator/ does: an absolute `b`
// replaces `a`, and one separator goes between.
std::string joined(std::string_view a, std::string_view b);

// The same two for a `path` as `lexical_normal` or a resolver gives it,
// which needs no look for doubled or trailing slashes.
bool normal_within(std::string_view path, std::string_view dir);
std::string normal_relative(std::string_view path, std::string_view dir);

// `p` without its last component, as std::filesystem's parent_path gives
// it ("/" for a name just below the root, "" for a single relative name).
std::string parent_path(std::string_view p);

// The last component, "" for the root or after a trailing slash.
std::string_view file_name(std::string_view p);

// `path`, which lies within `dir` (`path_within`), relative to it as
// std::filesystem's lexically_relative writes it: "." for `dir` itself.
std::string relative_within(std::string_view path, std::string_view dir);

// `lexical_normal` of a path, then with the links that already exist on the
// way resolved (".." after a link climbs from where the link leads), as
// std::filesystem::weakly_canonical resolves them. What it learns of each
// folder on the way is kept, so a review that names many paths in one
// folder looks the folder up once: one review's resolver is not kept for
// the next, since the disk changes in between.
class Resolver {
 public:
  std::string resolved(std::string_view p);

 private:
  struct Place {
    bool failed = false;  // the library could not resolve it: the path stands as written
    bool exists = false;
    std::string value;  // resolved and normalised, when not failed
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Place& place(std::string_view p);
  Place below(const Place& dir, std::string_view p, std::string_view name) const;
  std::unordered_map<std::string, Place, Hash, std::equal_to<>> places_;
};

// A key file by its path relative to an own folder, in ASCII lower case:
// the identity, machine and credential files, the plugins' secrets and
// roster, the store with its companions, and the daemon's lock.
bool key_file(std::string_view relative_lower);

// The own folders as the key-file check reads them.
struct KeyFolders {
  explicit KeyFolders(std::vector<std::string> folders);
  explicit KeyFolders(const std::vector<std::filesystem::path>& folders);
  // `path` (as `lexical_normal` gives it) lies within folder `i`, or any.
  bool within(std::string_view path, std::size_t i) const;
  bool inside(std::string_view path) const;

  std::vector<std::string> folders;
  std::vector<std::string> plugins;  // each one's plugins folder
  std::vector<bool> plain;           // each one's components are its text cut at each slash
};

// `path` (as `lexical_normal` gives it) is one of the own folders' key
// files or a folder that holds one (an own folder, its plugins folder, or
// any folder above them).
bool holds_key_file(std::string_view path, const KeyFolders& folders);

}  // namespace tavrin::local_review
