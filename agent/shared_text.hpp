// Text that grows by appending and whose copies are cheap: a copy shares
// the bytes written so far, so a streamed reply can be snapshotted after
// every delta without copying everything received before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin_agent::types {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view s) { append(s); }
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}
  SharedText(const char* s) : SharedText(std::string_view(s)) {}

  std::string_view view() const { return buf_ ? std::string_view(buf_->data.get(), len_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Appends in place when this copy holds the newest bytes of its buffer
  // and there is room; otherwise moves to a fresh buffer of twice the size.
  // Copies taken before keep seeing exactly their own text.
  void append(std::string_view s);
  SharedText& operator+=(std::string_view s) {
    append(s);
    return *this;
  }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    // The length of the longest text written into this buffer; only the
    // copy whose length equals it may write further.
    std::atomic<std::size_t> used{0};
  };
  std::shared_ptr<Buffer> buf_;
  std::size_t len_ = 0;
};

}  // namespace tavrin_agent::types
