/*
 * Decides whether a failed provider call is worth repeating and how long to wait, and runs the
 * loop that repeats it. send_with_retry works on HTTP: it sends a freshly built request, derives a
 * delay from the status and headers or from the backoff, and sleeps until the next attempt or the
 * token's firing. The checks on an AssistantMessage work a level higher, on a finished reply's
 * error text and token usage, with patterns compiled on first use and kept for the life of the
 * process. RetryPolicy::delay_ms is a separate schedule without jitter, which the loop does not
 * use.
 */
#include "agent/retry.hpp"

#include <re2/re2.h>

#include <cmath>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <limits>
#include <random>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/number.hpp"

namespace tavrin_agent::retry {

// Attempts count from 1, and 0 is treated as 1. With a base of 1000, attempts 1, 2 and 3 give
// 1000, 2000 and 4000 before the cap.
std::uint64_t RetryPolicy::delay_ms(std::uint32_t attempt) const {
  const std::uint32_t n = (attempt == 0 ? 1 : attempt) - 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Shifting a 64-bit value by 64 or more is undefined, so from attempt 65 on the factor saturates
  // instead.
  const std::uint64_t factor = n < 64 ? (std::uint64_t{1} << n) : kMax;
  std::uint64_t raw;
  // Dividing the maximum tests for overflow without causing it. The zero check protects the
  // division, and a zero base gives a zero delay at any attempt.
  if (base_delay_ms != 0 && factor > kMax / base_delay_ms)
    raw = kMax;
  else
    raw = base_delay_ms * factor;
  return std::min(raw, max_delay_ms.value_or(kDefaultMaxDelayMs));
}

namespace {

// The leading flag makes the whole expression case-insensitive, across its alternatives too. A
// pattern that does not compile is not logged; it shows only through ok().
std::unique_ptr<re2::RE2> compile(std::string_view text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<re2::RE2>("(?i)" + std::string(text), opts);
}

// Returns the list it fills so that a static reference can be initialised from the call, which
// makes the compilation run once even when several threads arrive first together. The pointers are
// needed because RE2 objects can be neither copied nor moved.
const std::vector<std::unique_ptr<re2::RE2>>& compiled_list(const std::vector<std::string_view>& texts,
                                                           std::vector<std::unique_ptr<re2::RE2>>& out) {
  for (auto t : texts) out.push_back(compile(t));
  return out;
}

// Error texts that mean the prompt did not fit. Some are broad enough to occur in throttling
// messages too, so is_context_overflow consults non_overflow_patterns first. The last one is
// anchored and covers replies without a body, such as "413 status code (no body)".
const std::vector<std::unique_ptr<re2::RE2>>& overflow_patterns() {
  static std::vector<std::unique_ptr<re2::RE2>>& list = *new std::vector<std::unique_ptr<re2::RE2>>();
  static const auto& once = compiled_list(
      {
          R"(prompt is too long)",
          R"(request_too_large)",
          R"(input is too long for requested model)",
          R"(exceeds the context window)",
          R"(exceeds (?:the )?(?:model'?s )?maximum context length(?: of [\d,]+ tokens?|\s*\([\d,]+\)))",
          R"(input token count.*exceeds the maximum)",
          R"(maximum prompt length is \d+)",
          R"(reduce the length of the messages)",
          R"(maximum context length is \d+ tokens)",
          R"(exceeds (?:the )?maximum allowed input length of [\d,]+ tokens?)",
          R"(input \(\d+ tokens\) is longer than the model'?s context length \(\d+ tokens\))",
          R"(exceeds the limit of \d+)",
          R"(exceeds the available context size)",
          R"(greater than the context length)",
          R"(context window exceeds limit)",
          R"(exceeded model token limit)",
          R"(too large for model with \d+ maximum context length)",
          R"(prompt has [\d,]+ tokens?, but the configured context size is [\d,]+ tokens?)",
          R"(model_context_window_exceeded)",
          R"(prompt too long; exceeded (?:max )?context length)",
          R"(range of input length should be)",
          R"(context[_ ]length[_ ]exceeded)",
          R"(too many tokens)",
          R"(token limit exceeded)",
          R"(^4(?:00|13)\s*(?:status code)?\s*\(no body\))",
      },
      list);
  return once;
}

// These veto an overflow match: "Throttling error: too many tokens" would otherwise count as an
// overflow through "too many tokens".
const std::vector<std::unique_ptr<re2::RE2>>& non_overflow_patterns() {
  static std::vector<std::unique_ptr<re2::RE2>>& list = *new std::vector<std::unique_ptr<re2::RE2>>();
  static const auto& once = compiled_list(
      {R"(^(Throttling error|Service unavailable):)", R"(rate limit)", R"(too many requests)"}, list);
  return once;
}

// One unanchored expression, so an alternative may match anywhere in the text. The dots allow for
// spelling: "rate.?limit" accepts "rate limit", "rate_limit" and "ratelimit".
const re2::RE2& retryable_pattern() {
  static const auto& p = *new auto(pattern({
      "overloaded", "rate.?limit", "too many requests", "429", "500", "502", "503", "504", "524",
      "service.?unavailable", "server.?error", "internal.?error", "provider.?returned.?error",
      "exceeded request buffer limit while retrying upstream", "network.?error", "connection.?error",
      "connection.?refused", "connection.?lost", "other side closed", "fetch failed", "getaddrinfo", "ENOTFOUND",
      "EAI_AGAIN", "upstream.?connect", "reset before headers", "socket hang up", "socket connection was closed",
      "timed? out", "timeout", "terminated", "websocket.?closed", "websocket.?error", "ended without",
      "stream ended before message_stop", "stream ended before a terminal response event",
      "http2 request did not get a response", "retry delay", "you can retry your request",
      "try your request again", "please retry your request", "ResourceExhausted",
  }));
  return *p;
}

const re2::RE2& non_retryable_limit_pattern() {
  static const auto& p = *new auto(pattern({"GoUsageLimitError", "FreeUsageLimitError", "Monthly usage limit reached",
                                 "available balance", "insufficient_quota", "out of budget", "quota exceeded",
                                 "billing"}));
  return *p;
}

bool any_match(const std::vector<std::unique_ptr<re2::RE2>>& list, std::string_view text) {
  for (const auto& re : list) {
    if (re->ok() && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace

// The alternatives are joined unescaped, so each may contain regular expression syntax. An empty
// list would produce an expression that matches every text.
std::unique_ptr<re2::RE2> pattern(const std::vector<std::string_view>& alternatives) {
  std::string joined;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i) joined += '|';
    joined += alternatives[i];
  }
  return compile(joined);
}

// Recognises an overflow in two ways: by the error text, or by token counts when the server
// accepted the prompt without an error. The second way needs a known, non-zero window.
bool is_context_overflow(const types::AssistantMessage& reply, std::optional<std::uint64_t> context_window) {
  using types::StopReason;
  if (reply.stop_reason == StopReason::Error && reply.error_message) {
    const std::string_view msg = *reply.error_message;
    if (!any_match(non_overflow_patterns(), msg) && any_match(overflow_patterns(), msg)) return true;
  }
  if (context_window && *context_window != 0) {
    const std::uint64_t a = reply.usage.input_tokens, b = reply.usage.cache_read_tokens;
    // Cached tokens fill the window as well, so they are added to the input; the sum saturates,
    // since a wrapped one would look small.
    const std::uint64_t input = a > std::numeric_limits<std::uint64_t>::max() - b
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : a + b;
    // A normal stop with more input than the window holds means that the prompt did not fit
    // although no error came. With a window of 200000, an input of 200001 is enough.
    if (reply.stop_reason == StopReason::Stop && input > *context_window) return true;
    // A length stop without any output means the prompt left no room to answer. The 1% margin
    // catches prompts that end just short of the window: 198500 of 200000 counts, 150000 does not.
    if (reply.stop_reason == StopReason::Length && reply.usage.output_tokens == 0 &&
        static_cast<double>(input) >= 0.99 * static_cast<double>(*context_window))
      return true;
  }
  return false;
}

bool is_retryable_assistant_error(const types::AssistantMessage& reply) {
  if (reply.stop_reason != types::StopReason::Error || !reply.error_message) return false;
  const std::string_view msg = *reply.error_message;
  // The limit patterns must be tested first: "429 insufficient_quota" also matches the retryable
  // "429", but waiting a few seconds does not restore a quota.
  if (RE2::PartialMatch(msg, non_retryable_limit_pattern())) return false;
  return RE2::PartialMatch(msg, retryable_pattern());
}

namespace http = tavrin_platform::http;

// A Status body goes through the summary here. When send_with_retry has already put a refused
// delay in front of a summary, that text is not a JSON object, so it is only trimmed and cut.
std::string RequestFailure::message() const {
  if (kind.is<Aborted>()) return "Request aborted";
  if (const auto* t = kind.get_if<Transport>()) return fmt::format("Request failed: {}", t->error);
  const auto& s = kind.get<Status>();
  return fmt::format("{}: {}", http::status_line(s.status), summarize_error_body(s.body));
}

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Byte length of the first `n` UTF-8 scalar values of `s` (all of it when
// shorter), and whether it is longer.
std::pair<std::size_t, bool> prefix_of_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. For "éa"
    // and n = 1 the cut falls at byte 2, after both bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return {i, true};
      ++count;
    }
  }
  return {s.size(), false};
}

bool is_visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// A header value as a decimal floating-point number.
std::optional<double> header_number(const http::Headers& headers, std::string_view name) {
  // An absent, empty or malformed value yields nothing, so the caller moves on to its next source.
  // That includes a Retry-After given as a date, whose letters fail the character check below.
  auto v = http::find_header(headers, name);
  if (!v || !is_visible_ascii_or_tab(*v)) return std::nullopt;
  const std::string text(trim(*v));
  if (text.empty()) return std::nullopt;
  // Plain decimal only: digits, one point, optional sign and exponent (no
  // hex, infinity or NaN spellings).
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The character check still lets through shapes such as "1-2" or "1.2.3"; requiring strtod to
  // consume the whole text rejects them.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

double uniform01() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // A double holds 53 significant bits, so the top 53 bits scaled by 2^-53 give evenly spaced
  // values from 0 up to, but not including, 1.
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

constexpr std::string_view kRetryTarget = "tavrin_agent::retry";

// Reads an error body up to the limit; stops early (keeping what came) at a
// failure or at the limit. The request's token also governs the body, so a
// stalled server cannot hold up a cancelled reply: nothing on cancellation.
tavrin_platform::Task<std::optional<std::string>> read_error_body(http::Response& response,
                                                                  const tavrin_platform::CancellationToken& cancel) {
  std::string body;
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await response.next_chunk();
    } catch (const http::HttpError& e) {
      if (e.kind() == http::ErrorKind::Cancelled || cancel.is_cancelled()) co_return std::nullopt;
      break;  // cut or failed: what arrived is the body
    }
    if (!chunk) break;
    // Cannot wrap: the loop goes on only after a chunk smaller than the room left, so the body
    // stays below the limit here.
    const std::size_t room = kMaxErrorBodyBytes - body.size();
    if (chunk->size() >= room) {
      body.append(*chunk, 0, room);
      // The rest of the body is not wanted, so the response is aborted instead of being read to
      // its end.
      response.abort();
      break;
    }
    body += *chunk;
  }
  co_return body;
}

}  // namespace

