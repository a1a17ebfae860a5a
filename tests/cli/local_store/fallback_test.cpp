/*
 * Checks read_or, which runs a read and returns a given fallback when the store fails. Each case
 * damages a fresh store, runs a read through read_or, and looks at both the result and the text on
 * stderr. A failure of another kind must reach the caller instead.
 */
#include "cli/local_store/fallback.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "store_test_util.hpp"

using namespace tavrin::local_store;
using namespace tavrin_test;

TEST(LocalStoreFallback, AFailedReadIsLoggedAndGivesTheFallback) {
  const struct {
    const char* name;
    // Runs before the capture starts, so the captured text comes from the read alone.
    std::function<void(Rows&)> break_it;
    std::function<std::int64_t(LocalStore&)> read;
    const char* cause;  // in the logged error
  } cases[] = {
      // The row's text is its id, which is no message.
      {"a stored row that does not decode", [](Rows& t) { t.upsert(Rows::row("c", "b1", 1)); },
       [](LocalStore& s) { return std::int64_t(s.text_messages("c", std::nullopt, std::nullopt).size()); },
       "decoding stored message"},
      {"a statement SQLite refuses", [](Rows& t) { t.conn.exec("DROP TABLE messages"); },
       [](LocalStore& s) { return s.heard_count("c", "bot-a"); }, "no such table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows t;
    c.break_it(t);
    testing::internal::CaptureStderr();
    // The fallback is -1 because no list size can be -1, so getting it shows that the read gave no
    // value of its own.
    const auto got = read_or<std::int64_t>(-1, "tavrin::test", "reading for a test", "chat-c",
                                           [&] { return c.read(t.store); });
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, -1);
    EXPECT_NE(logged.find("reading for a test"), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.cause), std::string::npos) << logged;
    EXPECT_NE(logged.find("chat-c"), std::string::npos) << logged;
  }
}

TEST(LocalStoreFallback, AnyOtherFailureGoesUp) {
  // The std::logic_error stands for a bug in the program; returning 0 here would hide it.
  EXPECT_THROW(read_or<int>(0, "tavrin::test", "reading for a test", "c", []() -> int { throw std::logic_error("bug"); }),
               std::logic_error);
}
