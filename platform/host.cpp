/*
 * Runs external tools under a deadline and works out facts about the machine from system calls,
 * os-release text and host strings. The functions keep no shared state. Running a tool takes two
 * pipes: one tells the parent whether exec worked, and only then is the other read for the tool's
 * output.
 */
#include "platform/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/unicode.hpp"

namespace tavrin_platform::host {

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  int err_pipe[2];  // reports a failed exec to the parent
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  // The pointers in argv refer into these strings, so the store must stay unchanged until exec.
  // Both are built before the fork, since in a multithreaded process the child could find the
  // allocator locked.
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], err_pipe[0], err_pipe[1]}) close(fd);
    return std::nullopt;
  }
  if (pid == 0) {
    // Parent and child both set the group, so it exists whichever runs first and kill(-pid)
    // reaches the tool's descendants in it too.
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 2);
    }
    // The duplicate does not inherit O_CLOEXEC, so descriptor 1 survives exec while both pipes'
    // own descriptors close.
    dup2(out[1], 1);
    execvp(program.c_str(), argv.data());
    const int e = errno;
    (void)!write(err_pipe[1], &e, sizeof e);
    _exit(127);
  }
  setpgid(pid, pid);
  close(out[1]);
  // Unless the parent drops its write end, the read below would never see end of file.
  close(err_pipe[1]);
  int exec_errno = 0;
  // A successful exec closes the child's write end and the read returns 0; a full int means exec
  // failed.
  const bool exec_failed = read(err_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  close(err_pipe[0]);

  std::string output;
  bool timed_out = false;
  if (!exec_failed) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Also keeps a negative timeout, which means wait forever, from reaching poll. Less than a
      // millisecond left truncates to 0 and counts as expired.
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        timed_out = true;
        break;
      }
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(out[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed || timed_out) return std::nullopt;
  return output;
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // A truncated name may lack its terminating zero, so the scan is bounded by the buffer.
  std::size_t n = 0;
  while (n < sizeof buf && buf[n] != 0) ++n;
  return std::string(unicode::trim(unicode::lossy_utf8(std::string_view(buf, n))));
}

std::string machine_architecture() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

std::optional<std::string> os_release_name(const std::string& text) {
  std::istringstream in(text);
  std::string line, pretty, name, version;
  const auto value = [](std::string v) {
    // Strips one matching pair of quotes; the size check keeps a lone quote from counting as both
    // ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(unicode::trim(v));
  };
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "PRETTY_NAME") pretty = value(line.substr(eq + 1));
    if (key == "NAME") name = value(line.substr(eq + 1));
    if (key == "VERSION_ID") version = value(line.substr(eq + 1));
  }
  if (!pretty.empty()) return pretty;
  // NAME=Foo with VERSION_ID=3 gives "Foo 3"; a version without a name gives none.
  if (!name.empty()) return version.empty() ? name : name + " " + version;
  return std::nullopt;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

bool is_ipv4_loopback(std::string_view host) {
  // Four decimal parts of at most three digits, the first 127.
  int parts = 0;
  std::size_t i = 0;
  unsigned first = 0;
  while (i <= host.size()) {
    std::size_t j = i;
    unsigned value = 0;
    // Stopping after three digits bounds value at 999; a fourth digit then fails the dot test.
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) {
      value = value * 10 + static_cast<unsigned>(host[j] - '0');
      ++j;
    }
    // An empty part fails here, so "127..0.1" and "127.0.0.1." are both refused.
    if (j == i || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return is_ipv4_loopback(host);
}

}  // namespace tavrin_platform::host
