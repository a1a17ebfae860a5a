// The stream parser as it read the buffer before: one position at a time
// for a blank line, each block decoded into a copy. The parser must give
// the same events for every stream and every way of cutting it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sse.hpp"

namespace tavrin_test {

namespace reference_sse {

using tavrin_platform::sse::SseEvent;

// Decodes a block as UTF-8 with invalid sequences replaced by U+FFFD.
inline std::string decode_lossy(std::string_view bytes) {
  // The JSON writer's replacement rule is the one we want; a JSON string
  // round trip would escape, so validate by hand instead.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t n = 0;
    if (b0 < 0x80) n = 1;
    else if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4;
    bool ok = n > 0 && i + n <= bytes.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else if (k == 1) {
        if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
            (b0 == 0xF4 && b > 0x8F))
          ok = false;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // Replace the maximal invalid prefix: the lead byte plus any valid
    // continuation bytes that followed it.
    out += "\xEF\xBF\xBD";
    ++i;
    if (n > 1) {
      for (std::size_t k = 1; k < n && i < bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) break;
        if (k == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                       (b0 == 0xF4 && b > 0x8F)))
          break;
        ++i;
      }
    }
  }
  return out;
}

inline std::optional<SseEvent> parse_block(std::string_view raw) {
  const std::string block = decode_lossy(raw);
  std::optional<std::string> event;
  std::vector<std::string_view> data;
  std::string_view rest = block;
  bool more = !rest.empty();
  while (more) {
    std::string_view line;
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      line = rest;
      more = false;
    } else {
      line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      more = !rest.empty();
    }
    // "\r\n" ends a line too, and one more trailing CR is dropped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    std::string_view name = line, value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data")
      data.push_back(value);
    else if (name == "event")
      event = std::string(value);
  }
  if (data.empty() && !event) return std::nullopt;
  SseEvent e;
  e.event = std::move(event);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) e.data.push_back('\n');
    e.data += data[i];
  }
  return e;
}

}  // namespace reference_sse

class SseParserByPosition {
 public:
  using SseEvent = tavrin_platform::sse::SseEvent;
  std::vector<SseEvent> push(std::string_view bytes) {
    std::vector<SseEvent> out;
    buffer_.append(bytes);
    for (;;) {
      // Resume where the last scan stopped; the last three positions before
      // it may have lacked the bytes to complete a boundary then.
      std::size_t pos = std::max(start_, scanned_ >= 3 ? scanned_ - 3 : 0);
      std::size_t end = std::string::npos, skip = 0;
      const std::size_t size = buffer_.size();
      for (; pos < size; ++pos) {
        if (size - pos >= 4 && buffer_.compare(pos, 4, "\r\n\r\n") == 0) {
          end = pos, skip = 4;
          break;
        }
        if (size - pos >= 2 && buffer_[pos] == '\n' && buffer_[pos + 1] == '\n') {
          end = pos, skip = 2;
          break;
        }
      }
      if (end == std::string::npos) {
        scanned_ = size;
        break;
      }
      if (auto e = reference_sse::parse_block(std::string_view(buffer_).substr(start_, end - start_))) out.push_back(std::move(*e));
      start_ = end + skip;
      scanned_ = start_;
    }
    // Drop consumed bytes once they dominate, so memory stays bounded by
    // the pending block and trimming stays amortised linear.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      scanned_ -= std::min(scanned_, start_);
      start_ = 0;
    }
    return out;
  }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace tavrin_test
