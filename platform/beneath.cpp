#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#endif

namespace tavrin_platform::beneath {

namespace fs = std::filesystem;

namespace {

enum : int { kUnknown = 0, kAvailable = 1, kMissing = 2 };
std::atomic<int> g_openat2{kUnknown};
std::atomic<bool> g_force_walk{false};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Error system_error(std::string_view what, const fs::path& path, int err) {
  return Error{"Could not " + std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

// The components of `rel`, or none when one of them could lead out of the
// folder ("..", an absolute path) or means nothing ("." inside a path).
std::optional<std::vector<std::string>> components(const fs::path& rel) {
  std::vector<std::string> out;
  if (rel.empty() || rel == ".") return out;
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing "/"
    if (name == "." || name == "..") return std::nullopt;
    out.push_back(name);
  }
  return out;
}

// openat2 beneath `dirfd` with no link followed: the descriptor, or -1
// with errno; ENOSYS when the call cannot be used here.
int open_resolved(int dirfd, const fs::path& rel, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
  if (!uses_openat2()) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  // A sandbox may refuse the call itself; the walk does the same work.
  if (fd < 0 && errno == EPERM) errno = ENOSYS;
  return fd;
#else
  (void)dirfd;
  (void)rel;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

int open_component(int dirfd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), kDirFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Why `name` in `dirfd` (shown as `shown`) did not open as a folder.
Error refusal(int dirfd, const std::string& name, const fs::path& shown, std::string_view what, int err) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error{link_message(shown)};
    if (!S_ISDIR(st.st_mode)) return Error{shown.string() + " is not a folder"};
  }
  return system_error(what, shown, err);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string link_message(const fs::path& path) {
  return path.string() + " is a symbolic link; move it away or replace it with the folder itself";
}

bool uses_openat2() {
  if (g_force_walk.load()) return false;
#if defined(__linux__) && defined(SYS_openat2)
  int state = g_openat2.load();
  if (state == kUnknown) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how));
    if (fd >= 0) ::close(fd);
    // Without the call (or with a sandbox that refuses it, or an older
    // form of its arguments) the walk stands in; any other answer means
    // the kernel has it.
    const bool missing = fd < 0 && (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG);
    state = missing ? kMissing : kAvailable;
    g_openat2.store(state);
  }
  return state == kAvailable;
#else
  return false;
#endif
}

void force_component_walk(bool on) { g_force_walk.store(on); }

Result<Dir> Dir::open_root(const fs::path& path, bool create) {
  if (create) {
    // The missing levels, nearest the top first; each is made owner-only
    // and its mode set through the descriptor of what was made.
    std::vector<fs::path> missing;
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0) break;
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return system_error("create the directory", *it, errno);
      }
      Fd made(::open(it->c_str(), kDirFlags | O_NOFOLLOW));
      // The umask may have taken bits away; owner access is what is meant.
      if (!made || ::fchmod(made.get(), 0700) != 0) return system_error("set the permissions of", *it, errno);
    }
  }
  int fd;
  do {
    fd = ::open(path.c_str(), kDirFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOTDIR) return Error{path.string() + " is not a folder"};
    return system_error("open", path, errno);
  }
  return Dir(Fd(fd), path);
}

Result<Dir> Dir::open_dir(const fs::path& rel, bool create) const {
  const auto parts = components(rel);
  if (!parts) return Error{(path_ / rel).string() + " is not a folder inside " + path_.string()};
  if (parts->empty()) {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return system_error("open", path_, errno);
    return Dir(Fd(fd), path_);
  }
  fs::path whole;
  for (const auto& part : *parts) whole /= part;

  // One call when the kernel has it; a component missing (to be made), a
  // link or a file on the way are found by the walk below, which names it.
  const int fd = open_resolved(fd_.get(), whole, kDirFlags);
  if (fd >= 0) return Dir(Fd(fd), path_ / whole);
  if (errno != ENOSYS && errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != EXDEV) {
    return system_error("open", path_ / whole, errno);
  }

  Fd held;
  int at = fd_.get();
  fs::path shown = path_;
  for (const auto& part : *parts) {
    shown /= part;
    int next = open_component(at, part);
    bool made = false;
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(at, part.c_str(), 0700) != 0 && errno != EEXIST) {
        return system_error("create the directory", shown, errno);
      }
      made = true;
      next = open_component(at, part);
    }
    if (next < 0) return refusal(at, part, shown, made ? "create the directory" : "open", errno);
    held = Fd(next);
    at = next;
    // The umask may have taken bits away; owner access is what is meant.
    if (made && ::fchmod(at, 0700) != 0) return system_error("set the permissions of", shown, errno);
  }
  return Dir(std::move(held), std::move(shown));
}

int Dir::open_at(std::string_view name, int flags, mode_t mode) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(fd_.get(), n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<void> Dir::set_mode(mode_t mode) const {
  if (::fchmod(fd_.get(), mode) != 0) return system_error("set the permissions of", path_, errno);
  return {};
}

}  // namespace tavrin_platform::beneath
