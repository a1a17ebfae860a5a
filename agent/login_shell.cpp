#include "agent/login_shell.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/wait.hpp"

namespace tavrin_agent::login_shell {
namespace {

constexpr std::string_view kLoginShellTarget = "tavrin_agent::login_shell";
constexpr const char* kCommand = "/usr/bin/env -0 > \"$TAVRIN_SHELL_ENV_FILE\"";
constexpr std::array<std::string_view, 8> kDropped = {"_",
                                                      "PWD",
                                                      "SHLVL",
                                                      "OLDPWD",
                                                      "ZSH_TMUX_AUTOSTART",
                                                      "ZSH_TMUX_AUTOSTARTED",
                                                      "DISABLE_AUTO_UPDATE",
                                                      "TAVRIN_SHELL_ENV_FILE"};
constexpr std::array<std::string_view, 5> kHomeDirs = {".local/bin", ".bun/bin", ".cargo/bin",
                                                       ".local/share/mise/shims", ".volta/bin"};
constexpr std::array<std::string_view, 6> kSystemDirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                         "/bin",              "/usr/sbin",      "/sbin"};

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// 32 lower-case hexadecimal digits of a version 4 UUID.
std::string uuid_simple() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> b;
  for (std::size_t i = 0; i < 16; i += 8) {
    auto v = rng();
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> user_db_shell() {
  std::size_t size = 1024;
  while (size <= 1024 * 1024) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* result = nullptr;
    int r = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result);
    if (r == ERANGE) {
      size *= 2;
      continue;
    }
    if (r != 0 || !result || !pw.pw_shell || !*pw.pw_shell) return std::nullopt;
    return std::string(pw.pw_shell);
  }
  return std::nullopt;
}

std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto colon = value.find(':', start);
    out.emplace_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

struct Cell {
  std::mutex mu;
  bool started = false;
  std::shared_ptr<const Environment> value;
  tavrin_platform::detail::WaitQueue waiters;
};

std::shared_ptr<Cell> cell() {
  static auto& c = *new auto(std::make_shared<Cell>());
  return c;
}

}  // namespace

// ---------------------------------------------------------------- file

CaptureFile::CaptureFile(int fd)
    : fd_(fd), path_("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)) {}

std::optional<CaptureFile> CaptureFile::create() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system that cannot make a file without a name: the name goes
    // at once, before any shell could run and the daemon be killed.
    auto path = dir / (".tavrin-shell-env-" + uuid_simple());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && ::unlink(path.c_str()) != 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  if (fd < 0) return std::nullopt;
  return CaptureFile(fd);
}

CaptureFile::~CaptureFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> CaptureFile::read() const {
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------- pieces

std::vector<std::string> dedupe_shells(const std::vector<std::optional<std::string>>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (!c || c->empty() || c->front() != '/') continue;
    if (std::find(out.begin(), out.end(), *c) != out.end()) continue;
    out.push_back(*c);
  }
  return out;
}

std::vector<std::string> shells() {
  auto shell_var = getenv_opt("SHELL");
  if (shell_var && shell_var->empty()) shell_var.reset();
  return dedupe_shells({user_db_shell(), shell_var, std::string("/bin/zsh")});
}

std::optional<Environment> parse(std::string_view bytes) {
  Environment out;
  std::size_t start = 0;
  for (;;) {
    auto nul = bytes.find('\0', start);
    auto record = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    auto eq = record.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      auto name = record.substr(0, eq);
      if (std::find(kDropped.begin(), kDropped.end(), name) == kDropped.end())
        out.emplace_back(std::string(name), std::string(record.substr(eq + 1)));
    }
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Environment child_environment(std::optional<Environment> captured, std::optional<std::string> own_path,
                              std::optional<std::string> own_home) {
  Environment env = captured ? std::move(*captured) : Environment{};
  std::optional<std::string> shell_path;
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (it->first == "PATH") {
      shell_path = std::move(it->second);
      env.erase(it);
      break;
    }
  }
  std::vector<std::string> dirs;
  if (shell_path)
    for (auto& d : split_path(*shell_path)) dirs.push_back(std::move(d));
  if (own_path)
    for (auto& d : split_path(*own_path)) dirs.push_back(std::move(d));
  if (own_home) {
    for (auto sub : kHomeDirs) {
      std::string joined = *own_home;
      if (!joined.empty() && joined.back() != '/') joined.push_back('/');
      if (joined.empty()) joined = std::string(sub);
      else joined.append(sub);
      dirs.push_back(std::move(joined));
    }
  }
  for (auto d : kSystemDirs) dirs.emplace_back(d);

  std::vector<std::string> kept;
  for (auto& d : dirs) {
    if (d.empty() || std::find(kept.begin(), kept.end(), d) != kept.end()) continue;
    kept.push_back(std::move(d));
  }
  std::string joined;
  for (const auto& d : kept) {
    // An entry holding ":" cannot be joined into a search path.
    if (d.find(':') != std::string::npos) return env;
    if (!joined.empty()) joined.push_back(':');
    joined += d;
  }
  env.emplace_back("PATH", std::move(joined));
  return env;
}

