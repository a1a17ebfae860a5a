/*
 * Reads JSON text into a tree of Value nodes that remember where they ended in the text, and
 * writes JSON out piece by piece. parse() makes one forward pass with a recursive parser, while
 * from_json() builds the same kind of tree from a Json in memory, which has no text positions.
 * Context reports a node that does not fit by turning its end offset into a line and column.
 * Writer tracks the open containers on a stack, so its calls must nest as the JSON does: a key
 * before each object value, and an end for each begin.
 */
#include "platform/record.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json_escape.hpp"
#include "platform/unicode.hpp"

namespace tavrin_platform::record {

Error::Error(std::string message, std::size_t line, std::size_t column)
    : std::runtime_error(line == 0 ? message
                                   : message + " at line " + std::to_string(line) + " column " +
                                         std::to_string(column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

namespace {

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

// Recursive-descent JSON parser that builds a Value tree.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  Value document() {
    Value v;
    skip_ws();
    value(v, 0);
    skip_ws();
    // A document is exactly one value, so anything but whitespace after it is refused. The + 1
    // makes the column that of the first extra byte.
    if (pos_ < text_.size()) fail("trailing characters", pos_ + 1);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& message, std::size_t offset) const {
    const auto [line, column] = line_column(text_, offset);
    throw Error(message, line, column);
  }
  // Counts the offending byte itself as read, so the column points at it. At the end of the text
  // there is no such byte and nothing is added.
  [[noreturn]] void fail_here(const std::string& message) const { fail(message, pos_ + (pos_ < text_.size())); }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
      ++pos_;
    }
  }

