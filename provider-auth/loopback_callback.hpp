// The loopback listener that receives a browser sign-in's redirect, one for
// every provider: it binds 127.0.0.1, reads each connection's request head
// within a deadline and answers it by the provider's routing, until one
// answer carries the outcome that ends the wait. How it serves differs by
// provider and is its rules: one connection at a time, or each connection
// in its own task (a browser's preflight and its callback may come at once).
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

namespace tavrin_provider_auth::loopback {

// The authorization code, or the failure message that ends the sign-in.
using Outcome = tavrin_platform::Result<std::string>;

// What the listener answers to one request head, and the outcome that ends
// the wait (none: the wait goes on).
struct Reply {
  std::string bytes;
  std::optional<Outcome> outcome;
};

// A whole page answer: the status line, `extra_headers` (whole lines with
// their CR LF), the type, length and close headers, and `body`.
std::string html_response(std::string_view status, std::string_view body, std::string_view extra_headers = {});

struct CallbackRules {
  // Largest request head read; a full buffer is answered as it is.
  std::size_t head_buffer_bytes = 0;
  // How long one connection has to send its head.
  std::chrono::seconds connection_deadline{30};
  // One connection at a time: a head cut short by the peer ending its
  // stream is still answered, a read failure or an accept failure ends the
  // wait with its text. Otherwise each connection is served by its own task,
  // a connection that fails or ends before its head is dropped, and an
  // accept failure before any outcome ends the wait with "The sign-in
  // callback closed".
  bool one_at_a_time = false;
  // The provider's routing of one head.
  Reply (*respond)(std::string_view head_text, std::string_view expected_state) = nullptr;
};

// The bound listener. Move-only.
class CallbackListener {
 public:
  // Binds 127.0.0.1 on `port` (0: the system chooses) and listens; the
  // failure is the I/O error's text.
  static tavrin_platform::Result<CallbackListener> bind(tavrin_platform::Executor ex, std::uint16_t port,
                                                        bool reuse_address);

  CallbackListener(CallbackListener&&) noexcept;
  CallbackListener& operator=(CallbackListener&&) noexcept;
  ~CallbackListener();

  std::uint16_t port() const;

  // Serves connections by `rules` until the first outcome, for at most
  // `limit` ("Timed out waiting for the browser"), or until `stop` fires
  // ("Sign-in cancelled"). The listener is closed when this returns.
  static tavrin_platform::Task<Outcome> wait(CallbackListener listener, CallbackRules rules,
                                             std::string expected_state, std::chrono::milliseconds limit,
                                             tavrin_platform::CancellationToken stop);

 private:
  struct Impl;
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin_provider_auth::loopback
