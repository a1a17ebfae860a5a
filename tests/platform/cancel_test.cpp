#include "platform/cancel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/channel.hpp"
#include "platform/task_group.hpp"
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
  // The token is the only thing that can end the await: a cancel that did
  // not reach a waiter would leave it hanging until the run gives up. The
  // cancel waits until the task has started (a token cancelled before it
  // awaits completes at once, which proves nothing here); what little is
  // left of the race can only pick the already-cancelled case.
  std::promise<void> started;
  std::thread canceller([t, running = started.get_future()] {
    running.wait();
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  tavrin_test::run([](CancellationToken t, std::promise<void>& started) -> Task<void> {
    started.set_value();
    co_await t.cancelled();
  }(t, started));
  canceller.join();
  EXPECT_TRUE(t.is_cancelled());
}

TEST(CancellationToken, SleepStopsEarlyAndTimeoutsFire) {
  CancellationToken t;
  auto r = tavrin_test::run([](CancellationToken t) -> Task<std::pair<bool, bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    TaskGroup tasks("cancel test");
    tasks.spawn(ex, [](CancellationToken t) -> Task<void> {
      co_await sleep_for(10ms);
      t.cancel();
    }(t), "canceller");
    bool slept = co_await sleep_for(30s, t);
    co_await tasks.join();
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
  // The other side of each race never ends by itself (a time-out far past
  // the run's limit, a token nobody cancels): a race that waited for it
  // instead of rethrowing would end in the run's own time-out, whose
  // message the check below refuses.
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
        if (i == 0) co_await with_timeout(300s, f());
        if (i == 1) co_await with_timeout(300s, fv());
        if (i == 2) co_await or_cancel(t, f());
        if (i == 3) co_await or_cancel(t, fv());
      }(i, token, fails, fails_void));
      ADD_FAILURE() << "race " << i << " swallowed the exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task failed") << "race " << i;
    }
  }
}

// Races on the four-thread runtime whose winner is completed from another
// thread while the loser is still setting up its wait: a round whose
// cancellation went astray between threads would leave the loser waiting
// for ever and the run at its limit.
TEST(Racing, EveryRoundCancelsItsLoser) {
  // One thread fires every round's winner: a thread started per round made
  // the test slow on a loaded machine, and a round stopped by the run's
  // bound would have left it unjoined. The pool outlives the rounds.
  boost::asio::thread_pool firing(1);
  auto rounds = [&firing]() -> Task<int> {
    int first_wins = 0;
    for (int i = 0; i < 3000; ++i) {
      CancellationToken fired;
      CancellationToken never;
      boost::asio::post(firing, [fired] { fired.cancel(); });
      auto r = co_await race(fired.cancelled(), never.cancelled(), sleep_for(300s));
      first_wins += r.index() == 0 ? 1 : 0;
    }
    co_return first_wins;
  };
  // The bound only guards against a hang: a lost cancellation waits the
  // loser's 300 s, so rounds need not be quick.
  EXPECT_EQ(tavrin_test::run(rounds(), std::chrono::minutes(15)), 3000);
  firing.join();
}

// all_of gives every value, and when one side throws the other, which
// would otherwise wait for ever, is cancelled and the exception goes up.
TEST(Racing, AllOfJoinsOrStopsAtTheFirstFailure) {
  auto both = tavrin_test::run([]() -> Task<std::tuple<int, std::string>> {
    co_return co_await all_of([]() -> Task<int> { co_return 4; }(), []() -> Task<std::string> { co_return "two"; }());
  }());
  EXPECT_EQ(both, std::make_tuple(4, std::string("two")));
  try {
    tavrin_test::run([]() -> Task<void> {
      CancellationToken never;
      co_await all_of(never.cancelled(), []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("one side failed");
      }());
    }());
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "one side failed");
  }
}

