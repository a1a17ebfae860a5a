#include "agent/tools/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/tools/os_error.hpp"
#include "agent/tools/truncate.hpp"

namespace tavrin_agent::tools::file_access {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FileError os_error(int e) { return FileError{FileError::Kind::Os, e, 0, 0}; }

}  // namespace

std::string FileError::message() const {
  switch (kind) {
    case Kind::Os:
      return os_error_text(error_number);
    case Kind::NotRegular:
      return "Not a regular file";
    case Kind::TooLarge:
      return fmt::format("File is too large ({}; the limit is {})", truncate::format_size(size),
                         truncate::format_size(limit));
  }
  return "Not a regular file";
}

Result<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  Fd file;
  // O_NONBLOCK keeps the open itself from waiting (a FIFO without a writer,
  // some devices); it has no effect on reading a regular file.
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return os_error(errno);

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return FileError{FileError::Kind::NotRegular, 0, 0, limit};
  const auto reported = static_cast<std::uint64_t>(st.st_size);
  if (reported > limit) return FileError{FileError::Kind::TooLarge, 0, reported, limit};

  std::string bytes;
  // The size is a hint only: files under /proc report 0, and a file may
  // change while it is read.
  bytes.resize(static_cast<std::size_t>(reported) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > limit) return FileError{FileError::Kind::TooLarge, 0, used, limit};
      bytes.resize(std::min<std::uint64_t>(std::max<std::size_t>(used * 2, 64 * 1024), limit + 1));
    }
    const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return FileError{FileError::Kind::TooLarge, 0, used, limit};
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace tavrin_agent::tools::file_access
