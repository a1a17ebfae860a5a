// The loopback server that receives the Grok sign-in's redirect: a small
// HTTP/1.1 server on 127.0.0.1 with a system-chosen port. Each connection
// is served by its own task (a browser's preflight and its callback may
// come at once); the first callback outcome ends the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_provider_auth::grok {

using tavrin_platform::CancellationToken;
using tavrin_platform::Result;
using tavrin_platform::Task;

// The web origin of the account pages that finish the sign-in in the
// browser; the only origin answered with CORS headers.
inline constexpr std::string_view kSignInOrigin = "https://accounts.x.ai";
inline constexpr std::size_t kHeadBufferBytes = 16384;
inline constexpr std::chrono::seconds kConnectionDeadline{30};
inline constexpr std::size_t kResultCapacity = 4;

// The authorization code, or the failure message that ends the sign-in.
using Outcome = Result<std::string>;

// The parsed head of one request.
struct Head {
  std::string method;
  std::string target;  // path and query as sent
  std::optional<std::string> origin;
  std::optional<std::string> access_control_request_method;
};

// Lines split at LF (one CR before each dropped); the request line gives
// the method and target, then headers up to the first empty line (names
// trimmed and ASCII-lower-cased, values trimmed, a later one wins). None
// without a request line of at least two words.
std::optional<Head> parse_head(std::string_view text);

// Exactly "/callback", or "/callback?" followed by a query.
bool is_callback_path(std::string_view target);

// A whole page answer; with `cors`, the Access-Control-Allow-Origin and
// Vary lines for the sign-in origin.
std::string html_response(std::string_view status, std::string_view body, bool cors);
// The 204 answer to an allowed CORS preflight.
std::string preflight_response();

// The outcome of a callback target's query: the code, or "Sign-in was
// denied: {}", "Sign-in state mismatch", "The callback carried no
// authorization code".
Outcome callback_outcome(std::string_view target, std::string_view expected_state);

// What the server answers to one request head, and the outcome it sends
// (only a callback sends one).
struct Reply {
  std::string bytes;
  std::optional<Outcome> outcome;
};
Reply respond(std::string_view head_text, std::string_view expected_state);

// The bound listener. Move-only.
class Callback {
 public:
  // Binds 127.0.0.1 with port 0; the failure is the I/O error's text.
  static Result<Callback> bind(tavrin_platform::Executor ex);

  Callback(Callback&&) noexcept;
  Callback& operator=(Callback&&) noexcept;
  ~Callback();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}/callback".
  std::string redirect_uri() const;

  // Serves connections until the first outcome, for at most `limit`
  // ("Timed out waiting for the browser"), or until `stop` fires ("Sign-in
  // cancelled"); "The sign-in callback closed" when accepting fails before
  // any outcome. The listener is closed when this returns.
  static Task<Outcome> wait(Callback callback, std::string expected_state, std::chrono::milliseconds limit,
                            CancellationToken stop);

 private:
  struct Impl;
  explicit Callback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin_provider_auth::grok
