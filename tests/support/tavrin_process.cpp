/*
 * Starts the executable under test with its standard streams on pipes, and talks to a served
 * process through its readiness line, its log and a WebSocket client. The constructor prepares the
 * pipes before the spawn and closes the child's ends in the parent after it. A process can be
 * waited for directly or through finish, which collects its output first; one left unwaited is
 * dealt with by the destructor. The WebSocket helpers work on the caller's list of seen events, so
 * an event that arrives while a reply is awaited can still be found later.
 */
#include "support/tavrin_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "support/hang_guard.hpp"
#include "support/spawned.hpp"

namespace tavrin_test {

using tavrin_platform::child_process::Child;
using tavrin_platform::child_process::ExitStatus;
using tavrin_platform::child_process::SpawnOptions;
using tavrin_platform::Json;

TavrinProcess::TavrinProcess(std::vector<std::string> args, ProcessOptions options) {
  SpawnOptions spawn;
  spawn.program = options.program;
  spawn.args = std::move(args);
  for (const char* name : {"TAVRIN_RELAY_URL", "TAVRIN_DEV", "TAVRIN_DEFAULT_RELAY_URL", "TAVRIN_HOME", "TAVRIN_PORT",
                           "TAVRIN_ALLOWED_ORIGINS", "TAVRIN_MARKETPLACE_URL", "TAVRIN_ANTHROPIC_BASE_URL"}) {
    spawn.env.push_back({name, std::nullopt});
  }
  for (auto& change : options.env) spawn.env.push_back(std::move(change));
  if (options.input) {
    const auto& text = *options.input;
    // Nothing reads the pipe yet, so the text must fit in its buffer.
    if (::write(in.write, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("writing the standard input");
    spawn.stdin_fd = in.read;
  }
  in.close_write();
  // Done before the spawn, so that the child's very first write already meets the closed or the
  // full pipe.
  if (options.stdout_closed) out.close_read();
  if (options.stdout_full) stdout_filler = fill_pipe(out.write);
  spawn.stdout_fd = out.write;
  spawn.stderr_fd = options.discard_stderr ? -1 : err.write;
  std::error_code ec;
  child = Child::spawn(runtime().executor(), spawn, ec);
  if (!child) throw std::runtime_error("cannot start " + options.program + ": " + ec.message());
  in.close_read();
  // A writing end still open in the parent would keep reads of the child's output from ever
  // reaching their end.
  out.close_write();
  err.close_write();
}

TavrinProcess::~TavrinProcess() {
  if (reaped_) return;
  // SIGKILL cannot be caught or ignored, so the wait after it does not depend on how the process
  // behaves.
  child->signal(SIGKILL);
  wait();
}

ExitStatus TavrinProcess::wait() {
  auto status = run_boxed(child->wait_exit());
  child->reap();
  reaped_ = true;
  return status;
}

int TavrinProcess::finish() {
  // Reading comes before waiting, because a child blocked on a full pipe would not exit.
  stdout_text += read_all(out.read);
  stderr_text += read_all(err.read);
  const auto status = wait();
  return status.code ? *status.code : -1;
}

std::uint16_t TavrinProcess::ready_port() {
  ready = read_line(out.read);
  std::smatch m;
  // The whole line must match, its newline included, so a line cut short gives 0.
  if (!std::regex_match(ready, m, std::regex(R"(\{"event":"ready","port":(\d+)\}\n)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

bool read_log_until(TavrinProcess& process, const std::string& text, std::string& log) {
  for (;;) {
    const std::string line = read_line(process.err.read);
    if (line.empty()) return false;
    log += line;
    if (line.find(text) != std::string::npos) return true;
  }
}

std::vector<std::string> serve_args(const std::filesystem::path& home, const std::string& port,
                                    std::vector<std::string> more) {
  std::vector<std::string> args = {"--home", home.string(), "--port", port, "serve", "--ready-stdout"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Json request(WsClient& client, const Json& id, const std::string& method, const Json& params,
             std::vector<Json>& seen) {
  Json req = {{"id", id}, {"method", method}};
  if (!params.is_null()) req["params"] = params;
  client.send_text(req.dump());
  // One guard for the whole wait: events that keep coming do not extend it.
  const auto give_up = hang_deadline();
  for (;;) {
    auto text = client.read_text(give_up);
    if (!text) throw std::runtime_error("the connection ended before the reply to " + method);
    Json frame = tavrin_platform::parse_json(*text);
    // Any frame without "event" is taken as the reply and its id is not compared, so only one
    // request should be under way on a client at a time.
    if (!frame.contains("event")) return frame;
    seen.push_back(std::move(frame));
  }
}

Json wait_event(WsClient& client, std::vector<Json>& seen, const std::function<bool(const Json&)>& match) {
  // Matched events stay in the list, so a later call with the same condition finds the same event
  // again.
  for (const auto& e : seen)
    if (match(e)) return e;
  const auto give_up = hang_deadline();
  const std::size_t before = seen.size();
  for (;;) {
    // Checked on every turn, so a steady flow of events that do not match cannot keep the wait
    // going.
    if (std::chrono::steady_clock::now() >= give_up) {
      hung("the event a test waits for (" + std::to_string(seen.size() - before) +
           " others came, the last: " + (seen.size() > before ? seen.back().dump() : std::string("none")) + ")");
    }
    auto text = client.read_text(give_up);
    if (!text) throw std::runtime_error("the connection ended before the event");
    Json frame = tavrin_platform::parse_json(*text);
    seen.push_back(frame);
    if (match(frame)) return frame;
  }
}

}  // namespace tavrin_test
