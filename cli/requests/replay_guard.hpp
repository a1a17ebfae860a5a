// The request ids a Runner has taken in, newest kept: the relay chooses
// blob ids, so a request sent again under a new blob id is only known by
// its own id.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tavrin::requests {

class ReplayGuard {
 public:
  static constexpr std::size_t kKept = 4096;

  // True the first time an id is offered while it is among the newest kept.
  bool take(const std::string& id);

 private:
  std::mutex mu_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace tavrin::requests
