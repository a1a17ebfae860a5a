// Retrying failed replies: the loop's retry policy with its back-off rule,
// and the classifiers over the error text of a failed reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace re2 {
class RE2;
}

namespace tavrin_agent::retry {

using tavrin_platform::Err;
using tavrin_platform::Result;

struct RetryPolicy {
  std::optional<std::uint64_t> max_delay_ms;  // cap of one wait; absent = 60000
  std::uint64_t base_delay_ms = 1000;
  std::uint32_t max_attempts = 3;  // retries, the first request not counted
  bool enabled = true;

  // base × 2^(attempt−1), saturating, capped (attempt 0 counts as 1).
  std::uint64_t delay_ms(std::uint32_t attempt) const;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

inline constexpr std::uint64_t kDefaultMaxDelayMs = 60000;

// Retry settings every provider client carries for its one HTTP exchange.
inline constexpr std::uint32_t kClientMaxRetries = 2;
inline constexpr std::uint64_t kClientMaxRetryDelayMs = 60000;

// Why a provider request finally failed.
struct RequestFailure {
  struct Aborted {
    friend bool operator==(const Aborted&, const Aborted&) = default;
  };
  struct Transport {
    std::string error;  // the HTTP client's text of the failure
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct Status {
    std::uint16_t status = 0;
    std::string body;
    friend bool operator==(const Status&, const Status&) = default;
  };
  types::OneOf<Aborted, Transport, Status> kind;

  bool is_aborted() const { return kind.is<Aborted>(); }
  // The one-line text a client puts into the reply's error event.
  std::string message() const;
  friend bool operator==(const RequestFailure&, const RequestFailure&) = default;
};

// The error's own message from a JSON error body, else the trimmed body cut
// to 300 characters.
std::string summarize_error_body(std::string_view body);

// Whether a non-success response may be retried.
bool is_retryable_status(int status, const tavrin_platform::http::Headers& headers);

// The wait before retry number `attempt` (0-based): the server's
// "retry-after-ms" / "retry-after" when usable, else backoff with jitter.
// An error text when the server asks for more than `max_delay_ms` (0 = no
// maximum).
Result<std::chrono::milliseconds, std::string> retry_delay(const tavrin_platform::http::Headers& headers, std::uint32_t attempt,
                                             std::uint64_t max_delay_ms);

// base = min(0.5 × 2^attempt, 8) s, less up to a quarter of random jitter.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

// Called once per attempt for a fresh, fully prepared request.
using RequestBuilder = std::function<tavrin_platform::http::Request()>;

// Largest error body read after a failed status.
inline constexpr std::size_t kMaxErrorBodyBytes = 1024 * 1024;

// Sends with a bounded number of retries; the success response (2xx) has
// its body unread. The token is observed before each attempt, during the
// send, the error body and every wait.
tavrin_platform::Task<Result<tavrin_platform::http::Response, RequestFailure>> send_with_retry(
    tavrin_platform::http::Client& client, RequestBuilder build, tavrin_platform::CancellationToken cancel,
    std::uint32_t max_retries = kClientMaxRetries, std::uint64_t max_retry_delay_ms = kClientMaxRetryDelayMs);

// Joins the alternatives with "|" and compiles them case-insensitively.
std::unique_ptr<re2::RE2> pattern(const std::vector<std::string_view>& alternatives);

// Whether a failed (or suspicious) reply means the conversation no longer
// fits the model's context window.
bool is_context_overflow(const types::AssistantMessage& reply, std::optional<std::uint64_t> context_window);

// Whether a failed reply is worth another attempt.
bool is_retryable_assistant_error(const types::AssistantMessage& reply);

}  // namespace tavrin_agent::retry
