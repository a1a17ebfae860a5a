#include "cli/requests/replay_guard.hpp"

namespace tavrin::requests {

bool ReplayGuard::take(const std::string& id) {
  std::lock_guard g(mu_);
  if (!seen_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > kKept) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace tavrin::requests
