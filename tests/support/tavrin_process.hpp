// The real `tavrin` executable as a child process of a test: its standard
// streams on pipes, the variables that would point it at a relay, a
// marketplace or a provider of the developer's environment cleared, the
// readiness line of `serve` read, and the WebSocket requests and events of
// a served process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/json.hpp"
#include "support/pipes.hpp"
#include "support/ws_client.hpp"

namespace tavrin_test {

struct ProcessOptions {
  std::string program = TAVRIN_BINARY;
  // Applied after the cleared variables, so a test can set any of them.
  tavrin_platform::child_process::EnvChanges env;
  // Written to standard input, which is then closed; none: the null device.
  std::optional<std::string> input;
  // Standard output is a pipe whose reading end is already closed.
  bool stdout_closed = false;
  // Standard output is a pipe already full: the process's first write
  // waits until the test has read the `stdout_filler` bytes ahead of it.
  bool stdout_full = false;
  // Standard error goes to the null device, for a process whose log no
  // one reads (a full pipe would stop it).
  bool discard_stderr = false;
};

class TavrinProcess {
 public:
  explicit TavrinProcess(std::vector<std::string> args, ProcessOptions options = {});
  TavrinProcess(const TavrinProcess&) = delete;
  TavrinProcess& operator=(const TavrinProcess&) = delete;
  // Kills the process when it has not been waited for.
  ~TavrinProcess();

  tavrin_platform::child_process::ExitStatus wait();
  // Reads both streams to their end into the texts below, then waits; the
  // exit code, -1 for a signal.
  int finish();
  // Reads the readiness line of `serve --ready-stdout`; its port, or 0.
  std::uint16_t ready_port();

  Pipe in;
  Pipe out;
  Pipe err;
  std::shared_ptr<tavrin_platform::child_process::Child> child;
  std::string ready;
  // How many bytes fill standard output ahead of the process's own.
  std::size_t stdout_filler = 0;
  std::string stdout_text;
  std::string stderr_text;

 private:
  bool reaped_ = false;
};

// "--home {home} --port {port} serve --ready-stdout" and `more`.
std::vector<std::string> serve_args(const std::filesystem::path& home, const std::string& port,
                                    std::vector<std::string> more = {});

// Reads the log (standard error) up to the first line that holds `text`,
// adding what it read to `log`; false at its end.
bool read_log_until(TavrinProcess& process, const std::string& text, std::string& log);

// Sends one request and reads frames up to its reply; the events read on
// the way are added to `seen`. Throws when the connection ends first.
tavrin_platform::Json request(WsClient& client, const tavrin_platform::Json& id, const std::string& method,
                              const tavrin_platform::Json& params, std::vector<tavrin_platform::Json>& seen);

// The first event in `seen`, or read from the wire (and added to `seen`),
// that `match` accepts. Throws when the connection ends first.
tavrin_platform::Json wait_event(WsClient& client, std::vector<tavrin_platform::Json>& seen,
                                 const std::function<bool(const tavrin_platform::Json&)>& match);

// Whether a JSON list holds an object whose "id" is `id`.
inline bool lists_id(const tavrin_platform::Json& list, const std::string& id) {
  for (const auto& item : list)
    if (item.is_object() && item.value("id", "") == id) return true;
  return false;
}

}  // namespace tavrin_test
