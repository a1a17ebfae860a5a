/*
 * Decides when tokens are due and describes how they map to the stored JSON, with one template for
 * both providers. is_expired reads the clock and leaves the decision to is_expired_at, while
 * record_spec picks the account rule at compile time from the provider's AccountId type.
 */
#include "provider-auth/token_record.hpp"

#include <type_traits>

#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin_provider_auth {

namespace record = tavrin_platform::record;
namespace tx = token_exchange;

template <class Provider>
bool SignInTokens<Provider>::is_expired() const {
  return is_expired_at(tx::unix_now());
}

template <class Provider>
bool SignInTokens<Provider>::is_expired_at(std::uint64_t now) const {
  // With a margin of 60 and expires_at 1000, 939 is still early and 940 is due. Saturation keeps a
  // huge now from wrapping to a small sum that looks fresh.
  return tx::saturating_add(now, Provider::kExpiryMarginSeconds) >= expires_at;
}

template <class Provider>
const record::Spec<SignInTokens<Provider>>& SignInTokens<Provider>::record_spec() {
  using Spec = record::Spec<SignInTokens>;
  // Built once on first use and never deleted, so the returned reference stays valid until the
  // process ends.
  static const auto& spec = *[] {
    Spec head = Spec::record(std::string(Provider::kRecordName))
                    .no_array_form()
                    .required("access_token", &SignInTokens::access_token)
                    .required("refresh_token", &SignInTokens::refresh_token)
                    .optional("id_token", &SignInTokens::id_token, record::Emit::NullWhenAbsent);
    // A required account id is read as required: a stored record without
    // one does not read.
    Spec with_account = [&] {
      if constexpr (std::is_same_v<typename Provider::AccountId, std::string>) {
        return Spec(std::move(head).required("account_id", &SignInTokens::account_id));
      } else {
        return Spec(std::move(head).optional("account_id", &SignInTokens::account_id, record::Emit::NullWhenAbsent));
      }
    }();
    return new Spec(std::move(with_account)
                        .optional("email", &SignInTokens::email, record::Emit::NullWhenAbsent)
                        .required("expires_at", &SignInTokens::expires_at));
  }();
  return spec;
}

// The member bodies live in this source file, so another provider needs its own line here to link.
template struct SignInTokens<chatgpt::Provider>;
template struct SignInTokens<grok::Provider>;

}  // namespace tavrin_provider_auth
