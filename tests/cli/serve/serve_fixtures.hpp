// The real executable on a temporary home: a serving process started with
// its readiness line on a pipe, and the request and event reading of a
// WebSocket client talking to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/child_process.hpp"
#include "platform/json.hpp"
#include "support/async.hpp"
#include "support/pipes.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace tavrin_test::serving {

using tavrin_agent::child_process::Child;
using tavrin_agent::child_process::EnvChanges;
using tavrin_agent::child_process::ExitStatus;
using tavrin_agent::child_process::SpawnOptions;
using tavrin_platform::Json;

class Process {
 public:
  explicit Process(const std::string& program, std::vector<std::string> args, EnvChanges env = {},
                   bool stdout_closed = false) {
    if (stdout_closed) {
      ::close(out.read);
      out.read = -1;
    }
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env = std::move(env);
    options.env.push_back({"TAVRIN_RELAY_URL", std::nullopt});
    options.env.push_back({"TAVRIN_DEV", std::nullopt});
    options.env.push_back({"TAVRIN_DEFAULT_RELAY_URL", std::nullopt});
    options.stdout_fd = out.write;
    options.stderr_fd = err.write;
    std::error_code ec;
    child = Child::spawn(tavrin_test::runtime().executor(), options, ec);
    if (!child) throw std::runtime_error("cannot start " + program + ": " + ec.message());
    out.close_write();
    err.close_write();
  }
  ~Process() {
    if (!reaped) {
      child->signal(SIGKILL);
      wait();
    }
  }
  ExitStatus wait() {
    auto status = tavrin_test::run_boxed(child->wait_exit());
    child->reap();
    reaped = true;
    return status;
  }
  // Reads the readiness line and returns the port in it.
  std::uint16_t ready_port() {
    ready = read_line(out.read);
    std::smatch m;
    if (!std::regex_match(ready, m, std::regex(R"(\{"event":"ready","port":(\d+)\}\n)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }

  Pipe out;
  Pipe err;
  std::shared_ptr<Child> child;
  std::string ready;
  bool reaped = false;
};

inline std::vector<std::string> serve_args(const tavrin_test::TempHome& home, const std::string& port,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--home", home.path().string(), "--port", port, "serve", "--ready-stdout"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Sends one request and reads frames up to its reply; the events read on
// the way are kept in `seen`.
inline Json request(WsClient& client, int id, const std::string& method, const Json& params, std::vector<Json>& seen) {
  Json req = {{"id", id}, {"method", method}};
  if (!params.is_null()) req["params"] = params;
  client.send_text(req.dump());
  for (;;) {
    auto text = client.read_text();
    if (!text) throw std::runtime_error("the connection ended before the reply to " + method);
    Json frame = tavrin_platform::parse_json(*text);
    if (!frame.contains("event")) return frame;
    seen.push_back(std::move(frame));
  }
}

// Reads events until one in `seen` or on the wire satisfies `match`.
template <class Match>
Json wait_event(WsClient& client, std::vector<Json>& seen, Match match) {
  for (const auto& e : seen)
    if (match(e)) return e;
  for (;;) {
    auto text = client.read_text();
    if (!text) throw std::runtime_error("the connection ended before the event");
    Json frame = tavrin_platform::parse_json(*text);
    seen.push_back(frame);
    if (match(frame)) return frame;
  }
}

inline bool lists_id(const Json& list, const std::string& id) {
  for (const auto& item : list)
    if (item.value("id", "") == id) return true;
  return false;
}

}  // namespace tavrin_test::serving