// Prefers error.message, then a top-level message, then the raw text. {"error":{"message":"bad
// key"}} gives "bad key", and {"error":"x","message":"y"} gives "y". A JSON message is returned in
// full; only raw text is cut.
std::string summarize_error_body(std::string_view body) {
  {
    const auto j = tavrin_platform::try_parse_json(body);
    if (j.is_object()) {
      auto e = j.find("error");
      if (e != j.end() && e->is_object()) {
        auto m = e->find("message");
        if (m != e->end() && m->is_string()) return m->get<std::string>();
      }
      auto m = j.find("message");
      if (m != j.end() && m->is_string()) return m->get<std::string>();
    }
  }
  const std::string_view t = trim(body);
  const auto [len, longer] = prefix_of_chars(t, 300);
  if (longer) return fmt::format("{}…", t.substr(0, len));
  return std::string(t);
}

// The server's explicit answer outranks the status: a 400 with "true" is retried, a 503 with
// "false" is not. The comparison is exact, so any other spelling leaves the decision to the
// status.
bool is_retryable_status(int status, const http::Headers& headers) {
  if (auto v = http::find_header(headers, "x-should-retry"); v && is_visible_ascii_or_tab(*v)) {
    if (*v == "true") return true;
    if (*v == "false") return false;
  }
  return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  // Attempts count from 0 here: 0.5, 1, 2 and 4 seconds, then 8 from attempt 4 on. Limiting the
  // exponent to 16 does not alter the result, as the cap is reached long before.
  const double base = std::min(0.5 * std::pow(2.0, static_cast<double>(std::min<std::uint32_t>(attempt, 16))), 8.0);
  // The jitter only shortens the delay, by less than a quarter, so clients that failed together do
  // not all return together. Attempt 0 waits between 375 and 500 ms.
  const double secs = base * (1.0 - 0.25 * uniform01());
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000.0));
}

