/*
 * Converts bytes to and from base64 through libsodium; both encoders share one helper and differ
 * only in the variant passed, while the decoder rejects the whole text rather than return a
 * partial result.
 */
#include "platform/base64.hpp"

#include <sodium.h>

namespace tavrin_platform {

namespace {

std::string sodium_encode(std::string_view bytes, int variant) {
  // The length counts the closing NUL: one byte needs 5 with padding, 3 without. The resize below
  // drops it.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) { return sodium_encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string base64url(std::string_view bytes) {
  return sodium_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // libsodium's decoder takes some bytes above 0x7F for letters of the
  // alphabet, so every character is checked here first.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!in_alphabet) return std::nullopt;
  }
  // Four characters carry three bytes and the extra 3 cover a partial group: 7 characters get 6
  // bytes of room and need 5.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Nonzero leftover bits fail here, so "QQ" gives "A" but "QR" gives nothing.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace tavrin_platform
