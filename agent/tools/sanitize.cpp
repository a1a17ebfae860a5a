#include "agent/tools/sanitize.hpp"

#include <cstdint>
#include <cstring>

#include "platform/byte_words.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::tools::sanitize {
namespace {

namespace unicode = tavrin_platform::unicode;

enum class Mode {
  Text,
  Escape,        // after ESC
  Intermediate,  // ESC followed by intermediate characters
  String,        // DCS, SOS, OSC, PM or APC body
  StringEscape,  // ESC inside a string sequence
  Control,       // CSI parameters and intermediates
};

inline bool is_dropped(std::uint32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Printable ASCII and tab: the common case, copied without decoding.
inline bool is_plain(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\t'; }

// The output is written in place into a buffer that always has room for
// the rest of the input copied as it stands: plain text, valid sequences
// and the sequences that are dropped never write more than they read, so
// only a replacement character (three bytes for as little as one) has to
// make room.
class Output {
 public:
  explicit Output(std::size_t input) { out_.resize(input); }

  char* at() { return out_.data() + w_; }
  std::size_t size() const { return w_; }
  void advance(std::size_t k) { w_ += k; }
  void put(char c) { out_[w_++] = c; }
  void put(const char* p, std::size_t k) {
    std::memcpy(out_.data() + w_, p, k);
    w_ += k;
  }
  void cut(std::size_t to) { w_ = to; }
  // A U+FFFD with `left` input bytes still to come.
  void replacement(std::size_t left) {
    if (out_.size() - w_ < 3 + left) out_.resize(w_ + 3 + left + out_.size() / 2);
    put("\xEF\xBF\xBD", 3);
  }
  // Backspace: the last character of the line since `line_start`.
  void erase_char(std::size_t line_start) {
    if (w_ <= line_start) return;
    std::size_t k = w_ - 1;
    while (k > line_start && (static_cast<unsigned char>(out_[k]) & 0xC0) == 0x80) --k;
    w_ = k;
  }
  std::string take() && {
    out_.resize(w_);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::size_t w_ = 0;
};

// Whether all eight bytes of `w` are printable ASCII (a tab among them is
// told byte by byte).
constexpr bool word_is_printable(std::uint64_t w) {
  using tavrin_platform::byte_words::kEveryByte;
  constexpr std::uint64_t top = kEveryByte << 7;
  // Below 0x80, adding 0x60 sets a byte's top bit from 0x20 on, and adding
  // one sets it only for 0x7F; neither carries into the next byte.
  return tavrin_platform::byte_words::word_is_ascii(w) && ((w + kEveryByte * 0x60) & top) == top &&
         ((w + kEveryByte) & top) == 0;
}

// Length of the run of plain bytes at `p` (up to `n`), copied to `dst`,
// which has room for them: eight bytes at a time while they are printable.
inline std::size_t copy_plain_run(const char* p, std::size_t n, char* dst) {
  std::size_t i = 0;
  for (;;) {
    for (; i + 8 <= n && word_is_printable(tavrin_platform::byte_words::word_at(p + i)); i += 8) {
      std::memcpy(dst + i, p + i, 8);
    }
    if (i == n || !is_plain(static_cast<unsigned char>(p[i]))) return i;
    dst[i] = p[i];
    ++i;
  }
}

// Where a string sequence's body may end: BEL, line feed, ESC or the lead
// byte of an encoded ST (U+009C). No other byte matters inside it, and a
// 0xC2 byte always starts a sequence, never continues one. Words without
// any of them are passed eight bytes at a time.
inline std::size_t string_stop(const char* p, std::size_t n) {
  using tavrin_platform::byte_words::word_holds;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = tavrin_platform::byte_words::word_at(p + i);
    if (word_holds(w, 0x07) || word_holds(w, '\n') || word_holds(w, 0x1B) || word_holds(w, 0xC2)) break;
  }
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b == 0x07 || b == '\n' || b == 0x1B || b == 0xC2) return i;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return unicode::lossy_utf8(bytes); }

// A byte that ends an escape sequence without belonging to it (any byte
// from 0x80 up among them: a character that is not part of the sequence)
// is left unread and read again as text.
std::string terminal_text(std::string_view bytes) {
  const char* const s = bytes.data();
  const std::size_t n = bytes.size();
  Output out(n);
  std::size_t line_start = 0;
  bool pending_cr = false;
  Mode mode = Mode::Text;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Text is about to be written: a carriage return before it starts the
  // line again.
  const auto before_text = [&] {
    if (pending_cr) {
      out.cut(line_start);
      pending_cr = false;
    }
  };

  while (i < n) {
    const unsigned char b = byte(i);
    switch (mode) {
      case Mode::Text:
        if (is_plain(b)) {
          before_text();
          const std::size_t run = copy_plain_run(s + i, n - i, out.at());
          out.advance(run);
          i += run;
        } else if (b == '\n') {
          out.put('\n');
          line_start = out.size();
          pending_cr = false;
          ++i;
        } else if (b == '\r') {
          pending_cr = true;
          ++i;
        } else if (b == 0x08) {
          out.erase_char(line_start);
          ++i;
        } else if (b == 0x1B) {
          mode = Mode::Escape;
          ++i;
        } else if (b < 0x80) {
          ++i;  // control characters vanish
        } else {
          char32_t c;
          std::size_t bad;
          const std::size_t len = unicode::decode_at(bytes, i, c, bad);
          if (len == 0) {
            i += bad;
            before_text();
            out.replacement(n - i);
          } else {
            if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
              mode = Mode::String;
            } else if (c == 0x9B) {
              mode = Mode::Control;
            } else if (!is_dropped(c)) {
              before_text();
              out.put(s + i, len);
            }
            i += len;
          }
        }
        break;
      case Mode::Escape:
        if (b >= 0x80) {
          mode = Mode::Text;
          break;
        }
        if (b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_') {
          mode = Mode::String;
        } else if (b == '[') {
          mode = Mode::Control;
        } else if (b >= 0x20 && b <= 0x2F) {
          mode = Mode::Intermediate;
        } else {
          mode = Mode::Text;
          if (b < 0x30 || b > 0x7E) break;
        }
        ++i;
        break;
      case Mode::Intermediate:
        if (b >= 0x20 && b <= 0x2F) {
          ++i;
        } else {
          mode = Mode::Text;
          if (b >= 0x30 && b <= 0x7E) ++i;
        }
        break;
      case Mode::Control:
        while (i < n && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
        if (i == n) break;
        mode = Mode::Text;
        if (byte(i) >= 0x40 && byte(i) <= 0x7E) ++i;
        break;
      case Mode::String: {
        i += string_stop(s + i, n - i);
        if (i == n) break;
        const unsigned char stop = byte(i);
        if (stop == 0x07) {
          mode = Mode::Text;
          ++i;
        } else if (stop == '\n') {
          mode = Mode::Text;
        } else if (stop == 0x1B) {
          mode = Mode::StringEscape;
          ++i;
        } else if (i + 1 < n && byte(i + 1) == 0x9C) {
          mode = Mode::Text;
          i += 2;
        } else {
          ++i;
        }
        break;
      }
      case Mode::StringEscape:
        mode = Mode::Text;
        if (b == '\\') ++i;
        break;
    }
  }
  return std::move(out).take();
}

}  // namespace tavrin_agent::tools::sanitize
