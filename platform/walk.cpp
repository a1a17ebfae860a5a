/*
 * Walks a directory tree one entry per call, keeping its position in an explicit stack instead of
 * recursing. Each open directory has a Frame with its listing and a Level with its ignore rules,
 * pushed and popped together; the levels of the directories above the root lie beneath them and
 * stay for the whole walk. A directory that is yielded is only noted as pending, and the following
 * next() call opens it. Each child is then tested against the file rule or against the levels,
 * innermost first.
 */
#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace tavrin_platform {
namespace fs = std::filesystem;

namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

// The ignore rules that one directory contributes.
struct Level {
  IgnoreRules dot_ignore;
  IgnoreRules git_ignore;   // read only inside a repository
  IgnoreRules git_exclude;  // info/exclude, when the directory holds ".git"
  // An index into Impl::levels, or -1 outside any repository. It is inherited from the level below
  // on the stack unless this directory holds ".git" itself.
  int repo = -1;            // the innermost level at or above this one holding ".git"
  // How a root-relative path becomes relative to this directory: below
  // the root by dropping a prefix, above it by adding one.
  bool above_root = false;
  // For the directory "src/lib" this is 8, its length plus the slash, so "src/lib/a.c" is matched
  // as "a.c".
  std::size_t strip = 0;
  // With the root at /home/u/proj, the level for /home holds "u/proj/", so "a.c" is matched there
  // as "u/proj/a.c".
  std::string prepend;
};

struct Child {
  std::string name;
  EntryType type;
};

// A directory being walked: its whole listing is read up front, and `next` is the index of the
// child to look at on the following step.
struct Frame {
  std::string disk_path;
  std::string relative;
  std::size_t depth;
  std::vector<Child> children;
  std::size_t next = 0;
};

struct Pending {
  std::string disk_path;
  std::string relative;
  std::size_t depth;
};

}  // namespace

struct Walker::Impl {
  std::string root;
  WalkOptions options;
  std::optional<IgnoreRules> file_rule;
  std::optional<IgnoreRules> global;
  // The last level belongs to the last frame whenever a frame is open, which excluded() relies on.
  std::vector<Level> levels;  // directories above the root (outermost first), then one per frame
  std::vector<Frame> frames;
  std::optional<Pending> pending;
  bool started = false;

  void check_cancel() const {
    if (options.cancel && options.cancel->is_cancelled()) throw Cancelled();
  }

  std::string disk_path(const std::string& relative) const {
    if (relative.empty()) return root;
    if (!root.empty() && root.back() == '/') return root + relative;
    return root + "/" + relative;
  }

  // Loaded on first need and then kept, so a walk that never reaches the global rules never reads
  // the file. A missing file is cached as an empty rule set.
  const IgnoreRules& global_rules() {
    if (!global) {
      auto file = global_excludes_file(options.user_dirs ? *options.user_dirs : UserDirs::from_environment());
      global = file ? load_ignore_file(*file, true) : IgnoreRules{};
    }
    return *global;
  }

  // The ignore files of the directories above the root: ".ignore" always,
  // and the git files of any repository the root lies in.
  void add_parent_levels() {
    // Resolved to an absolute path without links, because the parents are found by walking its
    // components. If that fails, the walk goes on without any parent rules.
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return;
    fs::path canonical(real);
    std::free(real);
    std::vector<std::string> names;
    for (const auto& part : canonical.relative_path()) names.push_back(part.string());
    fs::path dir = canonical.root_path();
    // `dir` is extended only after its level is pushed, so the loop covers the file system root
    // down to the root's parent. The root's own level comes from enter().
    for (std::size_t i = 0; i < names.size(); ++i) {
      Level level;
      level.above_root = true;
      for (std::size_t k = i; k < names.size(); ++k) level.prepend += names[k] + "/";
      struct stat st {};
      bool has_git = ::lstat((dir / ".git").c_str(), &st) == 0;
      // levels.size() is the index this level takes when it is pushed below.
      level.repo = has_git ? static_cast<int>(levels.size()) : (levels.empty() ? -1 : levels.back().repo);
      level.dot_ignore = load_ignore_file(dir / ".ignore", false);
      if (level.repo >= 0) level.git_ignore = load_ignore_file(dir / ".gitignore", false);
      if (has_git) {
        if (auto exclude = repository_exclude_file(dir)) level.git_exclude = load_ignore_file(*exclude, true);
      }
      levels.push_back(std::move(level));
      dir /= names[i];
    }
  }

  std::optional<WalkEntry> start() {
    struct stat st {};
    // stat follows a link, so a root that links to a directory is walked as a directory. A root
    // that is a plain file is yielded alone, since nothing becomes pending.
    if (::stat(root.c_str(), &st) != 0) return std::nullopt;
    WalkEntry entry{fs::path(root), "", type_of_mode(st.st_mode), 0};
    if (entry.is_dir()) {
      add_parent_levels();
      pending = Pending{root, "", 0};
    }
    return entry;
  }

