// An ignore-aware walk of a directory tree, for the file-search tools.
//
// The walk is depth first, in the order the file system lists each
// directory (not sorted), with no depth or size limit. It yields the root
// first, then every entry below it that is not excluded:
// - entries whose names begin with a dot are walked like any other;
// - every entry named exactly ".git" is skipped with everything under it;
// - symbolic links are entries of their own, never followed, never
//   directories (only a link given as the root itself is followed);
// - an excluded directory is not entered, so nothing below it can be
//   included again;
// - an entry that cannot be read, a directory that cannot be listed and an
//   ignore file that cannot be read are passed over silently.
//
// Ignore rules, all in gitignore syntax and matched case-sensitively:
// ".ignore" files in the walked directories and in every directory above
// the root; and, inside a git repository only (at or below a directory
// holding ".git"), ".gitignore" files from the repository's top down, the
// repository's info/exclude and the user's global excludes file. Within
// each kind the nearest directory's file decides; ".ignore" files decide
// before ".gitignore" files, which decide before info/exclude, which
// decides before the global file. A nested repository has only its own
// git rules.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancel.hpp"
#include "platform/gitignore.hpp"

namespace tavrin_platform {

enum class EntryType { directory, file, symlink, other };

struct WalkEntry {
  std::filesystem::path path;  // the root joined with `relative`; the root itself at depth 0
  std::string relative;        // "/"-separated path below the root, as the bytes on disk; "" for the root
  EntryType type = EntryType::file;
  std::size_t depth = 0;

  bool is_dir() const { return type == EntryType::directory; }
};

struct WalkOptions {
  // One gitignore-style rule rooted at the root, in standard glob syntax
  // (braces allowed). When set, a file (any entry but a directory) is
  // yielded only when its relative path matches the rule, and then even
  // when an ignore file excludes it, provided its directory is entered; a
  // match of a negated rule leaves the file out. Directories are decided
  // by the ignore files alone.
  std::optional<std::string> file_glob;

  // Where the user's global excludes file is looked for; the process
  // environment ($HOME, $XDG_CONFIG_HOME) when not set.
  std::optional<UserDirs> user_dirs;

  // Tested before each entry; once cancelled, next() throws Cancelled.
  std::optional<CancellationToken> cancel;
};

// A walk in progress. It does blocking file-system work: use it on a
// blocking thread. One walker is used by one thread at a time.
class Walker {
 public:
  // Throws GlobError when `options.file_glob` does not compile. Reads
  // nothing of the tree until the first next().
  explicit Walker(std::filesystem::path root, WalkOptions options = {});
  ~Walker();
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;

  // The next entry; nothing when the walk is done (at once when the root
  // does not exist). Throws Cancelled ("Operation aborted") when the
  // token has fired.
  std::optional<WalkEntry> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin_platform
