// Percent and base64url decoding over any text: decoding gives valid
// UTF-8 (percent) or the bytes whose one encoding is the input (base64url,
// both readers), and encoding any bytes decodes back to them.
#include "cli/model/keys.hpp"
#include "fuzz_support.hpp"
#include "platform/base64.hpp"
#include "platform/unicode.hpp"
#include "platform/url_encoding.hpp"

namespace url = tavrin_platform::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  const std::string decoded = url::urldecode(text);
  tavrin_fuzz::require(tavrin_platform::unicode::is_valid_utf8(decoded), "percent decoding gives UTF-8");
  for (auto [k, v] : url::split_query(url::query_of(text))) {
    (void)url::urldecode(k);
    (void)url::urldecode(v);
  }
  if (tavrin_platform::unicode::is_valid_utf8(text))
    tavrin_fuzz::require(url::urldecode(url::percent_encode(text)) == text, "percent encoding decodes back");

  if (auto bytes = tavrin_platform::base64url_decode(text))
    tavrin_fuzz::require(tavrin_platform::base64url(*bytes) == text, "base64url decodes only its own encoding");
  tavrin_fuzz::require(tavrin_platform::base64url_decode(tavrin_platform::base64url(text)) == std::string(text),
                       "base64url encoding decodes back");

  // The relay's and the keys' own reader, which also takes "=" padding.
  if (auto bytes = tavrin::keys::unb64(text)) {
    std::string_view unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    tavrin_fuzz::require(tavrin::keys::b64(*bytes) == unpadded, "unb64 decodes only its own encoding");
  }
  return 0;
}
