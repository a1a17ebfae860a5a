// The environment of the user's login shell, captured once per process and
// applied on top of the daemon's own environment for every child that runs
// on an agent's behalf (shell commands, MCP servers). When no shell prints
// its environment in time, the daemon's own is used; in both cases the
// search path is completed with well-known tool directories.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/task.hpp"

namespace tavrin_platform {
class TaskGroup;
}

namespace tavrin_agent::login_shell {

// (name, value) pairs of raw operating-system bytes, in order; "PATH" last.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The list, computed by the first caller (others wait for it) and shared
// for the life of the process. Never fails.
tavrin_platform::Task<std::shared_ptr<const Environment>> environment();

// The capture behind `environment`, shared by every caller, belongs to the
// process: a stopping process stops this group, which kills a shell still
// starting and leaves the daemon's own environment to anyone waiting.
tavrin_platform::TaskGroup& capture_tasks();

// How a shell that did not answer in time, or whose capture the stopping
// process gives up, is ended: a hang-up first, which a shell answers by
// running its exit traps (so a profile caught holding a lock file lets it
// go), then a terminate after `hangup_grace`, then a kill after
// `terminate_grace`, each sent to its whole process group.
struct Ending {
  std::chrono::milliseconds hangup_grace{1000};
  std::chrono::milliseconds terminate_grace{1000};
};

// The time budget of a capture.
struct Budget {
  std::chrono::milliseconds total{5000};
  std::chrono::milliseconds interactive{3000};
  Ending ending{};
};

// Computes the list from the standard candidate shells and the daemon's
// own PATH and HOME.
tavrin_platform::Task<Environment> load();

// The same with explicit candidates, PATH, HOME and budget.
tavrin_platform::Task<Environment> load_from(std::vector<std::string> shells, std::optional<std::string> own_path,
                                             std::optional<std::string> own_home, Budget budget = {});

// The candidate shells: the user database's login shell, $SHELL, /bin/zsh,
// absolute paths only, each once.
std::vector<std::string> shells();

// Keeps absolute paths that are not repeats, in order.
std::vector<std::string> dedupe_shells(const std::vector<std::optional<std::string>>& candidates);

// One attempt; none when it fails. A cancelled attempt ends its shell
// (as `ending` says) before it throws as a cancelled wait does.
tavrin_platform::Task<std::optional<Environment>> capture_from(std::string shell, bool interactive,
                                                               std::chrono::milliseconds limit, Ending ending = {});

// The same attempt with the end of its time given as a task: the shell is
// ended when `bound` completes before the shell exits.
tavrin_platform::Task<std::optional<Environment>> capture_until(std::string shell, bool interactive,
                                                                tavrin_platform::Task<void> bound, Ending ending = {});

// The capture file's NUL-separated records as pairs; none when none survive.
std::optional<Environment> parse(std::string_view bytes);

// The final list: the captured pairs (minus PATH) then one completed PATH.
Environment child_environment(std::optional<Environment> captured, std::optional<std::string> own_path,
                              std::optional<std::string> own_home);

// A private capture file that has no name in any folder: made unnamed in
// the temporary directory (or named and unlinked at once where the file
// system cannot make it unnamed) and held open by the daemon. The shell, a
// process of the same user, writes it through the daemon's descriptor in
// /proc, so nothing is left behind however the attempt or the daemon ends,
// and no descriptor of it passes to what the profile starts.
class CaptureFile {
 public:
  static std::optional<CaptureFile> create();
  CaptureFile(CaptureFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  CaptureFile& operator=(CaptureFile&&) = delete;
  CaptureFile(const CaptureFile&) = delete;
  ~CaptureFile();
  // What the shell writes to: the daemon's descriptor of the file.
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Everything written so far; none on a read error. Blocks.
  std::optional<std::string> read() const;

 private:
  explicit CaptureFile(int fd);
  int fd_;
  std::string path_;
};

}  // namespace tavrin_agent::login_shell