  // Lists a directory and gathers its ignore files. A directory that cannot
  // be opened or listed adds nothing.
  void enter(const Pending& dir) {
    // Below the root, O_NOFOLLOW refuses a directory that was replaced by a link after it was
    // listed. The root may itself be a link, so it is exempt.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.depth > 0 ? O_NOFOLLOW : 0);
    int fd = ::open(dir.disk_path.c_str(), flags);
    if (fd < 0) return;
    // On success the stream owns the descriptor and closedir closes both; only on failure must it
    // be closed by hand. The ignore files are read through `fd`, so that must happen before
    // closedir.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      return;
    }
    Frame frame{dir.disk_path, dir.relative, dir.depth, {}, 0};
    bool has_git = false, has_ignore = false, has_gitignore = false;
    while (auto* e = ::readdir(listing)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        has_git = true;
        continue;
      }
      // Noting these names during the listing spares an open attempt in directories that have no
      // such file.
      has_ignore = has_ignore || name == ".ignore";
      has_gitignore = has_gitignore || name == ".gitignore";
      EntryType type;
      switch (e->d_type) {
        case DT_DIR: type = EntryType::directory; break;
        case DT_REG: type = EntryType::file; break;
        case DT_LNK: type = EntryType::symlink; break;
        // Some file systems do not report a type in the listing, so it is looked up, without
        // following links.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = type_of_mode(st.st_mode);
          break;
        }
        default: type = EntryType::other; break;
      }
      frame.children.push_back(Child{std::string(name), type});
    }
    Level level;
    level.strip = dir.relative.empty() ? 0 : dir.relative.size() + 1;
    level.repo = has_git ? static_cast<int>(levels.size()) : (levels.empty() ? -1 : levels.back().repo);
    if (has_ignore) level.dot_ignore = load_ignore_file_at(fd, ".ignore");
    if (has_gitignore && level.repo >= 0) level.git_ignore = load_ignore_file_at(fd, ".gitignore");
    if (has_git) {
      if (auto exclude = repository_exclude_file(dir.disk_path)) level.git_exclude = load_ignore_file(*exclude, true);
    }
    ::closedir(listing);
    // Both stacks grow only here, after every early return, so a directory that failed to open
    // leaves nothing for next() to pop.
    levels.push_back(std::move(level));
    frames.push_back(std::move(frame));
  }

  static IgnoreMatch match_at(const Level& level, const IgnoreRules& rules, const std::string& relative, bool is_dir) {
    if (level.above_root) return rules.match(level.prepend + relative, is_dir);
    return rules.match(std::string_view(relative).substr(level.strip), is_dir);
  }

  // Whether the ignore files exclude an entry of the innermost directory.
  bool excluded(const std::string& relative, bool is_dir) {
    // The first rule that matches, from the innermost level outwards, decides, and a negated match
    // ends the search as well. Any match here also keeps the git rules from being consulted.
    for (auto i = levels.size(); i-- > 0;) {
      const auto& level = levels[i];
      if (level.dot_ignore.empty()) continue;
      auto m = match_at(level, level.dot_ignore, relative, is_dir);
      if (m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
    }
    int repo = levels.back().repo;
    if (repo < 0) return false;
    // Stops at the repository's top: with repo 2 and five levels it visits 4, 3 and 2, so an outer
    // repository's files have no say.
    for (auto i = levels.size(); i-- > static_cast<std::size_t>(repo);) {
      const auto& level = levels[i];
      if (level.git_ignore.empty()) continue;
      auto m = match_at(level, level.git_ignore, relative, is_dir);
      if (m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
    }
    const auto& top = levels[static_cast<std::size_t>(repo)];
    auto m = match_at(top, top.git_exclude, relative, is_dir);
    if (m == IgnoreMatch::none) m = match_at(top, global_rules(), relative, is_dir);
    return m == IgnoreMatch::ignore;
  }

  std::optional<WalkEntry> next() {
    check_cancel();
    if (!started) {
      started = true;
      return start();
    }
    for (;;) {
      if (pending) {
        // Taken out and cleared before entering, so a directory that cannot be opened is not tried
        // again.
        auto dir = std::move(*pending);
        pending.reset();
        enter(dir);
      }
      if (frames.empty()) return std::nullopt;
      auto& frame = frames.back();
      // The directory is exhausted; dropping its frame and level together resumes the parent at
      // its next child.
      if (frame.next == frame.children.size()) {
        frames.pop_back();
        levels.pop_back();
        continue;
      }
      // Repeated for each child because a long run of excluded ones stays in this loop without
      // returning.
      check_cancel();
      const auto& child = frame.children[frame.next++];
      std::string relative = frame.relative.empty() ? child.name : frame.relative + "/" + child.name;
      bool is_dir = child.type == EntryType::directory;
      if (!is_dir && file_rule) {
        // `ignore` here means that the glob matched, so anything else is left out. Files never
        // reach excluded() while a rule is set.
        if (file_rule->match(relative, false) != IgnoreMatch::ignore) continue;
      } else if (excluded(relative, is_dir)) {
        continue;
      }
      auto path = disk_path(relative);
      // The path is copied here before the return moves it. Opening is left to the following call,
      // so `frame` and `child` stay valid for the rest of this one.
      if (is_dir) pending = Pending{path, relative, frame.depth + 1};
      return WalkEntry{fs::path(std::move(path)), std::move(relative), child.type, frame.depth + 1};
    }
  }
};

Walker::Walker(fs::path root, WalkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->root = root.string();
  // Compiled before `options` is moved from below.
  if (options.file_glob) {
    IgnoreRules rule;
    rule.add_rule(*options.file_glob, GlobSyntax::standard);
    impl_->file_rule = std::move(rule);
  }
  impl_->options = std::move(options);
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type. A
// moved-from walker has no Impl, so next() must not be called on it.
Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

std::optional<WalkEntry> Walker::next() { return impl_->next(); }

}  // namespace tavrin_platform