// An error means that the server asked for more than the caller will wait, which ends the retries
// instead of shortening the wait. With "retry-after: 90" and a maximum of 60000 the text is
// "Server requested 90s retry delay (max: 60s)".
Result<std::chrono::milliseconds, std::string> retry_delay(const http::Headers& headers, std::uint32_t attempt,
                                             std::uint64_t max_delay_ms) {
  // The millisecond header wins over the one in seconds, and the backoff serves only when neither
  // holds a usable number.
  std::optional<double> ms = header_number(headers, "retry-after-ms");
  if (!ms) {
    if (auto s = header_number(headers, "retry-after")) ms = *s * 1000.0;
  }
  if (!ms) return backoff_delay(attempt);
  const double d = *ms;
  // A maximum of 0 switches the limit off. Both figures in the message are rounded up to whole
  // seconds, so 60500 against 60000 reads as 61s and 60s.
  if (max_delay_ms != 0 && d > static_cast<double>(max_delay_ms)) {
    // The request can be any size (1e30, an overflow to infinity): it is
    // shown saturated at the largest 64-bit value rather than cast.
    return Err(fmt::format("Server requested {}s retry delay (max: {}s)",
                           tavrin_platform::number::saturating_u64(std::ceil(d / 1000.0)),
                           max_delay_ms / 1000 + (max_delay_ms % 1000 != 0 ? 1 : 0)));
  }
  if (!(d > 0)) return std::chrono::milliseconds(0);  // negative or NaN
  // An uncapped, absurd request still has to fit the duration type.
  const double capped = std::min(d, 1e15);
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

// Makes at most max_retries + 1 attempts and calls `build` anew for each. Success is any 2xx,
// returned with its body unread; other results come back as a RequestFailure. Exceptions other
// than HttpError pass through to the caller.
tavrin_platform::Task<Result<http::Response, RequestFailure>> send_with_retry(http::Client& client,
                                                                              RequestBuilder build,
                                                                              tavrin_platform::CancellationToken cancel,
                                                                              std::uint32_t max_retries,
                                                                              std::uint64_t max_retry_delay_ms) {
  using Out = Result<http::Response, RequestFailure>;
  const auto aborted = [] { return Out(Err(RequestFailure{RequestFailure::Aborted{}})); };
  std::uint32_t retries_left = max_retries;
  for (;;) {
    if (cancel.is_cancelled()) co_return aborted();
    // Zero-based, for the backoff: with two retries the attempts are 0, 1 and 2.
    const std::uint32_t attempt = max_retries - retries_left;
    RequestFailure failure;
    std::chrono::milliseconds delay{0};
    std::optional<http::Response> response;
    bool retry = false;
    try {
      // The client races the token itself and fails with Cancelled.
      response.emplace(co_await client.send(build(), cancel));
    } catch (const http::HttpError& e) {
      // Cancellation is tested before the error is classified, so a connection that breaks as the
      // token fires counts as aborted and is not retried.
      if (e.kind() == http::ErrorKind::Cancelled || cancel.is_cancelled()) co_return aborted();
      failure = RequestFailure{RequestFailure::Transport{e.what()}};
      // A refused request (bad URL or header) cannot succeed on a retry.
      retry = retries_left > 0 && e.kind() != http::ErrorKind::InvalidRequest;
      if (retry) delay = backoff_delay(attempt);
    }
    if (response) {
      const int status = response->status();
      if (status >= 200 && status <= 299) co_return Out(std::move(*response));
      std::optional<Result<std::chrono::milliseconds, std::string>> wait;
      // Stays empty when no retry is left or the status rules one out, which keeps `retry` false
      // below.
      if (retries_left > 0 && is_retryable_status(status, response->headers()))
        wait = retry_delay(response->headers(), attempt, max_retry_delay_ms);
      // The body is read even when a retry follows, because the failure built from it is also what
      // the log entry shows.
      auto body = co_await read_error_body(*response, cancel);
      if (!body) co_return aborted();
      const auto code = static_cast<std::uint16_t>(status);
      // The refused delay goes in front of the server's own message, and `retry` stays false, so
      // the loop ends here with both reasons in the text.
      if (wait && !wait->ok()) {
        failure = RequestFailure{
            RequestFailure::Status{code, fmt::format("{}. {}", wait->error(), summarize_error_body(*body))}};
      } else {
        failure = RequestFailure{RequestFailure::Status{code, std::move(*body)}};
        if (wait) {
          retry = true;
          delay = wait->value();
        }
      }
    }
    if (!retry) co_return Out(Err(std::move(failure)));
    // Cannot wrap: both places that set `retry` require at least one retry to be left.
    --retries_left;
    tavrin_platform::log::debug(kRetryTarget, "retrying provider request",
                                {{"delay", fmt::format("{}", delay)},
                                 {"retries_left", std::to_string(retries_left)},
                                 {"error", failure.message()}});
    // A false result means the token cut the wait short, so no further request is sent.
    if (!co_await tavrin_platform::sleep_for(delay, cancel)) co_return aborted();
  }
}

}  // namespace tavrin_agent::retry
