// Opening what lies beneath a folder without following a link on the way.
// Any process of the user, or an archive unpacked without a question, can
// put a link where a folder of the program's own data was; a write through
// it would land wherever the link points. Every write of that data opens
// its folder here: a link on any component is an error that names it,
// never a way out, and a mode is only ever set through a descriptor opened
// this way. Where the kernel has openat2, one call resolves a path with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where it has not (or a sandbox
// refuses the call) each component is opened in turn with O_NOFOLLOW.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace tavrin_platform::beneath {

// An owned descriptor, closed with it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An open folder: the names in it are opened, made, renamed and removed
// through its descriptor, so no change of the path above it can send them
// elsewhere. `path` names it in messages.
class Dir {
 public:
  // The folder at `path` (the links of `path` itself are the choice of
  // whoever named it, and are followed). With `create`, it and its missing
  // parents are made first, each owner-only (0700) as it is made.
  static Result<Dir> open_root(const std::filesystem::path& path, bool create);

  // The folder `rel` beneath this one ("" or "." is a second descriptor of
  // this one). `rel` is relative, and none of its components is a link,
  // "." or ".."; with `create`, missing folders are made owner-only as
  // they are made. A link on the way fails with "{path} is a symbolic
  // link; move it away or replace it with the folder itself".
  Result<Dir> open_dir(const std::filesystem::path& rel, bool create) const;

  // The entry `name` of this folder (one component, never a link: a link
  // fails with ELOOP), opened with `flags` and, for a new file, `mode`;
  // O_CLOEXEC and O_NOFOLLOW are added. -1 with errno on failure.
  int open_at(std::string_view name, int flags, mode_t mode = 0600) const;

  // Sets this folder's permission bits through its descriptor.
  Result<void> set_mode(mode_t mode) const;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  Dir(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

// The message for a link found at `path`.
std::string link_message(const std::filesystem::path& path);

// Whether paths are resolved by openat2 (checked once, at first use).
bool uses_openat2();
// For tests: resolve component by component even where openat2 works
// (false: the choice made at first use again).
void force_component_walk(bool on);

}  // namespace tavrin_platform::beneath
