/*
 * Reads JSON text that may be damaged or incomplete. parse_streaming_json tries the strict parser,
 * then the strict parser on repaired text, and then Partial, a recursive reader that moves one
 * position through decoded code points. In Partial, an item that cannot be read sends the position
 * to the end of the text, so the enclosing containers also stop and return what they hold.
 * Excessive nesting sets a flag that is never cleared and voids the whole result.
 */
#include "agent/json.hpp"

#include <fmt/format.h>

#include "agent/unicode.hpp"
#include "platform/json_escape.hpp"

namespace tavrin_agent::json {

namespace json_escape = tavrin_platform::json_escape;

Result<Json, std::string> parse_json_with_repair(std::string_view text) {
  std::string first_error;
  try {
    return tavrin_platform::parse_json(text);
  } catch (const std::exception& e) {
    // The text is copied because the exception is gone once the handler ends.
    first_error = e.what();
  }
  std::string repaired = repair_json(text);
  // When the repair changed nothing, a second parse would fail in the same way, so the first error
  // is returned.
  if (repaired == text) return Err(std::move(first_error));
  try {
    return tavrin_platform::parse_json(repaired);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

namespace {
bool is_hex(char c) { return json_escape::hex_digit(static_cast<unsigned char>(c)) >= 0; }
}  // namespace

std::string repair_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      out.push_back(c);
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      in_string = false;
    } else if (c == '\\') {
      const char n = i + 1 < text.size() ? text[i + 1] : '\0';
      // Both characters are consumed together, so the quote in \" does not end the string.
      if (i + 1 < text.size() && json_escape::simple(static_cast<unsigned char>(n))) {
        out.push_back(c);
        out.push_back(n);
        ++i;
      } else if (n == 'u' && i + 5 < text.size() && is_hex(text[i + 2]) &&
                 is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5])) {
        out.append(text.substr(i, 6));
        i += 5;
      } else {
        out += "\\\\";
      }
    } else {
      // Made unsigned so that UTF-8 bytes above 127 do not turn negative and pass for control
      // characters.
      const auto u = static_cast<unsigned char>(c);
      switch (u) {
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        default:
          if (u < 32)
            out += fmt::format("\\u{:04x}", u);
          else
            out.push_back(c);
      }
    }
  }
  return out;
}

void Partial::skip_white_space() {
  while (!at_end() && unicode::is_white_space(s_[pos_])) ++pos_;
}

std::optional<Json> Partial::value() {
  if (at_end() || too_deep_) return std::nullopt;
  const char32_t c = s_[pos_];
  if (c == '"') return string();
  if (c == '-' || (c >= '0' && c <= '9')) return number();
  if (c == 't') return literal(U"true", Json(true));
  if (c == 'f') return literal(U"false", Json(false));
  if (c == 'n') return literal(U"null", Json(nullptr));
  if (c == '[' || c == '{') {
    // kMaxDepth nested containers are accepted and the next one is refused. The flag makes later
    // calls of value() fail at once.
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return std::nullopt;
    }
    auto v = c == '[' ? array() : object();
    --depth_;
    return v;
  }
  return std::nullopt;
}

// Takes the longest run of number characters, then drops an unfinished tail: 12.5e- is read as
// 12.5, while a lone minus sign leaves nothing and gives no value.
std::optional<Json> Partial::number() {
  std::string text;
  while (!at_end()) {
    const char32_t c = s_[pos_];
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E') {
      text.push_back(static_cast<char>(c));
      ++pos_;
    } else {
      break;
    }
  }
  while (!text.empty()) {
    const char l = text.back();
    if (l == 'e' || l == 'E' || l == '+' || l == '-' || l == '.')
      text.pop_back();
    else
      break;
  }
  if (text.empty()) return std::nullopt;
  Json j = tavrin_platform::try_parse_json(text);
  if (j.is_discarded() || !j.is_number()) return std::nullopt;
  return j;
}

