#include "platform/sse.hpp"

#include <cstring>
#include <new>

#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace tavrin_platform::sse {
namespace {

// Decodes a block as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes) {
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

std::optional<SseEvent> parse_block(std::string_view raw) {
  // Valid text, nearly every block, is read where it lies.
  std::string decoded;
  if (!tavrin_platform::unicode::is_valid_utf8(raw)) decoded = decode_lossy(raw);
  const std::string_view block = decoded.empty() ? raw : std::string_view(decoded);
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
  std::size_t total = data.empty() ? 0 : data.size() - 1;
  for (const auto d : data) total += d.size();
  e.data.reserve(total);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) e.data.push_back('\n');
    e.data += data[i];
  }
  return e;
}

// The first blank line at or after `from`: where "\r\n\r\n" or "\n\n"
// starts and its length, or npos. Both hold a line feed at their first or
// second byte, so only line feeds are visited.
std::pair<std::size_t, std::size_t> find_boundary(std::string_view buf, std::size_t from) {
  const char* const p = buf.data();
  const std::size_t size = buf.size();
  // A pattern starting at `from - 1` is not looked for: its line feed is at
  // `from`, but the caller has already ruled out every start before `from`.
  std::size_t q = from;
  while (q < size) {
    const void* nl = std::memchr(p + q, '\n', size - q);
    if (!nl) break;
    q = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
    if (q >= from + 1 && p[q - 1] == '\r' && size - (q - 1) >= 4 && p[q + 1] == '\r' && p[q + 2] == '\n') {
      return {q - 1, 4};
    }
    if (size - q >= 2 && p[q + 1] == '\n') return {q, 2};
    ++q;
  }
  return {std::string_view::npos, 0};
}

}  // namespace

void SseParser::Bytes::append(std::string_view s) {
  if (s.empty()) return;
  if (capacity_ - size_ < s.size()) {
    // Half again, not twice: less room left unused past a huge event.
    const std::size_t want = std::max(size_ + s.size(), capacity_ + capacity_ / 2);
    void* grown = std::realloc(data_.get(), want);
    if (!grown) throw std::bad_alloc();
    (void)data_.release();
    data_.reset(static_cast<char*>(grown));
    capacity_ = want;
  }
  std::memcpy(data_.get() + size_, s.data(), s.size());
  size_ += s.size();
}

void SseParser::Bytes::erase_front(std::size_t n) {
  if (n == 0) return;
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
  // The room a huge event needed is given back once it is consumed.
  if (size_ == 0 && capacity_ > (std::size_t{1} << 20)) {
    data_.reset();
    capacity_ = 0;
  }
}

std::vector<SseEvent> SseParser::push(std::string_view bytes) {
  std::vector<SseEvent> out;
  buffer_.append(bytes);
  for (;;) {
    // Resume where the last scan stopped; the last three positions before
    // it may have lacked the bytes to complete a boundary then.
    const std::size_t pos = std::max(start_, scanned_ >= 3 ? scanned_ - 3 : 0);
    const auto [end, skip] = find_boundary(buffer_.view(), pos);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      break;
    }
    if (auto e = parse_block(buffer_.view().substr(start_, end - start_))) out.push_back(std::move(*e));
    start_ = end + skip;
    scanned_ = start_;
  }
  // Drop consumed bytes once they dominate, so memory stays bounded by
  // the pending block and trimming stays amortised linear.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase_front(start_);
    scanned_ -= std::min(scanned_, start_);
    start_ = 0;
  }
  return out;
}

}  // namespace tavrin_platform::sse
