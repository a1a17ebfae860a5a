#include "cli/requests/replay_guard.hpp"

namespace tavrin::requests {

bool ReplayGuard::take_locked(const std::string& id) {
  if (!seen_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > kKept) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool ReplayGuard::take(const std::string& id) {
  Keep keep;
  {
    std::lock_guard g(mu_);
    if (!take_locked(id)) return false;
    keep = keep_;
  }
  // Kept before the caller acts on the id, so a crash right after the
  // work cannot let the same id run again after a restart.
  if (keep) keep(id);
  return true;
}

void ReplayGuard::restore(const std::vector<std::string>& ids, Keep keep) {
  std::lock_guard g(mu_);
  for (const auto& id : ids) take_locked(id);
  keep_ = std::move(keep);
}

}  // namespace tavrin::requests