namespace {

// Ends a shell that did not answer, gently first: each signal goes to its
// whole process group, and the next one follows only when the shell is
// still there after the grace. Reaps it.
tavrin_platform::Task<void> end_shell(tavrin_platform::child_process::Child& child, Ending ending) {
  for (const auto& [sig, grace] : {std::pair{SIGHUP, ending.hangup_grace}, std::pair{SIGTERM, ending.terminate_grace}}) {
    child.signal_group(sig);
    if (co_await tavrin_platform::with_timeout(grace, child.wait_exit())) {
      child.reap();
      co_return;
    }
  }
  child.signal_group(SIGKILL);
  child.signal(SIGKILL);
  co_await child.wait_exit();
  child.reap();
}

}  // namespace

tavrin_platform::Task<std::optional<Environment>> capture_until(std::string shell, bool interactive,
                                                                tavrin_platform::Task<void> bound, Ending ending) {
  auto file = CaptureFile::create();
  if (!file) co_return std::nullopt;

  tavrin_platform::child_process::SpawnOptions o;
  o.program = shell;
  if (interactive) o.args = {"-i", "-l", "-c", kCommand};
  else o.args = {"-l", "-c", kCommand};
  o.env = {{"TAVRIN_SHELL_ENV_FILE", file->path()},
           {"DISABLE_AUTO_UPDATE", "true"},
           {"ZSH_TMUX_AUTOSTARTED", "true"},
           {"ZSH_TMUX_AUTOSTART", "false"}};
  o.new_session = true;
  // Leading a session of its own, it gets no hang-up when the daemon is
  // killed outright, and a slow profile would run on with no one to end it:
  // the hang-up comes with the daemon's end instead, so that the profile's
  // exit traps still run.
  o.parent_death_signal = SIGHUP;
  auto ex = co_await boost::asio::this_coro::executor;
  std::error_code ec;
  auto child = tavrin_platform::child_process::Child::spawn(ex, o, ec);
  if (!child) co_return std::nullopt;

  std::optional<tavrin_platform::child_process::ExitStatus> status;
  try {
    auto r = co_await tavrin_platform::race(child->wait_exit(), std::move(bound));
    if (r.index() == 0) status = std::get<0>(r);
  } catch (const std::exception& e) {
    // Cancelled by a stopping process, or the exit could not be learnt.
    tavrin_platform::log::debug(kLoginShellTarget, "waiting for the login shell", {{"error", e.what()}});
  }
  if (!status) {
    // Out of time, or given up: the shell is ended either way. A stopping
    // process still waits for that (the graces are well within its stop
    // bound), so the wait is taken out of the cancellation that ended the
    // race, and the cancellation goes on up afterwards.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != boost::asio::cancellation_type::none;
    if (cancelled) co_await boost::asio::this_coro::reset_cancellation_state();
    try {
      co_await end_shell(*child, ending);
    } catch (const std::exception& e) {
      // The handle kills and reaps it when it goes; only the wait failed.
      tavrin_platform::log::debug(kLoginShellTarget, "ending a login shell", {{"error", e.what()}});
    }
    if (cancelled) tavrin_platform::throw_operation_aborted();
    co_return std::nullopt;
  }
  child->reap();
  if (!status->success()) co_return std::nullopt;

  // Named, not a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  auto read_capture = [&file]() { return file->read(); };
  auto bytes = co_await tavrin_platform::spawn_blocking(std::move(read_capture));
  if (!bytes) co_return std::nullopt;
  co_return parse(*bytes);
}

