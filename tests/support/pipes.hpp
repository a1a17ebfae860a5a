// Pipes for a child process's standard streams, and blocking reads of
// their ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "support/hang_guard.hpp"

namespace tavrin_test {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_write();
    close_read();
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
};

// Reads up to and including the first line feed, or to the end. A process
// that neither writes nor ends within the hang guard fails the test.
inline std::string read_line(int fd) {
  const auto give_up = hang_deadline();
  std::string out;
  char c;
  for (;;) {
    wait_readable(fd, give_up, "a line from a child process (so far: \"" + out + "\")");
    if (::read(fd, &c, 1) != 1) break;
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

// Reads to the end, with the same guard.
inline std::string read_all(int fd) {
  const auto give_up = hang_deadline();
  std::string out;
  char buf[4096];
  for (;;) {
    wait_readable(fd, give_up, "a child process to close its output (" + std::to_string(out.size()) + " bytes read)");
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Fills the pipe whose writing end is `fd` until one more byte would wait
// for a reader; the number of bytes written. The end is left blocking, as
// it was.
inline std::size_t fill_pipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw std::runtime_error("fcntl");
  std::size_t filled = 0;
  const std::string page(4096, 'x');
  // Whole pages first, then single bytes into what a page did not fit.
  for (const std::size_t size : {page.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, page.data(), size);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      throw std::runtime_error("filling a pipe");
    }
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) throw std::runtime_error("fcntl");
  return filled;
}

// Reads `size` bytes, or fewer at the end, with the same guard.
inline std::string read_exactly(int fd, std::size_t size) {
  const auto give_up = hang_deadline();
  std::string out;
  char buf[4096];
  while (out.size() < size) {
    wait_readable(fd, give_up, std::to_string(size) + " bytes from a child process (" + std::to_string(out.size()) +
                                   " read)");
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tavrin_test
