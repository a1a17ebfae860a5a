/*
 * A mutex-guarded FIFO whose copies share one state through a shared_ptr, so one holder can push
 * while another drains; drain removes what it returns.
 */
#include "agent/agent.hpp"

namespace tavrin_agent::agent {

AgentMessageQueue::AgentMessageQueue(bool drain_all) : q_(std::make_shared<PendingQueue>()) {
  q_->drain_all = drain_all;
}

void AgentMessageQueue::push(types::AgentMessage m) const {
  std::lock_guard g(q_->mu);
  q_->queue.push_back(std::move(m));
}

std::vector<types::AgentMessage> AgentMessageQueue::drain() const {
  std::vector<types::AgentMessage> out;
  std::lock_guard g(q_->mu);
  if (q_->drain_all) {
    // Moving leaves hollow messages in the deque, so it must also be cleared under the same lock.
    out.assign(std::make_move_iterator(q_->queue.begin()), std::make_move_iterator(q_->queue.end()));
    q_->queue.clear();
  } else if (!q_->queue.empty()) {
    out.push_back(std::move(q_->queue.front()));
    q_->queue.pop_front();
  }
  return out;
}

bool AgentMessageQueue::is_empty() const {
  std::lock_guard g(q_->mu);
  return q_->queue.empty();
}

}  // namespace tavrin_agent::agent
