/*
 * Hands a web address to the desktop's opener and turns the outcome into a Result. open_url
 * rejects other schemes first, then runs spawn_opener through spawn_blocking, because that
 * function sleeps and polls while its child runs. A child that outlasts the wait is left to a
 * detached thread.
 */
#include "platform/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace tavrin_platform::browser {

using tavrin_platform::Error;
using tavrin_platform::Result;

namespace {

constexpr auto kExitWait = std::chrono::seconds(3);

Error failure(const std::string& why) { return Error{"Cannot open the browser: " + why}; }

Result<void> spawn_opener(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and need not set errno, so rc is what strerror
  // gets.
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failure(std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return failure("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
      return failure("xdg-open was stopped by a signal");
    }
    // A failure other than an interruption, such as ECHILD when the child was already reaped
    // elsewhere, leaves no status to judge, so it counts as opened.
    if (done < 0 && errno != EINTR) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Some openers stay with the browser they started; reap it whenever it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

bool is_openable(std::string_view url) {
  const std::string scheme = tavrin_platform::text::ascii_lower(url.substr(0, url.find(':') + 1));
  return (scheme == "http:" || scheme == "https:") && url.substr(scheme.size()).starts_with("//");
}

tavrin_platform::Task<Result<void>> open_url(std::string url) {
  if (!is_openable(url)) co_return failure("only http and https addresses are opened");
  auto job = [url = std::move(url)] { return spawn_opener(url); };
  co_return co_await tavrin_platform::spawn_blocking(job);
}

}  // namespace tavrin_platform::browser