// Commas are skipped rather than required, so [1,,2] and [1 2] both read as the items 1 and 2.
bool Partial::next_item(char32_t close) {
  for (;;) {
    skip_white_space();
    if (at_end()) return false;
    const char32_t c = s_[pos_];
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == close) {
      ++pos_;
      return false;
    }
    return true;
  }
}

std::optional<Json> Partial::array() {
  ++pos_;  // '['
  Json arr = Json::array();
  while (next_item(']')) {
    auto v = value();
    if (too_deep_) return std::nullopt;
    if (!v) {
      // An unfinished item is dropped and the earlier ones stay: [1, tru gives [1].
      pos_ = s_.size();
      break;
    }
    arr.push_back(std::move(*v));
  }
  return arr;
}

std::optional<Json> Partial::object() {
  ++pos_;  // '{'
  Json obj = Json::object();
  while (next_item('}')) {
    if (s_[pos_] != '"') {
      pos_ = s_.size();
      break;
    }
    Json key = string();
    skip_white_space();
    if (at_end() || s_[pos_] != ':') {
      pos_ = s_.size();
      break;
    }
    ++pos_;
    skip_white_space();
    auto v = value();
    if (too_deep_) return std::nullopt;
    // A key whose value is missing is dropped as well: {"a":1,"b": gives just the member a.
    if (!v) {
      pos_ = s_.size();
      break;
    }
    // A repeated key overwrites the earlier value.
    obj[key.get<std::string>()] = std::move(*v);
  }
  return obj;
}

// A string that lacks its closing quote is returned as far as it goes. A lone backslash at the
// very end is left out.
Json Partial::string() {
  ++pos_;  // opening quote
  std::string out;
  while (!at_end()) {
    const char32_t c = s_[pos_++];
    if (c == '"') break;
    if (c != '\\') {
      unicode::append_utf8(out, c);
      continue;
    }
    if (at_end()) break;
    const char32_t e = s_[pos_++];
    if (const auto simple = json_escape::simple(e)) {
      out.push_back(*simple);
      continue;
    }
    if (e != 'u') {
      out.push_back('\\');
      unicode::append_utf8(out, e);
      continue;
    }
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return Json(std::move(out));
    }
    std::u32string_view digits(s_.data() + pos_, 4);
    pos_ += 4;
    if (digits[0] == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    char32_t code = 0;
    for (char32_t d : digits) {
      const int v = json_escape::hex_digit(d);
      if (v < 0) {
        ok = false;
        break;
      }
      code = code * 16 + static_cast<char32_t>(v);
    }
    if (ok && !(code >= 0xD800 && code <= 0xDFFF)) unicode::append_utf8(out, code);
  }
  return Json(std::move(out));
}

// Text that ends inside the word is consumed but gives no value: after tru nobody can tell that
// true was complete.
std::optional<Json> Partial::literal(std::u32string_view word, Json v) {
  const std::size_t left = s_.size() - pos_;
  if (left >= word.size()) {
    if (std::u32string_view(s_).substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return v;
    }
    return std::nullopt;
  }
  if (std::u32string_view(s_).substr(pos_) == word.substr(0, left)) pos_ = s_.size();
  return std::nullopt;
}

std::optional<Json> parse_partial_json(std::string_view text) {
  Partial p(unicode::decode_utf8(text));
  p.skip_white_space();
  auto v = p.value();
  if (p.too_deep()) return std::nullopt;
  return v;
}

Json parse_streaming_json(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return Json::object();
  std::optional<Json> v;
  if (auto strict = parse_json_with_repair(trimmed)) {
    v = std::move(strict.value());
  } else {
    v = parse_partial_json(trimmed);
    // The repaired text is tried just when the tolerant reader found no value at all in the raw
    // text.
    if (!v) v = parse_partial_json(repair_json(trimmed));
  }
  // A readable value that is not an object, such as [1], also gives the empty object.
  if (v && v->is_object()) return std::move(*v);
  return Json::object();
}

}  // namespace tavrin_agent::json
