/*
 * Answers questions about processes from snapshots of /proc. The tree walk takes parent links from
 * the stat files, while matching by command uses the cmdline files; both go through one reader
 * that gives empty text for a process that has vanished. Processes may start or end during a scan,
 * so a result describes the moment it was read, and the waiting function simply scans again.
 */
#include "support/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace tavrin_test {

namespace {

// Read with plain reads: a process that ends meanwhile fails the read with
// ESRCH, which a file stream would throw.
std::string proc_text(pid_t pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_text(static_cast<pid_t>(std::stoi(name)), "stat");
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const auto close = text.rfind(')');
    // Empty text, from a process that ended since the directory was listed, has no parenthesis and
    // is skipped.
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7" the last parenthesis is the one after b, which leaves " S 7": state S,
    // parent 7.
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> out;
  // Walks down from the root, which is not itself part of the result; a parent is listed before
  // its children.
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      next.push_back(c);
    }
  }
  return out;
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = proc_text(pid, "stat");
  const auto close = stat.rfind(')');
  // The state stands two characters past the parenthesis: in "42 (sh) Z 1" that is index 6, so
  // index 8 holds Z. No parenthesis means the entry vanished after the kill check.
  return close == std::string::npos || (close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X'));
}

std::string command_line(pid_t pid) {
  std::string text = proc_text(pid, "cmdline");
  // Each argument ends in a NUL, the last one too, so "node\0a.js\0" becomes "node a.js " with a
  // trailing space.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<pid_t> await_descendant(pid_t root, const std::string& command) {
  const auto runs = [&](const std::vector<pid_t>& pids) {
    return std::any_of(pids.begin(), pids.end(), [&](pid_t p) { return command_line(p).starts_with(command); });
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<pid_t> pids = descendants(root);
  while (!runs(pids) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pids = descendants(root);
  }
  // A timeout does not throw, so the caller has to check whether the command is among these.
  return pids;
}

std::vector<pid_t> running(const std::string& command) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    // gone() is asked last, to drop a process that ended after its command line was read.
    if (command_line(pid).starts_with(command) && !gone(pid)) out.push_back(pid);
  }
  return out;
}

}  // namespace tavrin_test
