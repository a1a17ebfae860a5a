/*
 * Appends plugin ids under a mutex, repeats included, and hands out copies of the list.
 */
#include "cli/plugins/mcp/pool.hpp"

namespace tavrin::plugins::mcp {

void Pool::forget(const std::string& plugin_id) {
  const std::lock_guard lock(mutex_);
  forgotten_.push_back(plugin_id);
}

std::vector<std::string> Pool::forgotten() const {
  const std::lock_guard lock(mutex_);
  return forgotten_;
}

}  // namespace tavrin::plugins::mcp