  // Expects pos_ on the value's first byte, so callers skip whitespace first. Only containers add
  // to the depth: with a limit of 1, [1] is accepted and [[1]] is not.
  void value(Value& v, std::size_t depth) {
    if (at_end()) fail("EOF while parsing a value", pos_);
    switch (peek()) {
      case '{': object(v, depth + 1); break;
      case '[': array(v, depth + 1); break;
      case '"':
        v.type = Value::Type::String;
        ++pos_;
        string(v.string);
        break;
      case 't': literal("true"); v.type = Value::Type::Bool; v.boolean = true; break;
      case 'f': literal("false"); v.type = Value::Type::Bool; v.boolean = false; break;
      case 'n': literal("null"); v.type = Value::Type::Null; break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number(v);
        } else {
          fail_here("expected value");
        }
    }
    // One past the value's last byte, before any whitespace that follows; Context later reports
    // errors about this value from here.
    v.end = pos_;
  }

  // Does not look at what follows the word. In "truex" the literal succeeds, and the x is then
  // refused by whoever called value().
  void literal(const char* word) {
    const std::size_t n = std::strlen(word);
    for (std::size_t i = 0; i < n; ++i) {
      if (at_end()) fail("EOF while parsing a value", pos_);
      if (peek() != word[i]) fail_here("expected ident");
      ++pos_;
    }
  }

  void object(Value& v, std::size_t depth) {
    // Checked before descending, which bounds how deep the parser's own recursion can go on nested
    // input.
    if (depth > max_depth_) fail_here("recursion limit exceeded");
    v.type = Value::Type::Object;
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return;
    }
    v.members.reserve(8);  // records have a handful of keys; saves regrowth
    while (true) {
      skip_ws();
      if (at_end()) fail("EOF while parsing an object", pos_);
      // An empty object has returned above, so a closing brace seen here can only follow a comma.
      if (peek() != '"') fail_here(peek() == '}' ? "trailing comma" : "key must be a string");
      ++pos_;
      // Members keep the order of the text, and a repeated key gets a second entry rather than
      // replacing the first. The reference stays valid while the value is parsed, since the
      // recursion adds to m.value and not to this vector.
      Value::Member& m = v.members.emplace_back();
      string(m.key);
      m.key_end = pos_;
      skip_ws();
      if (at_end()) fail("EOF while parsing an object", pos_);
      if (peek() != ':') fail_here("expected `:`");
      ++pos_;
      skip_ws();
      value(m.value, depth);
      skip_ws();
      if (at_end()) fail("EOF while parsing an object", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return;
      }
      fail_here("expected `,` or `}`");
    }
  }

  void array(Value& v, std::size_t depth) {
    if (depth > max_depth_) fail_here("recursion limit exceeded");
    v.type = Value::Type::Array;
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return;
    }
    while (true) {
      skip_ws();
      if (at_end()) fail("EOF while parsing a list", pos_);
      // As with objects, an empty array has already returned, so this bracket follows a comma.
      if (peek() == ']') fail_here("trailing comma");
      value(v.items.emplace_back(), depth);
      skip_ws();
      if (at_end()) fail("EOF while parsing a list", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return;
      }
      fail_here("expected `,` or `]`");
    }
  }

  // Reads exactly four digits, the first one weighing most: 00e9 gives 0xE9. The result is at most
  // 0xFFFF, so characters above that need the pair handled in string().
  unsigned hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string", pos_);
      const int digit = json_escape::hex_digit(static_cast<unsigned char>(peek()));
      if (digit < 0) fail_here("invalid escape");
      value = value * 16 + static_cast<unsigned>(digit);
      ++pos_;
    }
    return value;
  }

  // After the opening quote; leaves pos_ after the closing quote.
  void string(std::string& out) {
    while (true) {
      // Copy the run of plain bytes at once.
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const auto ch = static_cast<unsigned char>(text_[pos_]);
        // Stops at the bytes that need a decision: the closing quote, an escape, a control
        // character, or a byte of a longer UTF-8 sequence. An empty run is fine and appends
        // nothing.
        if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + start, pos_ - start);
      if (at_end()) fail("EOF while parsing a string", pos_);
      const auto ch = static_cast<unsigned char>(peek());
      if (ch == '"') {
        ++pos_;
        return;
      }
      if (ch < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (ch >= 0x80) {
        char32_t cp;
        std::size_t bad;
        // Returns the length of the sequence, or 0 with `bad` set to how far into the text the
        // fault reaches, which places the error.
        const std::size_t n = unicode::decode_at(text_, pos_, cp, bad);
        if (n == 0) fail("invalid unicode code point", pos_ + bad);
        out.append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Escape.
      ++pos_;
      if (at_end()) fail("EOF while parsing a string", pos_);
      const char e = peek();
      // Steps past the escape letter before judging it, so that an unknown escape is reported at
      // that letter.
      ++pos_;
      if (const auto simple = json_escape::simple(static_cast<unsigned char>(e))) {
        out.push_back(*simple);
        continue;
      }
      if (e != 'u') fail("invalid escape", pos_);
      // A surrogate stands for a character only as the first half of a
      // pair followed by its second half.
      constexpr const char* kLoneSurrogate = "lone surrogate in \\u escape";
      unsigned cp = hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail(kLoneSurrogate, pos_);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Both bytes are checked before the second hex4(), so a first half followed by plain text
        // or by another escape is refused rather than misread.
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') fail(kLoneSurrogate, pos_);
        pos_ += 2;
        const unsigned low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail(kLoneSurrogate, pos_);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      unicode::append_utf8(out, cp);
    }
  }

  // Finds the number's extent by JSON's grammar first and converts it afterwards, because
  // from_chars alone would also take forms that JSON forbids, such as 01.
  void number(Value& v) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) fail("EOF while parsing a value", pos_);
    // A leading zero ends the integer part. In 01 the 1 is left unread and the caller refuses it.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Whole numbers stay exact while they fit 64 bits. Larger ones fall through to the double
    // below: 18446744073709551615 is a Uint, 18446744073709551616 a Float.
    if (!is_float) {
      if (negative) {
        std::int64_t n;
        auto [p, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && p == last) {
          // Int is kept for negative numbers, so -0 becomes Uint 0. from_json_impl sorts integers
          // the same way, and code that reads a Value can rely on it.
          if (n == 0) {
            v.type = Value::Type::Uint;
            v.uint_value = 0;
          } else {
            v.type = Value::Type::Int;
            v.int_value = n;
          }
          return;
        }
      } else {
        std::uint64_t n;
        auto [p, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && p == last) {
          v.type = Value::Type::Uint;
          v.uint_value = n;
          return;
        }
      }
    }
    double d;
    auto [p, ec] = std::from_chars(first, last, d);
    // from_chars gives the same error for too large and too small, so the exponent's sign decides:
    // 1e-400 reads as 0.0, -1e-400 as -0.0, and 1e400 is refused.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error.
      bool tiny = false;
      for (const char* q = first; q < last; ++q) {
        if (*q == 'e' || *q == 'E') {
          tiny = q + 1 < last && q[1] == '-';
          break;
        }
      }
      if (!tiny) fail("number out of range", pos_);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      fail("number out of range", pos_);
    }
    v.type = Value::Type::Float;
    v.float_value = d;
  }

  // A view, not a copy: the text must outlive the parser. The finished tree holds its own strings
  // and does not need it.
  std::string_view text_;
  std::size_t max_depth_;
  // Index of the next unread byte; it only moves forward.
  std::size_t pos_ = 0;
};

