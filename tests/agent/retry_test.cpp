/*
 * Checks the retry rules and the agent's message queue as plain calls, with no server or event
 * loop. The retry tests build assistant messages by hand, since the classifiers judge a reply by
 * its stop reason, error text and token usage.
 */
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/retry.hpp"

namespace {

using namespace tavrin_agent;

TEST(RetryPolicy, DelayDoublesAndCaps) {
  retry::RetryPolicy p{std::nullopt, 1000, 3, true};
  // Attempt 0 waits as long as attempt 1; doubling starts with attempt 2.
  EXPECT_EQ(p.delay_ms(0), 1000u);
  EXPECT_EQ(p.delay_ms(1), 1000u);
  EXPECT_EQ(p.delay_ms(2), 2000u);
  EXPECT_EQ(p.delay_ms(3), 4000u);
  // 1000 * 2^6 would be 64000, above the default cap of 60000.
  EXPECT_EQ(p.delay_ms(7), 60000u);
  EXPECT_EQ(p.delay_ms(64), 60000u);
  EXPECT_EQ(p.delay_ms(UINT32_MAX), 60000u);
  retry::RetryPolicy zero{std::nullopt, 0, 3, true};
  EXPECT_EQ(zero.delay_ms(64), 0u);
  retry::RetryPolicy uncapped{UINT64_MAX, 3, 3, true};
  // 3 * 2^63 does not fit in 64 bits and must saturate, not wrap; 3 * 2^62 on the next line still
  // fits.
  EXPECT_EQ(uncapped.delay_ms(64), UINT64_MAX);
  EXPECT_EQ(uncapped.delay_ms(63), std::uint64_t{3} << 62);
  EXPECT_EQ(uncapped.delay_ms(65), UINT64_MAX);  // 3 * 2^64 saturates
}

types::AssistantMessage failed(std::string msg) {
  auto m = types::AssistantMessage::empty("p", "m");
  m.stop_reason = types::StopReason::Error;
  m.error_message = std::move(msg);
  return m;
}

TEST(Retry, RetryableErrors) {
  EXPECT_TRUE(retry::is_retryable_assistant_error(failed("503 Service Unavailable: upstream")));
  EXPECT_TRUE(retry::is_retryable_assistant_error(failed("Request failed: connection refused")));
  EXPECT_FALSE(retry::is_retryable_assistant_error(failed("Provider stream ended before completion")));
  // The quota text outweighs the 429 status, so this is final.
  EXPECT_FALSE(retry::is_retryable_assistant_error(failed("429 insufficient_quota")));
  EXPECT_FALSE(retry::is_retryable_assistant_error(failed("401 Unauthorized: invalid API key")));
  auto ok = types::AssistantMessage::empty("p", "m");
  // An error text alone is not enough: the stop reason must be Error too.
  ok.error_message = "503";
  EXPECT_FALSE(retry::is_retryable_assistant_error(ok));
}

TEST(Retry, ContextOverflow) {
  EXPECT_TRUE(retry::is_context_overflow(failed("prompt is too long: 300000 tokens"), std::nullopt));
  // Rate limit wording wins over the overflow wording.
  EXPECT_FALSE(retry::is_context_overflow(failed("rate limit; prompt is too long"), std::nullopt));
  auto m = types::AssistantMessage::empty("p", "m");
  m.usage.input_tokens = 200;
  m.usage.cache_read_tokens = 10;
  // Cached tokens count as input: 200 + 10 exceeds the window of 200. Without a known window,
  // usage proves nothing.
  EXPECT_TRUE(retry::is_context_overflow(m, 200));
  EXPECT_FALSE(retry::is_context_overflow(m, std::nullopt));
  m.usage.cache_read_tokens = 0;
  m.usage.input_tokens = 190;
  EXPECT_FALSE(retry::is_context_overflow(m, 200));
  m.stop_reason = types::StopReason::Length;
  m.usage.input_tokens = 198;
  // Stopped for length with no output and 198 of 200 tokens used, so the prompt left no room. A
  // single output token makes it an ordinary cut-off.
  EXPECT_TRUE(retry::is_context_overflow(m, 200));
  m.usage.output_tokens = 1;
  EXPECT_FALSE(retry::is_context_overflow(m, 200));
}

TEST(AgentMessageQueue, DrainOneOrAll) {
  agent::AgentMessageQueue one(false);
  // A copy shares the queue: what is pushed through one is drained through the other.
  auto copy = one;
  for (int i = 0; i < 3; ++i) copy.push(types::UserMessage::text(std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    auto got = one.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get<types::UserMessage>().content[0].as_text(), std::to_string(i));
  }
  EXPECT_TRUE(one.drain().empty());
  EXPECT_TRUE(copy.is_empty());
  agent::AgentMessageQueue all(true);
  all.push(types::UserMessage::text("a"));
  all.push(types::UserMessage::text("b"));
  EXPECT_EQ(all.drain().size(), 2u);
  EXPECT_TRUE(all.is_empty());
}

}  // namespace
