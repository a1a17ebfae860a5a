/*
 * Makes the random values of one browser sign-in and translates query strings in both directions.
 * PkceFlow::create chains the random source, SHA-256 and base64url; build_query writes values
 * through urlencode, while split_query leaves them encoded for urldecode. The views from
 * split_query and query_of point into their argument, which must outlive them.
 */
#include "provider-auth/pkce.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <sodium.h>

#include "platform/unicode.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin_provider_auth {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs a successful sodium_init first, which create sees to. The raw bytes are wiped once
// encoded, leaving the returned text as the copy to protect.
std::string random_text(std::size_t n) {
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  std::string out = base64url(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The computed length counts the closing NUL, so 32 bytes reserve 44 characters and the resize
  // below leaves 43.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

PkceFlow PkceFlow::create() {
  if (sodium_init() < 0) throw std::runtime_error("The secure random source is unavailable");
  PkceFlow flow;
  flow.verifier = random_text(64);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // The hash covers the verifier's text, not its raw bytes, because the server recomputes it from
  // the text it is sent.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(flow.verifier.data()),
                     flow.verifier.size());
  flow.challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  flow.state = random_text(32);
  return flow;
}

std::string urlencode(std::string_view text) { return token_exchange::percent_encode(text); }

std::string urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, "J". Both digits are then skipped, so a decoded "%" does not
      // start another escape.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // The UTF-8 repair waits for the full byte string, since one character may span several escapes,
  // as in "%C3%A9".
  return tavrin_platform::unicode::lossy_utf8(bytes);
}

std::string build_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(key);
    out.push_back('=');
    out.append(urlencode(value));
  }
  return out;
}

// An empty query gives one empty pair, and "a=1&&b=x=y" gives ("a", "1"), ("", "") and ("b",
// "x=y").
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
    start = amp + 1;
  }
  return out;
}

std::string_view query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace tavrin_provider_auth
