#include "cli/identity/pairing_string.hpp"

#include <optional>
#include <utility>

#include "platform/unicode.hpp"
#include "platform/url_encoding.hpp"

namespace tavrin::pairing {

using tavrin_platform::Error;
using tavrin_platform::Result;

namespace {

constexpr std::string_view kPrefix = "tavrin://pair?";

// "%XX" (either case) becomes its byte, everything else stays, "+"
// included; the bytes are read as UTF-8 with replacement characters. The
// query decoder would turn "+" into a space, so each "+" goes in as "%2B".
std::string percent_decode(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '+') escaped += "%2B";
    else escaped.push_back(c);
  }
  return tavrin_platform::url::urldecode(escaped);
}

}  // namespace

std::string pairing_string(const PairingString& parts) {
  using tavrin_platform::url::percent_encode;
  return std::string(kPrefix) + "relay=" + percent_encode(parts.relay) + "&id=" + percent_encode(parts.id) +
         "&ek=" + percent_encode(parts.ek) + "&n=" + percent_encode(parts.n);
}

Result<PairingString> parse_pairing_string(std::string_view text) {
  text = tavrin_platform::unicode::trim(text);
  std::string_view query;
  if (text.starts_with(kPrefix)) {
    query = text.substr(kPrefix.size());
  } else if (const auto at = text.find("pair?"); at != std::string_view::npos) {
    query = text.substr(at + 5);
  } else {
    return Error{"That is not a Tavrin pairing string"};
  }
  std::optional<std::string> relay, id, ek, n;
  for (const auto& [key, raw] : tavrin_platform::url::split_query(query)) {
    std::string value = percent_decode(raw);
    if (key == "relay") relay = std::move(value);
    else if (key == "id") id = std::move(value);
    else if (key == "ek") ek = std::move(value);
    else if (key == "n") n = std::move(value);
  }
  if (!relay || !id || !ek || !n) return Error{"Pairing string is missing a field"};
  return PairingString{std::move(*relay), std::move(*id), std::move(*ek), std::move(*n)};
}

}  // namespace tavrin::pairing
