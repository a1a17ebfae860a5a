// The request ids a Runner has taken in, newest kept: the relay chooses
// blob ids, so a request sent again under a new blob id is only known by
// its own id.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace tavrin::requests {

class ReplayGuard {
 public:
  static constexpr std::size_t kKept = 4096;
  // Keeps a newly taken id where it outlives the process.
  using Keep = std::function<void(const std::string& id)>;

  // True the first time an id is offered while it is among the newest kept.
  bool take(const std::string& id);
  // Takes the ids kept by an earlier process (oldest first) without keeping
  // them again, then keeps every id taken from now on through `keep`.
  void restore(const std::vector<std::string>& ids, Keep keep);

 private:
  bool take_locked(const std::string& id);

  std::mutex mu_;
  Keep keep_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace tavrin::requests
