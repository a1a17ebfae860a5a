#include "platform/sorted_text.hpp"

#include <stdexcept>
#include <vector>

#include "platform/json_escape.hpp"
#include "platform/record_copy.hpp"
#include "platform/unicode.hpp"

namespace tavrin_platform::record {

namespace {

[[noreturn]] void malformed() { throw std::invalid_argument("not compact JSON text"); }

// One member of an object being reordered: its key as written between the
// quotes, and its value's text.
struct Member {
  std::string_view key;
  std::string_view value;
  bool escaped = false;  // the key holds a backslash escape
};

// The offset just past the value that starts at `i`.
std::size_t skip_value(std::string_view t, std::size_t i) {
  const std::size_t end = compact_value_end(t, i);
  if (end == std::string_view::npos) malformed();
  return end;
}

unsigned hex4(std::string_view raw, std::size_t at) {
  if (at + 4 > raw.size()) malformed();
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = json_escape::hex_digit(static_cast<unsigned char>(raw[at + k]));
    if (d < 0) malformed();
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// The text a key stands for.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (++i >= raw.size()) malformed();
    if (raw[i] != 'u') {
      const auto simple = json_escape::simple(static_cast<unsigned char>(raw[i]));
      if (!simple) malformed();
      out.push_back(*simple);
      continue;
    }
    char32_t cp = hex4(raw, i + 1);
    i += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {
      if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') malformed();
      const unsigned low = hex4(raw, i + 3);
      if (low < 0xDC00 || low >= 0xE000) malformed();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      malformed();
    }
    unicode::append_utf8(out, cp);
  }
  return out;
}

// Compares keys by their text; keys without escapes, all a record writes,
// compare as written.
int compare_keys(const Member& a, const Member& b) {
  if (!a.escaped && !b.escaped) return a.key.compare(b.key);
  return unescape(a.key).compare(unescape(b.key));
}

class Sorter {
 public:
  // The member stack is kept per thread: a snapshot reorders tens of
  // thousands of small records one after another.
  explicit Sorter(std::string& out) : out_(out), members_(stack()) { members_.clear(); }

  void value(std::string_view v) {
    const char c = v.front();
    if (c == '{') {
      object(v);
    } else if (c == '[' && v.find('{') != std::string_view::npos) {
      array(v);
    } else {
      out_.append(v);  // a scalar, or an array with no object to reorder
    }
  }

 private:
  void array(std::string_view v) {
    out_.push_back('[');
    std::size_t i = 1;
    if (i < v.size() && v[i] == ']') {
      out_.push_back(']');
      return;
    }
    for (;;) {
      const std::size_t end = skip_value(v, i);
      value(v.substr(i, end - i));
      if (end >= v.size()) malformed();
      if (v[end] == ']') {
        if (end + 1 != v.size()) malformed();
        break;
      }
      if (v[end] != ',') malformed();
      out_.push_back(',');
      i = end + 1;
    }
    out_.push_back(']');
  }

  void object(std::string_view v) {
    // The members go on one stack shared by every level: this object's are
    // those from `base` on, until it is written.
    const std::size_t base = members_.size();
    std::size_t i = 1;
    if (v.size() < 2) malformed();
    if (v[i] == '}') {
      if (v.size() != 2) malformed();
    } else {
      for (;;) {
        if (i >= v.size() || v[i] != '"') malformed();
        const std::size_t key_end = skip_value(v, i);
        if (key_end >= v.size() || v[key_end] != ':') malformed();
        Member m;
        m.key = v.substr(i + 1, key_end - i - 2);
        m.escaped = m.key.find('\\') != std::string_view::npos;
        const std::size_t value_end = skip_value(v, key_end + 1);
        m.value = v.substr(key_end + 1, value_end - key_end - 1);
        // Stable insertion: a later key goes after the equal ones before it.
        std::size_t at = members_.size();
        members_.push_back(m);
        while (at > base && compare_keys(members_[at - 1], m) > 0) {
          members_[at] = members_[at - 1];
          --at;
        }
        members_[at] = m;
        if (value_end >= v.size()) malformed();
        if (v[value_end] == '}') {
          if (value_end + 1 != v.size()) malformed();
          break;
        }
        if (v[value_end] != ',') malformed();
        i = value_end + 1;
      }
    }
    const std::size_t end = members_.size();
    out_.push_back('{');
    bool first = true;
    for (std::size_t k = base; k < end; ++k) {
      // Of a key given twice, the last value is the one a Json keeps.
      if (k + 1 < end && compare_keys(members_[k], members_[k + 1]) == 0) continue;
      const Member m = members_[k];  // the stack grows while the value is written
      if (!first) out_.push_back(',');
      first = false;
      out_.push_back('"');
      out_.append(m.key);
      out_.append("\":");
      value(m.value);
    }
    out_.push_back('}');
    members_.resize(base);
  }

  static std::vector<Member>& stack() {
    thread_local std::vector<Member> members;
    return members;
  }

  std::string& out_;
  std::vector<Member>& members_;
};

}  // namespace

void append_sorted_keys(std::string& out, std::string_view text) {
  if (text.empty()) malformed();
  // An object checks its own end as it is read.
  if (text.front() != '{' && skip_value(text, 0) != text.size()) malformed();
  Sorter(out).value(text);
}

}  // namespace tavrin_platform::record
