// The fake relay in a child process (bench_relay_server), for benchmarks
// that measure their own process's memory: what the relay receives and
// keeps then counts as the child's. The same calls as the in-process relay
// that a RelayDevice makes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/runtime.hpp"
#include "relay_device.hpp"
#include "support/pipes.hpp"

namespace tavrin_bench {

class ChildRelay {
 public:
  explicit ChildRelay(tavrin_platform::Runtime& rt = runtime()) : rt_(rt) {
    tavrin_platform::child_process::SpawnOptions spawn;
    spawn.program = TAVRIN_RELAY_SERVER_BINARY;
    spawn.stdin_fd = in_.read;
    spawn.stdout_fd = out_.write;
    std::error_code ec;
    child_ = tavrin_platform::child_process::Child::spawn(rt_.executor(), spawn, ec);
    if (!child_) throw std::runtime_error("cannot start the relay: " + ec.message());
    in_.close_read();
    out_.close_write();
    url_ = answer();
    if (url_.empty()) throw std::runtime_error("the relay gave no address");
  }
  // The end of its input ends the relay.
  ~ChildRelay() {
    in_.close_write();
    rt_.block_on(child_->wait_exit());
    child_->reap();
  }
  ChildRelay(const ChildRelay&) = delete;
  ChildRelay& operator=(const ChildRelay&) = delete;

  std::string url() const { return url_; }
  void add_machine(const std::string& identity_pubkey, const std::string& content_pubkey,
                   const std::string& machine_pubkey, const std::string& box_pubkey) {
    expect_ok(ask("machine " + identity_pubkey + " " + content_pubkey + " " + machine_pubkey + " " + box_pubkey));
  }
  std::string issue_token(const std::string& machine_pubkey) { return ask("token " + machine_pubkey); }
  // Handed over through a file beside the temporary directory, which the
  // relay reads whole.
  void put_file(const std::string& identity_pubkey, const std::string& id, const std::string& bytes) {
    static std::atomic<int> counter{0};
    const auto path = std::filesystem::temp_directory_path() /
                      ("tavrin-bench-relay-file-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string reply = ask("file " + identity_pubkey + " " + id + " " + path.string());
    std::filesystem::remove(path);
    expect_ok(reply);
  }
  // Drops the requests the relay recorded (each holds its body).
  void forget_requests() { expect_ok(ask("forget")); }

 private:
  std::string ask(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_.write, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("writing to the relay");
    return answer();
  }
  std::string answer() {
    std::string line = tavrin_test::read_line(out_.read);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  static void expect_ok(const std::string& reply) {
    if (reply != "ok") throw std::runtime_error("the relay answered: " + reply);
  }

  tavrin_platform::Runtime& rt_;
  tavrin_test::Pipe in_;
  tavrin_test::Pipe out_;
  std::shared_ptr<tavrin_platform::child_process::Child> child_;
  std::string url_;
};

}  // namespace tavrin_bench
