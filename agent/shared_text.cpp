/*
 * Implements the append of a text whose copies share one buffer.
 */
#include "agent/shared_text.hpp"

#include <algorithm>
#include <cstring>

namespace tavrin_agent::types {

void SharedText::append(std::string_view s) {
  if (s.empty()) return;
  const std::size_t want = len_ + s.size();
  if (buf_ && want <= buf_->capacity) {
    std::size_t expected = len_;
    // Several copies may have the same length. The first to move the mark owns the bytes behind
    // it; the others fail the exchange and copy their text to a fresh buffer.
    if (buf_->used.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) {
      std::memcpy(buf_->data.get() + len_, s.data(), s.size());
      len_ = want;
      return;
    }
  }
  auto fresh = std::make_shared<Buffer>();
  fresh->capacity = std::max<std::size_t>(want * 2, 32);
  fresh->data = std::make_unique<char[]>(fresh->capacity);
  if (len_ > 0) std::memcpy(fresh->data.get(), buf_->data.get(), len_);
  std::memcpy(fresh->data.get() + len_, s.data(), s.size());
  fresh->used.store(want, std::memory_order_release);
  buf_ = std::move(fresh);
  len_ = want;
}

}  // namespace tavrin_agent::types
