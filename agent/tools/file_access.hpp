// Reading a whole file for a tool without ever blocking on it: the path is
// opened without waiting (a FIFO with no writer, a terminal), and anything
// that is not a regular file, or is larger than a limit, is refused before a
// byte is read. So /dev/zero, a pipe or a multi-gigabyte file can neither
// hang a blocking thread nor exhaust memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace tavrin_agent::tools::file_access {

using tavrin_platform::Result;

// The largest file the tools load into memory.
inline constexpr std::uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

struct FileError {
  enum class Kind {
    Os,          // a system call failed; `error_number` holds errno
    NotRegular,  // a device, FIFO or socket (a directory is Os EISDIR)
    TooLarge,    // more than the limit; `size` holds the size seen
  };
  Kind kind = Kind::Os;
  int error_number = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = kMaxFileBytes;

  // The text for a tool message, without a final period:
  // "No such file or directory (os error 2)", "Not a regular file",
  // "File is too large (300.0MB; the limit is 256.0MB)".
  std::string message() const;
  bool operator==(const FileError&) const = default;
};

// The whole content of the regular file at `path` (links followed). A
// directory fails as EISDIR, like reading it would; other non-regular files
// as NotRegular; a file with more than `limit` bytes (also one that grows
// past it while being read) as TooLarge. Blocking: call it on a blocking
// thread.
Result<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                 std::uint64_t limit = kMaxFileBytes);

}  // namespace tavrin_agent::tools::file_access
