/*
 * Gives the paths of the node scripts the tests run and hosts one of them as an HTTP server.
 * Constructing that server runs the install step, picks a port, spawns node with the port in its
 * environment and reads its merged output until it says it listens. From then on a thread owns the
 * reading end of the pipe and empties it until the output ends. Destruction relies on that:
 * killing the process is what lets the thread finish.
 */
#include "support/mcp_servers.hpp"


#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "support/hang_guard.hpp"

extern char** environ;

namespace tavrin_test {

namespace {
std::string tests_dir() { return std::string(TAVRIN_TEST_DATA_DIR) + "/.."; }

// A port the system just handed out on 127.0.0.1.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system to choose one; getsockname then
  // overwrites `a` with the choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}
}  // namespace

void install_mcp_servers() {
  // The result is kept beside the flag, so after a failed run later calls throw too instead of
  // running the script again.
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = std::system((tests_dir() + "/mcp-servers/install.sh").c_str()); });
  if (rc != 0) throw std::runtime_error("tests/mcp-servers/install.sh failed");
}

std::string everything_server_script() {
  install_mcp_servers();
  return tests_dir() + "/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

std::string fake_mcp_server_script() { return tests_dir() + "/support/fake_mcp_server.js"; }

EverythingHttpServer::EverythingHttpServer() {
  const std::string script = everything_server_script();
  const int port = free_port();
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);  // it logs on stderr
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("PORT=" + std::to_string(port));
  // These pointers lead into the strings of env_store, so they are taken only after its last
  // push_back: growth would move the strings.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string node = "node", mode = "streamableHttp";
  std::string s = script;
  char* argv[] = {node.data(), s.data(), mode.data(), nullptr};
  int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  // Ready once it says it listens; its output is read until then.
  std::string seen;
  char buf[4096];
  // One deadline covers the whole wait; output that keeps coming without the phrase does not
  // extend it.
  const auto give_up = hang_deadline();
  // The search covers all text so far, so a phrase split over two reads is still found.
  while (seen.find("listening on port") == std::string::npos) {
    try {
      wait_readable(out[0], give_up, "the everything server to listen (it said: \"" + seen + "\")");
    } catch (const std::runtime_error&) {
      // The constructor fails, so the destructor will not end the server.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ::close(out[0]);
      throw;
    }
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ::close(out[0]);
      throw std::runtime_error("the everything server ended before listening: " + seen);
    }
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The server logs every request: keep reading so that it never blocks
  // on (or dies of) a full or closed pipe.
  drain_ = std::thread([fd = out[0]] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
    ::close(fd);
  });
  url_ = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

EverythingHttpServer::~EverythingHttpServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);  // it waits for idle keep-alive connections on SIGTERM
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Joined after the kill, since the thread's read returns 0 only once no process holds the
  // writing end.
  if (drain_.joinable()) drain_.join();
}

}  // namespace tavrin_test
