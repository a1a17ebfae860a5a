/*
 * Percent-encodes and decodes text and builds and splits queries. The encoding side goes through
 * percent_encode: build_query applies it to values only, while form_body applies it to keys as
 * well. The splitting side does not decode: query_of and split_query return views into the
 * caller's text, which must outlive them, and urldecode is a separate step for each piece.
 * Splitting before decoding keeps an escaped "&" or "=" inside its value.
 */
#include "platform/url_encoding.hpp"

#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin_platform::url {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned value keeps the shift below from going negative for bytes of 0x80 and up. Byte
    // 0xE9 gives indexes 14 and 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && tavrin_platform::text::hex_digit(static_cast<unsigned char>(text[i + 1])) >= 0 &&
               tavrin_platform::text::hex_digit(static_cast<unsigned char>(text[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(tavrin_platform::text::hex_digit(static_cast<unsigned char>(text[i + 1])) * 16 + tavrin_platform::text::hex_digit(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repaired only once every byte is gathered, since one character may span several escapes:
  // "%C3%A9" is a single two-byte sequence.
  return unicode::lossy_utf8(bytes);
}

std::string build_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // After the first pair the output holds at least "=", so even an empty first key gets its
    // separator.
    if (!out.empty()) out.push_back('&');
    out.append(key);
    out.push_back('=');
    out.append(percent_encode(value));
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(piece, std::string_view{});
    } else {
      out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    // May equal the query's length after a trailing "&"; substr accepts that, and the last piece
    // is then an empty pair.
    start = amp + 1;
  }
  return out;
}

std::string_view query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::string form_body(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(key);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

}  // namespace tavrin_platform::url
