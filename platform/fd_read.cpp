#include "platform/fd_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin_platform {

namespace {

// What a descriptor whose size says nothing (a pipe, an empty file that
// grows) is first read with.
constexpr std::size_t kUnknownRoom = 4096;

void grow(std::string& out, std::size_t size, bool wipe) {
  if (!wipe || size <= out.capacity()) {
    out.resize(size);
    return;
  }
  // A string grown in place would free its old room with the bytes still
  // in it: the bytes move by hand and the old room is cleared first.
  std::string bigger(size, '\0');
  std::memcpy(bigger.data(), out.data(), out.size());
  ::explicit_bzero(out.data(), out.size());
  out.swap(bigger);
}

// The room for what is left of `fd`: the bytes left of a regular file and
// one more, so the read that fills them also meets the end.
std::size_t room_left(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return kUnknownRoom;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return kUnknownRoom;
  return at < st.st_size ? static_cast<std::size_t>(st.st_size - at) + 1 : 1;
}

}  // namespace

int read_to_end_at(int fd, std::string& out, std::size_t at, std::size_t room, bool wipe) {
  const std::size_t first = at + std::max<std::size_t>(room, 1);
  if (out.size() < first) grow(out, first, wipe);
  std::size_t got = at;
  int err = 0;
  for (;;) {
    // A file that grew since it was measured reads on into a larger room.
    if (got == out.size()) grow(out, std::max(out.size() * 2, out.size() + kUnknownRoom), wipe);
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return err;
}

int read_to_end(int fd, std::string& out, bool wipe) { return read_to_end_at(fd, out, out.size(), room_left(fd), wipe); }

int read_over(int fd, std::string& out, bool wipe) { return read_to_end_at(fd, out, 0, room_left(fd), wipe); }

}  // namespace tavrin_platform