// Counts depth as the parser does, so a limit means the same for both sources. Leaves the end
// offsets unset, and its errors carry no position, as there is no text to point into. Binary and
// discarded values have no JSON form and become Null.
void from_json_impl(const Json& j, Value& v, std::size_t depth, std::size_t max_depth) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: v.type = Value::Type::Null; break;
    case Json::value_t::boolean:
      v.type = Value::Type::Bool;
      v.boolean = j.get<bool>();
      break;
    case Json::value_t::number_integer: {
      const auto n = j.get<std::int64_t>();
      if (n < 0) {
        v.type = Value::Type::Int;
        v.int_value = n;
      } else {
        v.type = Value::Type::Uint;
        v.uint_value = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case Json::value_t::number_unsigned:
      v.type = Value::Type::Uint;
      v.uint_value = j.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      v.type = Value::Type::Float;
      v.float_value = j.get<double>();
      break;
    case Json::value_t::string:
      v.type = Value::Type::String;
      v.string = j.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      if (depth + 1 > max_depth) throw Error("recursion limit exceeded");
      v.type = Value::Type::Array;
      // Sized up front, then filled in place, so each element is converted straight into its final
      // slot.
      v.items.resize(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) from_json_impl(j[i], v.items[i], depth + 1, max_depth);
      break;
    case Json::value_t::object:
      if (depth + 1 > max_depth) throw Error("recursion limit exceeded");
      v.type = Value::Type::Object;
      v.members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto& m = v.members.emplace_back();
        m.key = it.key();
        from_json_impl(it.value(), m.value, depth + 1, max_depth);
      }
      break;
  }
}

void escape_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    while (i < s.size()) {
      const auto ch = static_cast<unsigned char>(s[i]);
      if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x80) {
      char32_t cp;
      std::size_t bad;
      const std::size_t n = unicode::decode_at(s, i, cp, bad);
      if (n == 0) {
        // The UTF-8 form of U+FFFD stands in for a malformed sequence, so the output is valid
        // UTF-8 even when s is not. Skipping `bad` bytes resumes after the fault.
        out.append("\xEF\xBF\xBD");
        i += bad;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[ch >> 4]);
        out.push_back(hex[ch & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

Value parse(std::string_view text, std::size_t max_depth) { return Parser(text, max_depth).document(); }

Value from_json(const Json& j, std::size_t max_depth) {
  Value v;
  from_json_impl(j, v, 0, max_depth);
  return v;
}

// Consumes the tree: strings are moved out, so v must not be read for its contents afterwards.
Json to_json(Value&& v) {
  switch (v.type) {
    case Value::Type::Null: return Json();
    case Value::Type::Bool: return Json(v.boolean);
    case Value::Type::Int: return Json(v.int_value);
    case Value::Type::Uint: return Json(v.uint_value);
    case Value::Type::Float: return Json(v.float_value);
    case Value::Type::String: return Json(std::move(v.string));
    case Value::Type::Array: {
      Json out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      arr.reserve(v.items.size());
      for (auto& item : v.items) arr.push_back(to_json(std::move(item)));
      return out;
    }
    case Value::Type::Object: {
      Json out = Json::object();
      // Assignment by key makes the last of several equal keys win, though the Value held them
      // all.
      for (auto& m : v.members) out[m.key] = to_json(std::move(m.value));
      return out;
    }
  }
  return Json();
}

// Without source text the offset means nothing and is dropped, giving an Error with the bare
// message.
void Context::fail(std::string message, std::size_t offset) const {
  if (!has_source_) throw Error(std::move(message));
  const auto [line, column] = line_column(source_, offset);
  throw Error(std::move(message), line, column);
}

void Context::invalid_type(const Value& v, std::string_view expected) const {
  fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected), v.end);
}

void Context::invalid_value(const Value& v, std::string_view expected) const {
  fail("invalid value: " + unexpected(v) + ", expected " + std::string(expected), v.end);
}

// Gives the shortest text that reads back as the same double. The added ".0" keeps a whole number
// a float when parsed again: 3 becomes "3.0", while "1e+20" already shows it by its exponent.
std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, p);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string unexpected(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::Int: return "integer `" + std::to_string(v.int_value) + "`";
    case Value::Type::Uint: return "integer `" + std::to_string(v.uint_value) + "`";
    case Value::Type::Float: return "floating point `" + format_double(v.float_value) + "`";
    case Value::Type::String: {
      std::string out;
      // Quoted and escaped as in JSON, so a line break or quote inside the value cannot blur the
      // message.
      escape_string(out, v.string);
      return "string " + out;
    }
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

// The wording follows the number of choices: none, one, two joined by "or", or a list after
// "expected one of".
std::string unknown_variant(std::string_view name, const std::vector<std::string>& accepted) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (accepted.empty()) return out + "there are no variants";
  if (accepted.size() == 1) return out + "expected `" + accepted[0] + "`";
  if (accepted.size() == 2) return out + "expected `" + accepted[0] + "` or `" + accepted[1] + "`";
  out += "expected one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) out += ", ";
    out += "`" + accepted[i] + "`";
  }
  return out;
}