tavrin_platform::Task<std::optional<Environment>> capture_from(std::string shell, bool interactive,
                                                               std::chrono::milliseconds limit, Ending ending) {
  co_return co_await capture_until(std::move(shell), interactive, tavrin_platform::sleep_for(limit), ending);
}

tavrin_platform::Task<Environment> load_from(std::vector<std::string> candidates, std::optional<std::string> own_path,
                                             std::optional<std::string> own_home, Budget budget) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto deadline = started + budget.total;
  for (const auto& shell : candidates) {
    for (bool interactive : {true, false}) {
      // A stopping process starts no further shell.
      const auto cancel = co_await boost::asio::this_coro::cancellation_state;
      if (cancel.cancelled() != boost::asio::cancellation_type::none)
        co_return child_environment(std::nullopt, own_path, own_home);
      auto now = Clock::now();
      if (now >= deadline) goto fallback;
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (remaining.count() <= 0) goto fallback;
      auto limit = interactive ? std::min(budget.interactive, remaining) : remaining;
      if (auto pairs = co_await capture_from(shell, interactive, limit, budget.ending)) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        tavrin_platform::log::info(kLoginShellTarget, "read the login shell's environment",
                                   {{"shell", shell}, {"elapsed_ms", std::to_string(elapsed)}});
        co_return child_environment(std::move(pairs), own_path, own_home);
      }
    }
  }
fallback:
  tavrin_platform::log::warn(kLoginShellTarget, "no login shell printed its environment; commands run with the CLI's own");
  co_return child_environment(std::nullopt, own_path, own_home);
}

tavrin_platform::Task<Environment> load() {
  auto home = getenv_opt("HOME");
  auto path = getenv_opt("PATH");
  co_return co_await load_from(shells(), std::move(path), std::move(home));
}

namespace {
std::shared_ptr<const Environment> own_environment() {
  return std::make_shared<const Environment>(child_environment(std::nullopt, getenv_opt("PATH"), getenv_opt("HOME")));
}

// Sets the list and wakes everyone waiting for it.
void settle(const std::shared_ptr<Cell>& c, std::shared_ptr<const Environment> value) {
  std::vector<tavrin_platform::detail::Wake> wake;
  {
    std::lock_guard g(c->mu);
    c->value = std::move(value);
    wake = c->waiters.take_all();
  }
  tavrin_platform::detail::complete_all(std::move(wake));
}

// Computes the list and wakes everyone waiting for it.
tavrin_platform::Task<void> fill_cell(std::shared_ptr<Cell> c) {
  std::shared_ptr<const Environment> value;
  try {
    // A handler of its own: whoever starts the capture (the serve sequence
    // before it binds) goes on at once instead of starting the shell first;
    // whoever needs the result waits for it.
    const auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    value = std::make_shared<const Environment>(co_await load());
  } catch (const std::exception& e) {
    // Cancelled by a stopping process, or a capture that failed outright.
    tavrin_platform::log::debug(kLoginShellTarget, "the login shell's environment was not read", {{"error", e.what()}});
    value = own_environment();
  }
  settle(c, std::move(value));
}
}  // namespace

tavrin_platform::TaskGroup& capture_tasks() {
  static tavrin_platform::TaskGroup& group = *new tavrin_platform::TaskGroup("login shell");
  return group;
}

tavrin_platform::Task<std::shared_ptr<const Environment>> environment() {
  auto c = cell();
  bool start = false;
  {
    std::lock_guard g(c->mu);
    if (c->value) co_return c->value;
    if (!c->started) {
      c->started = true;
      start = true;
    }
  }
  if (start) {
    // The capture runs in a task of its own, so that a caller that gives up
    // waiting does not abort it for everyone else.
    auto ex = co_await boost::asio::this_coro::executor;
    auto capture = fill_cell(c);
    // Refused once the process is stopping: its own environment will do.
    if (!capture_tasks().spawn(ex, std::move(capture), "capturing the login shell's environment"))
      settle(c, own_environment());
  }
  co_await tavrin_platform::detail::park(c, c->mu, c->waiters, [&] { return c->value != nullptr; });
  std::lock_guard g(c->mu);
  co_return c->value;
}

}  // namespace tavrin_agent::login_shell
