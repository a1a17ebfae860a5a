#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime.hpp"

extern char** environ;

namespace tavrin_platform::child_process {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Marks every descriptor above 2 close-on-exec (async-signal-safe).
__attribute__((no_sanitize("address", "undefined"))) void cloexec_above_stderr() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fail(int report_fd) {
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Makes `src` descriptor `target` in the child, inheritable.
__attribute__((no_sanitize("address", "undefined"))) bool place_fd(int src, int target) {
  if (src == target) {
    int flags = ::fcntl(src, F_GETFD);
    return flags >= 0 && ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  while (::dup2(src, target) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// What the child needs from the parent, all prepared before it starts: it
// runs on the parent's memory until it execs, so it only reads this.
struct ChildSetup {
  const SpawnOptions& o;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // none: stay in the parent's
  bool search_path;
  const int* fds;   // become 0, 1 and 2
  int report_fd;    // gets errno when the set-up or the exec fails
  pid_t daemon_pid;
};

// The child between its start and its exec. It shares the parent's memory
// (the parent thread is suspended meanwhile), so it writes none of it: only
// async-signal-safe calls, no allocation, nothing instrumented on a stack
// the sanitizers do not know.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  const ChildSetup& s = *static_cast<const ChildSetup*>(arg);
  const SpawnOptions& o = s.o;
  // Default dispositions first, while every signal is still blocked, so
  // that no handler of the daemon runs here; then a clean mask, so that
  // `yes | head` and friends behave although the daemon ignores SIGPIPE.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
#ifdef __linux__
  if (o.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, o.parent_death_signal) != 0) child_fail(s.report_fd);
    // The daemon may have been killed before the request was made.
    if (::getppid() != s.daemon_pid) ::_exit(127);
  }
#endif
  if (o.new_session && ::setsid() < 0) child_fail(s.report_fd);
  if (o.new_process_group && !o.new_session && ::setpgid(0, 0) < 0) child_fail(s.report_fd);
  // Copy the sources above 2 first so that dup2 cannot clobber one.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = ::fcntl(s.fds[i], F_DUPFD_CLOEXEC, 3);
    if (src[i] < 0) child_fail(s.report_fd);
  }
  for (int i = 0; i < 3; ++i) {
    if (!place_fd(src[i], i)) child_fail(s.report_fd);
  }
  if (o.controlling_tty && ::ioctl(0, TIOCSCTTY, 0) < 0) child_fail(s.report_fd);
  if (o.ignore_sighup) {
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ign, nullptr);
  }
  if (s.cwd && ::chdir(s.cwd) < 0) child_fail(s.report_fd);
  cloexec_above_stderr();
  if (s.search_path)
    ::execvpe(s.argv[0], s.argv, s.envp);
  else
    ::execve(s.argv[0], s.argv, s.envp);
  child_fail(s.report_fd);
}

// Starts the child without copying the parent: it runs on the parent's
// memory and a stack of its own, and the calling thread waits only until it
// has exec'd or failed. A fork would copy the page tables of the whole
// daemon and make every thread's next writes fault, for a child that execs
// at once. The child's pid, or -1 with errno.
pid_t start_child(ChildSetup& setup) {
  // The set-up uses little: the exec's path search and the sanitizers'
  // wrappers of the calls above. Reserved lazily, so only what is touched
  // costs memory.
  constexpr std::size_t kStack = 256 * 1024;
  const long page = ::sysconf(_SC_PAGESIZE);
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                       -1, 0);
  if (stack == MAP_FAILED) return -1;
  // A guard page at the low end: an overflow faults instead of writing
  // over whatever lies below.
  ::mprotect(stack, static_cast<std::size_t>(page), PROT_NONE);
  // No handler of the daemon may run in the child before its dispositions
  // are reset; the child clears the mask it inherits.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}

}  // namespace

std::vector<std::string> build_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    auto it = env.begin();
    for (; it != env.end(); ++it) {
      if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=') break;
    }
    if (value) {
      std::string entry = name + "=" + *value;
      if (it != env.end())
        *it = std::move(entry);
      else
        env.push_back(std::move(entry));
    } else if (it != env.end()) {
      env.erase(it);
    }
  }
  return env;
}

struct Child::Impl {
  boost::asio::posix::stream_descriptor pidfd;
  explicit Impl(const tavrin_platform::Executor& ex) : pidfd(ex) {}
};

Child::Child(pid_t pid, std::unique_ptr<Impl> impl) : pid_(pid), impl_(std::move(impl)) {}

std::shared_ptr<Child> Child::spawn(const tavrin_platform::Executor& ex, const SpawnOptions& o, std::error_code& ec) {
  ec.clear();
  // Everything the child needs is prepared here: before its exec it may
  // make only async-signal-safe calls.
  std::vector<std::string> argv_store;
  argv_store.push_back(o.program);
  for (const auto& a : o.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = build_environment(o.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = o.cwd ? o.cwd->string() : std::string();
  const bool search_path = o.program.find('/') == std::string::npos;

  int null_fd = -1;
  if (o.stdin_fd < 0 || o.stdout_fd < 0 || o.stderr_fd < 0) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      ec = std::error_code(errno, std::system_category());
      return nullptr;
    }
  }
  int fds[3] = {o.stdin_fd < 0 ? null_fd : o.stdin_fd, o.stdout_fd < 0 ? null_fd : o.stdout_fd,
                o.stderr_fd < 0 ? null_fd : o.stderr_fd};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ec = std::error_code(errno, std::system_category());
    if (null_fd >= 0) ::close(null_fd);
    return nullptr;
  }

  ChildSetup setup{o, argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(), search_path, fds, report[1],
                   ::getpid()};
  const pid_t pid = start_child(setup);
  if (pid < 0) {
    ec = std::error_code(errno, std::system_category());
    ::close(report[0]);
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    return nullptr;
  }

  // The parent.
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ec = std::error_code(child_err, std::system_category());
    return nullptr;
  }

  auto impl = std::make_unique<Impl>(ex);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ec = std::error_code(errno, std::system_category());
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  boost::system::error_code bec;
  impl->pidfd.assign(pidfd, bec);
  if (bec) {
    ::close(pidfd);
    ec = std::error_code(bec.value(), std::system_category());
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  return std::shared_ptr<Child>(new Child(pid, std::move(impl)));
}

Child::~Child() {
  bool reaped;
  {
    std::lock_guard g(mu_);
    reaped = reaped_;
  }
  boost::system::error_code ignored;
  impl_->pidfd.close(ignored);
  if (reaped) return;
  // Dropped before it was reaped: kill it and reap it off this thread, so
  // it never stays a zombie.
  ::kill(pid_, SIGKILL);
  boost::asio::post(tavrin_platform::blocking_pool(), [pid = pid_] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

tavrin_platform::Task<ExitStatus> Child::wait_exit() {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category());
    }
    if (info.si_pid == pid_) {
      ExitStatus st;
      if (info.si_code == CLD_EXITED)
        st.code = info.si_status;
      else
        st.signal = info.si_status;
      co_return st;
    }
    co_await impl_->pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  }
}

void Child::signal_group(int sig) {
  std::lock_guard g(mu_);
  if (!reaped_ && pid_ > 0) ::kill(-pid_, sig);
}

void Child::signal(int sig) {
  std::lock_guard g(mu_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

void Child::reap() {
  std::lock_guard g(mu_);
  if (reaped_) return;
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tavrin_platform::child_process
