#include "platform/fd_read.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin_platform {

int read_to_end(int fd, std::string& out, bool wipe) {
  char buf[65536];
  int err = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  if (wipe) ::explicit_bzero(buf, sizeof buf);
  return err;
}

}  // namespace tavrin_platform
