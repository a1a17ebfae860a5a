// The pool of connected MCP servers, keyed by plugin and server. For now it
// connects nothing: it only records which plugins were asked to be
// forgotten, which is what the plugin operations rely on.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tavrin::plugins::mcp {

class Pool {
 public:
  // Drops the plugin's pooled servers so that the next use connects with
  // the current settings. Takes the pool's own lock.
  void forget(const std::string& plugin_id);

  // The plugin ids given to forget, oldest first.
  std::vector<std::string> forgotten() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> forgotten_;
};

}  // namespace tavrin::plugins::mcp
