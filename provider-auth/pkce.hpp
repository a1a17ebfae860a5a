// What both browser sign-ins share: the PKCE values of one attempt (RFC 7636,
// method S256), the query encoding of authorize URLs and callback queries,
// and the guard that stops a sign-in's waiting task.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"

namespace tavrin_provider_auth {

// The values of one sign-in attempt; made fresh for every attempt and never
// stored.
struct PkceFlow {
  std::string verifier;   // base64url of 64 random bytes: 86 characters
  std::string challenge;  // base64url of SHA-256 over the verifier's text: 43 characters
  std::string state;      // base64url of 32 further random bytes: 43 characters

  // Draws the random bytes from the system's secure source.
  static PkceFlow create();
};

// base64url (URL-safe alphabet) without "=".
std::string base64url(std::string_view bytes);

// Copies ASCII letters, digits and "-._~"; every other byte becomes "%XX"
// with upper-case hex digits (a space is "%20", never "+").
std::string urlencode(std::string_view text);

// "+" becomes a space and "%XX" (either case) its byte; a "%" not followed
// by two hex digits is kept. The bytes are read as UTF-8, each invalid
// sequence replaced by U+FFFD.
std::string urldecode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// "k=v&k=v..." in list order; keys as given, values through urlencode.
std::string build_query(const QueryPairs& pairs);

// The pieces of a query split at "&", each split at its first "=" (a piece
// without "=" is a key with an empty value). Values are not decoded.
std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query);

// The part of a request target after its first "?", empty when none.
std::string_view query_of(std::string_view target);

// Stops a spawned task when dropped: the task runs under `token()` and ends
// as soon as it is cancelled. A sign-in holds the guard of its waiting task
// for its whole life, so every way out of the sign-in stops the wait and
// closes its listener.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(tavrin_platform::CancellationToken token) : token_(std::move(token)) {}
  AbortOnDrop(AbortOnDrop&&) = default;
  AbortOnDrop& operator=(AbortOnDrop&&) = delete;
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { token_.cancel(); }

  void abort() const { token_.cancel(); }
  const tavrin_platform::CancellationToken& token() const { return token_; }

 private:
  tavrin_platform::CancellationToken token_;
};

}  // namespace tavrin_provider_auth
