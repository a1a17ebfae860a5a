// A shared queue of messages handed to a running loop (steering messages
// that arrive while a turn is busy).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/types.hpp"

namespace tavrin_agent::agent {

struct PendingQueue {
  std::mutex mu;
  std::deque<types::AgentMessage> queue;
  bool drain_all = true;
};

// Cheap to copy; every copy reaches the same queue.
class AgentMessageQueue {
 public:
  explicit AgentMessageQueue(bool drain_all = true);
  static AgentMessageQueue create(bool drain_all) { return AgentMessageQueue(drain_all); }

  void push(types::AgentMessage m) const;
  // Everything queued (drain_all), or only the oldest message.
  std::vector<types::AgentMessage> drain() const;
  bool is_empty() const;

 private:
  std::shared_ptr<PendingQueue> q_;
};

}  // namespace tavrin_agent::agent
