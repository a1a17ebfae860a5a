// The pairing string a holder shows and a joiner pastes:
// "tavrin://pair?relay=…&id=…&ek=…&n=…", each value percent-encoded. Read
// apart from the exchange, as it is text a person copies from elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tavrin::pairing {

struct PairingString {
  std::string relay;
  std::string id;
  std::string ek;
  std::string n;

  bool operator==(const PairingString&) const = default;
};

std::string pairing_string(const PairingString& parts);
// Also finds the string inside other text ("open this: pair?…"); extra
// fields are passed over and the last of a repeated one holds.
tavrin_platform::Result<PairingString> parse_pairing_string(std::string_view text);

}  // namespace tavrin::pairing
