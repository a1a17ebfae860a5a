/*
 * Keeps one live connection per plugin server and hands it out by shared pointer. server() first
 * tries cached_server(); on a miss it takes the connect permit, looks again, copies the plugin's
 * settings out of the store, and lets connect() do the slow work before put() files the result.
 * mutex_ guards the map for short synchronous steps only, while connect_permit_ stays held across
 * the whole connect.
 */
#include "cli/plugin_store/pool.hpp"

#include "cli/config/config.hpp"
#include "cli/plugin_store/sign_in_record.hpp"
#include "cli/plugin_store/tokens.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/plugin_store/store.hpp"

namespace tavrin::plugins::mcp {

using tavrin_platform::make_error;

Pool::Pool() : http_(make_mcp_http_client()) {}

std::string Pool::key(std::string_view plugin_id, std::string_view server_name) {
  std::string k;
  k.reserve(plugin_id.size() + 1 + server_name.size());
  k.append(plugin_id).append("/").append(server_name);
  return k;
}

std::shared_ptr<const Server> Pool::cached_server(const std::string& key) {
  std::shared_ptr<const Server> dropped;  // released after the lock
  const std::lock_guard lock(mutex_);
  auto it = connected_.find(key);
  if (it == connected_.end()) return nullptr;
  const Server& s = *it->second;
  // A session that ended would fail every later call: connect anew instead.
  if (s.ended() || (s.expires_at && *s.expires_at <= config::now_secs() + kRenewWindowSecs)) {
    dropped = std::move(it->second);
    connected_.erase(it);
    return nullptr;
  }
  return it->second;
}

Task<Result<std::shared_ptr<const Server>>> Pool::server(StoreHost& app, std::string plugin_id,
                                                         std::string server_name,
                                                         tavrin_platform::CancellationToken token) {
  const std::string k = key(plugin_id, server_name);
  if (auto hit = cached_server(k)) co_return hit;

  auto waiting = tavrin_platform::or_cancel(token, connect_permit_.lock());
  auto permit = co_await std::move(waiting);
  // An empty permit means the token fired during the wait; the cancel leaves as an exception, not
  // as an error result.
  if (!permit) throw tavrin_platform::Cancelled();
  // Another caller may have connected this server during the wait; without a second look each
  // waiter would open its own session.
  if (auto hit = cached_server(k)) co_return hit;

  // Copied out so that the store lock ends with the block: connect() awaits, and both it and
  // note() go back to the store themselves.
  std::optional<Installed> plugin;
  Values values;
  {
    auto locked = app.plugin_store();
    if (const Installed* found = locked.store.get(plugin_id)) {
      plugin = *found;
      values = locked.store.values(plugin_id);
    }
  }
  if (!plugin) co_return make_error(plugin_id + " is not installed on this Runner");
  const auto& servers = plugin->manifest.servers;
  auto spec_it = servers.find(server_name);
  if (spec_it == servers.end()) co_return make_error(plugin->manifest.name + " has no server " + server_name);
  const ServerSpec spec = spec_it->second;

  note(app, plugin_id, StatusOverride{"connecting", "Connecting…"});
  auto connecting = connect(app, *plugin, server_name, spec, values, token);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) {
    note(app, plugin_id, StatusOverride{"error", connected.message()});
    co_return make_error(connected.message());
  }
  auto shared = std::make_shared<const Server>(std::move(*connected));
  // Pooled while the permit is still held, so the next waiter's second look finds it.
  put(k, shared);
  note(app, plugin_id, std::nullopt);
  co_return shared;
}

void Pool::put(const std::string& key, std::shared_ptr<const Server> server) {
  std::shared_ptr<const Server> replaced;
  const std::lock_guard lock(mutex_);
  auto& slot = connected_[key];
  replaced = std::move(slot);
  slot = std::move(server);
}

void Pool::forget(const std::string& plugin_id) {
  std::vector<std::shared_ptr<const Server>> dropped;
  // The slash keeps ids that share a beginning apart: forgetting "git" drops "git/main" but not
  // "github/main".
  const std::string prefix = plugin_id + "/";
  const std::lock_guard lock(mutex_);
  for (auto it = connected_.begin(); it != connected_.end();) {
    if (it->first.starts_with(prefix)) {
      dropped.push_back(std::move(it->second));
      it = connected_.erase(it);
    } else {
      ++it;
    }
  }
}

Task<bool> Pool::close_all(tavrin_platform::Clock::duration bound) {
  std::unordered_map<std::string, std::shared_ptr<const Server>> dropped;
  {
    const std::lock_guard lock(mutex_);
    // The swap empties the pool at once, so the awaits below run without the lock and a new
    // server() call connects afresh.
    dropped.swap(connected_);
  }
  bool ended = true;
  // Sessions end one after another, so three servers may take up to three times the bound; one
  // that misses it does not stop the rest.
  for (const auto& [key, server] : dropped) {
    if (server->client && !co_await server->client->session().finish(bound)) ended = false;
  }
  co_return ended;
}

std::size_t Pool::size() const {
  const std::lock_guard lock(mutex_);
  return connected_.size();
}

}  // namespace tavrin::plugins::mcp