// ---- Writer ---------------------------------------------------------------

void Writer::newline() {
  out_.push_back('\n');
  // The stack's size is the current depth: with an indent of 2 and two open containers, the line
  // starts with four spaces.
  out_.append(has_items_.size() * static_cast<std::size_t>(indent_), ' ');
}

// Runs before each key and value and writes what separates it from the one before. A value right
// after its key needs nothing, as the key has done this for the pair; a value outside any
// container needs nothing either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  // Set for the innermost container only, so its next item gets a comma and its end knows that it
  // was not empty.
  has_items_.back() = true;
  if (indent_ >= 0) newline();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::end_object() {
  // A container must be open here, as back() on an empty vector is undefined.
  const bool had = has_items_.back();
  // Popped before the line break, so that the brace lines up with the line that opened the object.
  // An empty object skips the break and stays {}.
  has_items_.pop_back();
  if (had && indent_ >= 0) newline();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && indent_ >= 0) newline();
  out_.push_back(']');
}

// Takes the comma and line break for the whole member, then marks that a value is due. Writing a,
// 1, b, 2 without indent gives {"a":1,"b":2}: the comma comes from the second key, not from the 2.
void Writer::key(std::string_view k) {
  before_value();
  escape_string(out_, k);
  out_.append(indent_ >= 0 ? ": " : ":");
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  escape_string(out_, s);
}

// Copies the text as it is, without checking or indenting it, so the caller must pass one complete
// JSON value.
void Writer::raw(std::string_view written) {
  before_value();
  out_.append(written);
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::int64(std::int64_t n) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, p);
}

void Writer::uint64(std::uint64_t n) {
  before_value();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, p);
}

void Writer::float64(double d) {
  // JSON has no NaN or infinity, so they are written as null. Tested before before_value(),
  // because null() calls that itself and a second call would add a stray comma.
  if (!std::isfinite(d)) {
    null();
    return;
  }
  before_value();
  out_.append(format_double(d));
}

// Walks the tree through the writer's own calls, so commas, indentation and escaping match
// hand-written output, also when the document is placed inside an open container. A template
// because Json and OrderedJson are distinct types with the same interface.
template <class J>
void Writer::json_impl(const J& j) {
  switch (j.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
    case J::value_t::binary: null(); break;
    case J::value_t::boolean: boolean(j.template get<bool>()); break;
    case J::value_t::number_integer: int64(j.template get<std::int64_t>()); break;
    case J::value_t::number_unsigned: uint64(j.template get<std::uint64_t>()); break;
    case J::value_t::number_float: float64(j.template get<double>()); break;
    case J::value_t::string: string(j.template get_ref<const std::string&>()); break;
    case J::value_t::array:
      begin_array();
      for (const auto& item : j) json_impl(item);
      end_array();
      break;
    case J::value_t::object:
      begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        key(it.key());
        json_impl(it.value());
      }
      end_object();
      break;
  }
}

void Writer::json(const Json& j) { json_impl(j); }
void Writer::json(const OrderedJson& j) {
  // Sorting goes through a converted copy made by to_sorted; otherwise the keys come out in the
  // order in which j holds them.
  if (sort_keys_) {
    json_impl(to_sorted(j));
  } else {
    json_impl(j);
  }
}

}  // namespace tavrin_platform::record
