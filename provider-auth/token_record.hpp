// The tokens a browser sign-in leaves, one record shape for every provider
// that signs in that way. What differs between them is the configuration
// `Provider` gives (see chatgpt_sign_in.hpp and grok_sign_in.hpp):
//   Provider::AccountId              std::string when every sign-in names an
//                                    account (then the stored record needs
//                                    it), std::optional<std::string> when not
//   Provider::kRecordName            the record's name in reading errors
//   Provider::kExpiryMarginSeconds   how long before the issuer's time the
//                                    tokens count as due
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/record.hpp"

namespace tavrin_provider_auth {

template <class Provider>
struct SignInTokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  typename Provider::AccountId account_id;
  std::optional<std::string> email;
  std::uint64_t expires_at = 0;  // Unix seconds

  // True once now plus the provider's margin has reached `expires_at`.
  bool is_expired() const;
  bool is_expired_at(std::uint64_t now) const;

  bool operator==(const SignInTokens&) const = default;

  // The stored JSON form: all six keys in field order, absent values as null.
  static const tavrin_platform::record::Spec<SignInTokens>& record_spec();
};

}  // namespace tavrin_provider_auth
