// The MCP servers the tests run as real peers: the pinned npm servers of
// tests/mcp-servers (installed by its install.sh on first use) and the
// scripted stdio server fake_mcp_server.js, all started with node.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"

namespace tavrin_test {

// Runs tests/mcp-servers/install.sh once per process; throws when it fails.
void install_mcp_servers();

// The entry script of the reference "everything" server.
std::string everything_server_script();
// tests/support/fake_mcp_server.js.
std::string fake_mcp_server_script();

// The everything server over streamable HTTP on a free loopback port,
// ready once constructed; stopped and reaped when destroyed.
class EverythingHttpServer {
 public:
  EverythingHttpServer();
  ~EverythingHttpServer();
  EverythingHttpServer(const EverythingHttpServer&) = delete;
  EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;
  // "http://127.0.0.1:{port}/mcp"
  std::string url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::thread drain_;
  std::string url_;
};

}  // namespace tavrin_test
