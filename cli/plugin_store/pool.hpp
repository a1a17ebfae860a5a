// The process's pool of connected MCP servers, one shared session per
// plugin server. Connecting runs one attempt at a time in the process;
// a pooled server is shared by reference, so forgetting it never breaks a
// turn that still uses it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cli/plugin_store/server.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"

namespace tavrin::plugins::mcp {

class Pool {
 public:
  // Builds the MCP HTTP client; never fails.
  Pool();

  // The HTTP client of all MCP traffic and of sign-ins.
  const std::shared_ptr<tavrin_platform::http::Client>& http() const { return http_; }

  // "{plugin id}/{server name}".
  static std::string key(std::string_view plugin_id, std::string_view server_name);

  // The pooled server, or none. Drops an entry whose session has ended or
  // whose device sign-in token expires within the renewal window.
  std::shared_ptr<const Server> cached_server(const std::string& key);

  // The pooled server, else a new connection (showing "Connecting…" on the
  // plugin's status while it runs, and the error after a failure). The
  // wait may be abandoned by dropping it or through `token`; the permit and
  // a half-started connection are released either way.
  Task<Result<std::shared_ptr<const Server>>> server(StoreHost& app, std::string plugin_id,
                                                     std::string server_name,
                                                     tavrin_platform::CancellationToken token = {});

  // Pools a connected server under `key`, replacing an entry there.
  void put(const std::string& key, std::shared_ptr<const Server> server);

  // Drops every pooled server of the plugin, so that the next use connects
  // with the current settings.
  void forget(const std::string& plugin_id);

  // Drops every pooled server and awaits the end of each one's session
  // (its child's exit, its HTTP session's end) within `bound` apiece;
  // false when some did not end in time.
  Task<bool> close_all(tavrin_platform::Clock::duration bound);

  std::size_t size() const;

 private:
  std::shared_ptr<tavrin_platform::http::Client> http_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Server>> connected_;
  tavrin_platform::AsyncMutex connect_permit_;
};

}  // namespace tavrin::plugins::mcp
