#include "agent/retry.hpp"

#include <re2/re2.h>

#include <limits>

namespace tavrin_agent::retry {

std::uint64_t RetryPolicy::delay_ms(std::uint32_t attempt) const {
  const std::uint32_t n = (attempt == 0 ? 1 : attempt) - 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t factor = n < 64 ? (std::uint64_t{1} << n) : kMax;
  std::uint64_t raw;
  if (base_delay_ms != 0 && factor > kMax / base_delay_ms)
    raw = kMax;
  else
    raw = base_delay_ms * factor;
  return std::min(raw, max_delay_ms.value_or(kDefaultMaxDelayMs));
}

namespace {

std::unique_ptr<re2::RE2> compile(std::string_view text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<re2::RE2>("(?i)" + std::string(text), opts);
}

const std::vector<std::unique_ptr<re2::RE2>>& compiled_list(const std::vector<std::string_view>& texts,
                                                           std::vector<std::unique_ptr<re2::RE2>>& out) {
  for (auto t : texts) out.push_back(compile(t));
  return out;
}

const std::vector<std::unique_ptr<re2::RE2>>& overflow_patterns() {
  static std::vector<std::unique_ptr<re2::RE2>> list;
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

const std::vector<std::unique_ptr<re2::RE2>>& non_overflow_patterns() {
  static std::vector<std::unique_ptr<re2::RE2>> list;
  static const auto& once = compiled_list(
      {R"(^(Throttling error|Service unavailable):)", R"(rate limit)", R"(too many requests)"}, list);
  return once;
}

const re2::RE2& retryable_pattern() {
  static const auto p = pattern({
      "overloaded", "rate.?limit", "too many requests", "429", "500", "502", "503", "504", "524",
      "service.?unavailable", "server.?error", "internal.?error", "provider.?returned.?error",
      "exceeded request buffer limit while retrying upstream", "network.?error", "connection.?error",
      "connection.?refused", "connection.?lost", "other side closed", "fetch failed", "getaddrinfo", "ENOTFOUND",
      "EAI_AGAIN", "upstream.?connect", "reset before headers", "socket hang up", "socket connection was closed",
      "timed? out", "timeout", "terminated", "websocket.?closed", "websocket.?error", "ended without",
      "stream ended before message_stop", "stream ended before a terminal response event",
      "http2 request did not get a response", "retry delay", "you can retry your request",
      "try your request again", "please retry your request", "ResourceExhausted",
  });
  return *p;
}

const re2::RE2& non_retryable_limit_pattern() {
  static const auto p = pattern({"GoUsageLimitError", "FreeUsageLimitError", "Monthly usage limit reached",
                                 "available balance", "insufficient_quota", "out of budget", "quota exceeded",
                                 "billing"});
  return *p;
}

bool any_match(const std::vector<std::unique_ptr<re2::RE2>>& list, std::string_view text) {
  for (const auto& re : list) {
    if (re->ok() && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<re2::RE2> pattern(const std::vector<std::string_view>& alternatives) {
  std::string joined;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i) joined += '|';
    joined += alternatives[i];
  }
  return compile(joined);
}

bool is_context_overflow(const types::AssistantMessage& reply, std::optional<std::uint64_t> context_window) {
  using types::StopReason;
  if (reply.stop_reason == StopReason::Error && reply.error_message) {
    const std::string_view msg = *reply.error_message;
    if (!any_match(non_overflow_patterns(), msg) && any_match(overflow_patterns(), msg)) return true;
  }
  if (context_window && *context_window != 0) {
    const std::uint64_t a = reply.usage.input_tokens, b = reply.usage.cache_read_tokens;
    const std::uint64_t input = a > std::numeric_limits<std::uint64_t>::max() - b
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : a + b;
    if (reply.stop_reason == StopReason::Stop && input > *context_window) return true;
    if (reply.stop_reason == StopReason::Length && reply.usage.output_tokens == 0 &&
        static_cast<double>(input) >= 0.99 * static_cast<double>(*context_window))
      return true;
  }
  return false;
}

bool is_retryable_assistant_error(const types::AssistantMessage& reply) {
  if (reply.stop_reason != types::StopReason::Error || !reply.error_message) return false;
  const std::string_view msg = *reply.error_message;
  if (RE2::PartialMatch(msg, non_retryable_limit_pattern())) return false;
  return RE2::PartialMatch(msg, retryable_pattern());
}

}  // namespace tavrin_agent::retry
