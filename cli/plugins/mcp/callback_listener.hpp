// The loopback listener that receives a browser sign-in's redirect to
// "http://127.0.0.1:{port}/callback": every other request gets a bare 404,
// the callback a short page, and the sign-in the full callback URL.
//
// Connections are served side by side, each reading only up to its first
// line feed under a short deadline, so a browser's idle preconnect or a
// request line sent in pieces never holds up the real callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::plugins::mcp {

using tavrin_platform::Result;
using tavrin_platform::Task;

inline constexpr std::size_t kCallbackReadBytes = 16384;
// How long one connection may take to send its request line.
inline constexpr std::chrono::seconds kCallbackLineDeadline{10};

inline constexpr std::string_view kCallbackNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kSignInDenied = "The sign-in was denied.";

// What the listener answers to the bytes of one request, and, for the
// callback, what the sign-in gets: the callback URL or the denial.
struct CallbackReply {
  std::string bytes;
  std::optional<Result<std::string>> outcome;
};
CallbackReply callback_reply(std::string_view request, std::string_view display_name, std::uint16_t port);

// A listener bound to 127.0.0.1 on a port the system picks. Move-only;
// closed when dropped.
class CallbackListener {
 public:
  // The failure is the system's error text.
  static Result<CallbackListener> bind(tavrin_platform::Executor ex);

  CallbackListener(CallbackListener&&) noexcept;
  CallbackListener& operator=(CallbackListener&&) noexcept;
  ~CallbackListener();

  // The bound port, or the system's error text.
  Result<std::uint16_t> port() const;

  struct Impl;

 private:
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  friend Task<Result<std::string>> wait_for_callback(CallbackListener, std::string, std::uint16_t);
  std::unique_ptr<Impl> impl_;
};

// Serves the listener until the first callback has been answered: the URL
// "http://127.0.0.1:{port}{target}", "The sign-in was denied." for a
// callback that carries "error=", or the text of an accept error. The
// listener and every connection still open are closed on return, and when
// the wait is dropped.
Task<Result<std::string>> wait_for_callback(CallbackListener listener, std::string display_name, std::uint16_t port);

}  // namespace tavrin::plugins::mcp
