// Incremental server-sent-events parser: byte chunks of a streamed
// response body in, completed events out.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_platform::sse {

struct SseEvent {
  std::optional<std::string> event;  // the block's last "event" line
  std::string data;                  // its "data" lines joined with "\n"
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  // Appends `bytes` and returns the events they complete, in order.
  std::vector<SseEvent> push(std::string_view bytes);

 private:
  // The unconsumed bytes, grown with realloc: a large block grows in
  // place or is remapped where a string would copy itself into fresh
  // memory at every doubling.
  class Bytes {
   public:
    void append(std::string_view s);
    void erase_front(std::size_t n);
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }

   private:
    struct Free {
      void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  Bytes buffer_;
  std::size_t start_ = 0;    // first byte not yet consumed
  std::size_t scanned_ = 0;  // positions before this hold no boundary
};

}  // namespace tavrin_platform::sse