// Waits that end quietly once cancelled, raced by first_woken: a value that
// wakes the losing readable() after the race was decided stays queued for
// the next read, however the two sides' completions fall; and a race
// cancelled as a whole throws operation_aborted, ends each wait, and
// leaves none parked to take a later value.
TEST(Racing, QuietLosersLoseNothingAndACancelledRaceThrows) {
  struct Case {
    const char* name;
    bool cancel_the_race;
  };
  const Case cases[] = {{"decided by the other side", false}, {"cancelled as a whole", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded_channel<int>();
    auto [other_tx, other_rx] = unbounded_channel<int>();
    const auto got = tavrin_test::run([](bool cancel_the_race, Sender<int> tx, Receiver<int> rx,
                                         Receiver<int> other_rx) -> Task<std::optional<int>> {
      const auto ex = co_await boost::asio::this_coro::executor;
      if (!cancel_the_race) {
        // The other side resumes once, then sends the value that wakes the
        // readable() it is about to beat.
        auto sends = [](Sender<int> tx) -> Task<bool> {
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          EXPECT_TRUE(tx.try_send(7));
          co_return true;
        };
        const std::size_t first = co_await first_woken(rx.readable(), sends(tx));
        EXPECT_LE(first, 1u);
        co_return rx.try_recv();
      }
      auto code = std::make_shared<boost::system::error_code>();
      TaskGroup tasks("quiet race");
      tasks.spawn(ex, [](Receiver<int>& rx, Receiver<int>& other_rx,
                         std::shared_ptr<boost::system::error_code> code) -> Task<void> {
        try {
          (void)co_await first_woken(rx.readable(), other_rx.readable());
          ADD_FAILURE() << "a cancelled race ended as if woken";
        } catch (const boost::system::system_error& e) {
          *code = e.code();
        }
      }(rx, other_rx, code), "race");
      EXPECT_TRUE(co_await tasks.stop(std::chrono::seconds(30)));
      EXPECT_EQ(*code, boost::asio::error::operation_aborted);
      // Nothing of the race is left waiting to take the value.
      EXPECT_TRUE(tx.try_send(7));
      co_return rx.try_recv();
    }(c.cancel_the_race, tx, std::move(rx), std::move(other_rx)));
    EXPECT_EQ(got, 7);
  }
}

// A race that the token or the time-out wins stops the task through the
// wait it is in, and awaits it: once the race gives nullopt the task's
// frame is gone (what it held is freed) and its wait is no longer parked
// to take a later value. Run from a strand, the task runs on that strand,
// with no other started for the race.
TEST(Racing, AStoppedTaskIsAwaitedOnTheCallersStrandAndLeavesNothingWaiting) {
  enum class Stop { token, timeout };
  for (const Stop by : {Stop::token, Stop::timeout}) {
    SCOPED_TRACE(by == Stop::token ? "token" : "time-out");
    auto [tx, rx] = unbounded_channel<int>();
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> held_by_task = held;
    const auto outcome = tavrin_test::run(
        on_strand([](Stop by, Receiver<int>& rx, std::shared_ptr<int> held) -> Task<std::array<bool, 4>> {
          const Executor caller = co_await boost::asio::this_coro::executor;
          auto waits = [](CancellationToken token, Receiver<int>& rx, std::shared_ptr<int> held) -> Task<int> {
            // Fired from inside: the stop can only reach the wait below.
            token.cancel();
            auto got = co_await rx.recv();
            (void)held;
            co_return got.value_or(-1);
          };
          auto where = [](Executor caller) -> Task<bool> {
            co_return (co_await boost::asio::this_coro::executor) == caller;
          };
          CancellationToken token;
          std::optional<int> got;
          std::optional<bool> won_on_strand;
          if (by == Stop::token) {
            got = co_await or_cancel(token, waits(token, rx, std::move(held)));
            won_on_strand = co_await or_cancel(CancellationToken(), where(caller));
          } else {
            got = co_await with_timeout(std::chrono::milliseconds(1), waits(CancellationToken(), rx, std::move(held)));
            won_on_strand = co_await with_timeout(std::chrono::hours(1), where(caller));
          }
          co_return std::array<bool, 4>{got.has_value(), is_strand(caller), won_on_strand.has_value(),
                                        won_on_strand.value_or(false)};
        }(by, rx, std::move(held))));
    EXPECT_FALSE(outcome[0]) << "the stopped task gave a value";
    EXPECT_TRUE(outcome[1]) << "the caller was not on a strand";
    EXPECT_TRUE(outcome[2]) << "the task that should win lost";
    EXPECT_TRUE(outcome[3]) << "the task ran off the caller's strand";
    EXPECT_TRUE(held_by_task.expired());
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(rx.try_recv(), 5);
  }
}
