#include "platform/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/async.hpp"

using namespace tavrin_platform;
using namespace std::chrono_literals;

TEST(CancellationToken, ParentReachesChildrenButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndUnregister) {
  CancellationToken t;
  int runs = 0, dropped = 0;
  auto keep = t.on_cancel([&] { ++runs; });
  {
    auto gone = t.on_cancel([&] { ++dropped; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a cancelled token runs at once.
  int late = 0;
  auto r = t.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, AwaitingCompletesWhenCancelledFromAnotherThread) {
  CancellationToken t;
  std::thread canceller([t] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  auto start = Clock::now();
  tavrin_test::run([](CancellationToken t) -> Task<void> { co_await t.cancelled(); }(t));
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(CancellationToken, SleepStopsEarlyAndTimeoutsFire) {
  CancellationToken t;
  auto r = tavrin_test::run([](CancellationToken t) -> Task<std::pair<bool, bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    spawn_detached(ex, [](CancellationToken t) -> Task<void> {
      co_await sleep_for(10ms);
      t.cancel();
    }(t));
    bool slept = co_await sleep_for(30s, t);
    // A time-out shorter than the task wins.
    auto timed = co_await with_timeout(20ms, []() -> Task<int> {
      co_await sleep_for(30s);
      co_return 1;
    }());
    co_return std::pair{slept, timed.has_value()};
  }(t), 10s);
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.second);
}

TEST(CancellationToken, OrCancelReturnsTheValueWhenTheTaskWins) {
  CancellationToken t;
  auto v = tavrin_test::run([](CancellationToken t) -> Task<std::optional<int>> {
    co_return co_await or_cancel(t, []() -> Task<int> { co_return 7; }());
  }(t));
  EXPECT_EQ(v, 7);
  t.cancel();
  auto none = tavrin_test::run([](CancellationToken t) -> Task<std::optional<int>> {
    co_return co_await or_cancel(t, []() -> Task<int> { co_return 7; }());
  }(t));
  EXPECT_FALSE(none.has_value());
}

TEST(CancellationToken, RacesRethrowTheTasksExceptionAtOnce) {
  auto start = Clock::now();
  auto fails = []() -> Task<int> {
    co_await sleep_for(10ms);
    throw std::runtime_error("task failed");
  };
  auto fails_void = []() -> Task<void> {
    co_await sleep_for(10ms);
    throw std::runtime_error("task failed");
  };
  CancellationToken token;
  for (int i = 0; i < 4; ++i) {
    try {
      tavrin_test::run([](int i, CancellationToken t, decltype(fails) f, decltype(fails_void) fv) -> Task<void> {
        if (i == 0) co_await with_timeout(30s, f());
        if (i == 1) co_await with_timeout(30s, fv());
        if (i == 2) co_await or_cancel(t, f());
        if (i == 3) co_await or_cancel(t, fv());
      }(i, token, fails, fails_void), 20s);
      ADD_FAILURE() << "race " << i << " swallowed the exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task failed") << "race " << i;
    }
  }
  EXPECT_LT(Clock::now() - start, 5s);
}
