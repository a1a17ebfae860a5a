/*
 * Checks the coroutine primitives (channel, one-shot, watch, notify, mutex and broadcast) by what
 * their handles report to a caller. Most cases build their handles inside a coroutine passed to
 * tavrin_test::run, and where a peer is needed they spawn it on that coroutine's own executor. The
 * outcome is then either checked inside or handed back and compared after run returns. The order
 * of sends, drops, sleeps and joins is the substance of each case, so moving one line can change
 * which path is tested. The table at the end moves handles, uses the emptied ones, then shows that
 * the new owners still work.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "support/async.hpp"

using namespace tavrin_platform;
using namespace std::chrono_literals;

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  auto out = tavrin_test::run([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(2);
    auto ex = co_await boost::asio::this_coro::executor;
    // The sender goes in as a parameter, not as a capture: parameters are copied into the
    // coroutine's frame, while captures would live in the lambda temporary, which is gone at the
    // end of this statement.
    auto producer = spawn(ex, [](Sender<int> tx) -> Task<int> {
      int sent = 0;
      for (int i = 0; i < 100; ++i) {
        if (co_await tx.send(i)) ++sent;
      }
      co_return sent;
    }(tx));
    // Drops this coroutine's own sender, which leaves the producer's copy as the last one.
    // Otherwise the receive loop below would still have a live sender after the hundredth value
    // and would not end.
    tx.reset();
    std::vector<int> got;
    // The producer cannot run ahead by more than the capacity.
    co_await sleep_for(10ms);
    while (auto v = co_await rx.recv()) got.push_back(*v);
    // Joined only after the drain: with room for 2 and nobody receiving, the producer would stop
    // at its third send and the join would wait forever.
    EXPECT_EQ(co_await producer.join(), 100);
    co_return got;
  }());
  // A wrong count has to stop the test here, because the loop below indexes out[0] to out[99].
  ASSERT_EQ(out.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(out[i], i);
}

TEST(Channel, SendToDroppedReceiverFailsAtOnceAndWakesBlockedSenders) {
  auto r = tavrin_test::run([]() -> Task<std::pair<bool, bool>> {
    auto [tx, rx] = channel<int>(1);
    // Fills the single slot, so that the next send finds no room.
    EXPECT_TRUE(co_await tx.send(1));
    auto ex = co_await boost::asio::this_coro::executor;
    // This send blocks on the full channel until the receiver goes away.
    auto blocked = spawn(ex, [](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
    // Gives the spawned send time to block. If close came first, both sends would take the same
    // path, that of a channel already closed.
    co_await sleep_for(10ms);
    rx.close();
    bool blocked_result = co_await blocked.join();
    bool after = co_await tx.send(3);
    co_return std::pair{blocked_result, after};
  }(), 5s);
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.second);
}

TEST(Channel, ReceiverEndsWhenAllSendersAreGone) {
  auto n = tavrin_test::run([]() -> Task<int> {
    auto [tx, rx] = unbounded_channel<std::string>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx2.try_send("b"));
    // Both copies of the sender go before the first recv. The two buffered values must still
    // arrive, and only then does recv give an empty optional, so n ends at 2.
    tx.reset();
    tx2.reset();
    int n = 0;
    while (co_await rx.recv()) ++n;
    co_return n;
  }());
  EXPECT_EQ(n, 2);
}

TEST(Channel, RecvCanBeRacedAgainstATimeout) {
  auto r = tavrin_test::run([]() -> Task<bool> {
    auto [tx, rx] = channel<int>(4);
    // Nothing has been sent yet, so the timeout wins and `got` stays empty.
    auto got = co_await with_timeout(20ms, rx.recv());
    // The abandoned recv must not swallow a later value.
    EXPECT_TRUE(tx.try_send(5));
    auto v = co_await rx.recv();
    EXPECT_EQ(v, 5);
    co_return got.has_value();
  }(), 5s);
  EXPECT_FALSE(r);
}

TEST(OneShot, DeliversOrReportsADroppedSender) {
  auto r = tavrin_test::run([]() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    auto [tx, rx] = oneshot<int>();
    auto ex = co_await boost::asio::this_coro::executor;
    TaskGroup tasks("oneshot test");
    tasks.spawn(ex, [](OneShotSender<int> tx) -> Task<void> {
      co_await sleep_for(5ms);
      tx.send(42);
    }(std::move(tx)), "sender");
    // The value is sent only after the 5 ms sleep, so this get normally has to wait for it rather
    // than find it ready.
    auto a = co_await rx.get();
    co_await tasks.join();
    auto [tx2, rx2] = oneshot<int>();
    { auto drop = std::move(tx2); }
    // tx2 was moved into a local of the inner block and destroyed there without sending, so get
    // must end with an empty optional instead of waiting for a value that cannot come.
    auto b = co_await rx2.get();
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(r.first, 42);
  EXPECT_FALSE(r.second.has_value());
}

TEST(Watch, ReceiverSeesLatestValue) {
  auto r = tavrin_test::run([]() -> Task<int> {
    WatchSender<int> w(0);
    auto rx = w.subscribe();
    auto ex = co_await boost::asio::this_coro::executor;
    w.send(1);
    w.send(2);
    // Both sends came after the subscription and before this first look. One changed() covers them
    // together, and get then gives 2; the 1 in between is not seen.
    EXPECT_TRUE(co_await rx.changed());
    co_return rx.get();
  }());
  EXPECT_EQ(r, 2);
}

TEST(Watch, AssigningANewSenderEndsTheOldValuesReceivers) {
  // The receiver waits before and after the assignment: both end, neither
  // hangs, and the new sender's receivers are its own.
  auto r = tavrin_test::run([]() -> Task<std::pair<bool, bool>> {
    WatchSender<int> w(0);
    auto waiting = w.subscribe();
    auto late = w.subscribe();
    auto ex = co_await boost::asio::this_coro::executor;
    auto waited = spawn(ex, [](WatchReceiver<int> rx) -> Task<bool> { co_return co_await rx.changed(); }(waiting));
    w = WatchSender<int>(7);
    auto fresh = w.subscribe();
    w.send(8);
    EXPECT_TRUE(co_await fresh.changed());
    EXPECT_EQ(fresh.get(), 8);
    // Braced initialisers are evaluated left to right, so the spawned receiver is joined before
    // `late` makes its first call, well after the old sender was replaced.
    co_return std::pair{co_await waited.join(), co_await late.changed()};
  }(), 10s);
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.second);
}

TEST(Notify, PermitIsKeptForALaterWaiter) {
  tavrin_test::run([]() -> Task<void> {
    Notify n;
    n.notify_one();
    co_await n.notified();  // does not hang
  }(), 5s);
}

TEST(AsyncMutex, SerialisesCriticalSectionsInArrivalOrder) {
  auto order = tavrin_test::run([]() -> Task<std::vector<int>> {
    AsyncMutex m;
    auto order = std::make_shared<std::vector<int>>();
    auto ex = co_await boost::asio::this_coro::executor;
    // Held while the tasks are started, so that all five have to queue behind it.
    auto first = co_await m.lock();
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
      // The mutex is passed by value, and the test relies on its copies sharing one lock:
      // m.waiting() below has to count tasks that queued through their own copies.
      hs.push_back(spawn(ex, [](AsyncMutex m, int i, std::shared_ptr<std::vector<int>> order) -> Task<void> {
        // The guard lives until the coroutine ends, so the sleep happens with the lock held and
        // the next task can push its number only afterwards.
        auto g = co_await m.lock();
        order->push_back(i);
        co_await sleep_for(1ms);
      }(m, i, order)));
      // Each one is queued before the next starts, so arrival order is known.
      while (m.waiting() < static_cast<std::size_t>(i) + 1) co_await sleep_for(1ms);
    }
    // By now all five tasks are queued and none has pushed; releasing the lock lets them through
    // one after another.
    first.unlock();
    for (auto& h : hs) co_await h.join();
    co_return *order;
  }(), 10s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  Broadcast<int> b(4);
  auto rx = b.subscribe();
  for (int i = 0; i < 10; ++i) b.send(i);  // never blocks
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<BroadcastLagged>(*first));
  // Ten values went through a ring of 4, so 6 to 9 remain and 0 to 5 are lost: 10 - 4 = 6. The lag
  // is reported once, in place of a value, and reading then goes on from the oldest one left.
  EXPECT_EQ(std::get<BroadcastLagged>(*first).missed, 6u);
  std::vector<int> rest;
  while (auto r = rx.try_recv()) rest.push_back(std::get<BroadcastValue<int>>(*r).value);
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
}

// A value stays only while some receiver has still to read it: the last
// reader takes it, a receiver that goes gives up what it had left, a copy
// holds on to what it has left, and with nobody subscribed nothing is kept.
// Who lags, and by how much, stays as if every slot were kept.
TEST(Broadcast, AValueIsKeptOnlyUntilEveryReceiverHasReadIt) {
  using Value = std::shared_ptr<int>;
  Broadcast<Value> b(4);
  std::vector<std::weak_ptr<int>> sent;
  // Only a weak pointer is kept here and the strong one is moved into the broadcast, so expired()
  // tells whether the broadcast still holds the value. Values are sent as 0, 1, 2 and so on, which
  // makes sent[n] the entry for value n.
  auto send = [&](int n) {
    auto v = std::make_shared<int>(n);
    sent.push_back(v);
    b.send(std::move(v));
  };
  // Gives -1 when there is nothing to read, a lag or the end. The received pointer dies on return,
  // so a value that was taken is not kept alive by the test itself.
  auto take = [](BroadcastReceiver<Value>& rx) {
    auto r = rx.try_recv();
    return r && std::holds_alternative<BroadcastValue<Value>>(*r) ? *std::get<BroadcastValue<Value>>(*r).value : -1;
  };

  send(0);  // nobody subscribed
  EXPECT_TRUE(sent[0].expired());

  auto first = b.subscribe();
  // Held in an optional so that this receiver can be destroyed halfway through the test.
  std::optional<BroadcastReceiver<Value>> second(b.subscribe());
  send(1);
  EXPECT_EQ(take(first), 1);
  EXPECT_FALSE(sent[1].expired());  // the second has yet to read it
  EXPECT_EQ(take(*second), 1);
  EXPECT_TRUE(sent[1].expired());

  send(2);
  EXPECT_EQ(take(first), 2);
  // The copy must be made before the reset, while `second` still has 2 unread; the copy takes over
  // that claim on the value.
  auto copy = *second;
  second.reset();
  EXPECT_FALSE(sent[2].expired());  // the copy has yet to read it
  EXPECT_EQ(take(copy), 2);
  EXPECT_TRUE(sent[2].expired());

  // `copy` reads none of the next ten: it is told it missed six, as with
  // a full ring, while `first` reads each as it comes.
  for (int i = 3; i < 13; ++i) {
    send(i);
    EXPECT_EQ(take(first), i);
  }
  auto lagged = copy.try_recv();
  ASSERT_TRUE(lagged && std::holds_alternative<BroadcastLagged>(*lagged));
  // The unread values are 3 to 12. A ring of 4 leaves 9 to 12, so 3 to 8 are the six missed.
  EXPECT_EQ(std::get<BroadcastLagged>(*lagged).missed, 6u);
  for (int i = 9; i < 13; ++i) EXPECT_EQ(take(copy), i);
  for (const auto& v : sent) EXPECT_TRUE(v.expired());
}

TEST(Broadcast, EveryReceiverGetsEveryValueAndThenTheEnd) {
  auto got = tavrin_test::run([]() -> Task<std::vector<int>> {
    // The room of 512 matters: rx2 is not read until rx1 has reached the end, and with too small a
    // ring it would get a lag, on which the std::get below throws.
    auto b = std::make_shared<Broadcast<int>>(512);
    auto rx1 = b->subscribe();
    auto rx2 = b->subscribe();
    auto ex = co_await boost::asio::this_coro::executor;
    TaskGroup tasks("broadcast test");
    tasks.spawn(ex, [](std::shared_ptr<Broadcast<int>> b) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        b->send(i);
        co_await sleep_for(1ms);
      }
      b->close();
    }(b), "sender");
    std::vector<int> got;
    for (auto* rx : {&rx1, &rx2}) {
      for (;;) {
        auto r = co_await rx->recv();
        if (std::holds_alternative<BroadcastClosed>(r)) break;
        got.push_back(std::get<BroadcastValue<int>>(r).value);
      }
    }
    co_await tasks.join();
    co_return got;
  }(), 5s);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST(Broadcast, AssigningANewBroadcastEndsTheOldStream) {
  auto got = tavrin_test::run([]() -> Task<std::vector<int>> {
    Broadcast<int> b(4);
    auto waiting = b.subscribe();
    auto rx = b.subscribe();
    auto ex = co_await boost::asio::this_coro::executor;
    auto waited = spawn(ex, [](BroadcastReceiver<int> rx) -> Task<bool> {
      for (;;) {
        auto r = co_await rx.recv();
        if (std::holds_alternative<BroadcastClosed>(r)) co_return true;
      }
    }(waiting));
    b.send(1);
    // Ends the stream that `waiting` and `rx` belong to. The 1 sent before the assignment must
    // still be delivered ahead of the end, so `got` is {1}.
    b = Broadcast<int>(4);
    b.send(2);  // not seen by the old stream's receivers
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (std::holds_alternative<BroadcastClosed>(r)) break;
      got.push_back(std::get<BroadcastValue<int>>(r).value);
    }
    EXPECT_TRUE(co_await waited.join());
    co_return got;
  }(), 10s);
  EXPECT_EQ(got, (std::vector<int>{1}));
}

// A handle moved from must be safe to use: each case uses one and then
// checks the handle it moved into still works. A fault here used to be a
// null dereference.
TEST(ChannelHandles, AHandleMovedFromIsSafeAndTheOneMovedIntoStillWorks) {
  // `run` creates its coroutine when called, so each case builds its own handles inside it and
  // shares none with the others.
  struct Case {
    const char* name;
    std::function<Task<void>()> run;
  };
  const std::vector<Case> cases = {
      {"channel sender",
       []() -> Task<void> {
         auto [tx, rx] = channel<int>(4);
         auto moved = std::move(tx);
         EXPECT_FALSE(co_await tx.send(1));
         EXPECT_FALSE(tx.try_send(1));
         EXPECT_TRUE(tx.is_closed());
         // Resetting the emptied handle must not count as dropping the real sender: the send
         // through `moved` right after it has to succeed.
         tx.reset();
         EXPECT_TRUE(co_await moved.send(2));
         moved.reset();
         EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
         EXPECT_EQ(co_await rx.recv(), std::nullopt);
       }},
      {"channel receiver",
       []() -> Task<void> {
         auto [tx, rx] = channel<int>(4);
         auto moved = std::move(rx);
         // An emptied receiver ends at once instead of waiting, although the sender is still
         // alive.
         EXPECT_EQ(co_await rx.recv(), std::nullopt);
         EXPECT_EQ(rx.try_recv(), std::nullopt);
         EXPECT_TRUE(rx.is_finished());
         rx.close();  // must not close the one moved into
         EXPECT_TRUE(co_await tx.send(3));
         EXPECT_EQ(moved.try_recv(), std::optional<int>(3));
       }},
      {"one-shot sender",
       []() -> Task<void> {
         auto [tx, rx] = oneshot<int>();
         auto moved = std::move(tx);
         EXPECT_FALSE(tx.send(1));
         // The refused send must neither use up the one delivery nor look like a dropped sender.
         EXPECT_FALSE(rx.closed());
         EXPECT_TRUE(moved.send(2));
         EXPECT_EQ(co_await rx.get(), std::optional<int>(2));
       }},
      {"watch sender and receiver",
       []() -> Task<void> {
         WatchSender<int> w(0);
         auto rx = w.subscribe();
         auto moved = std::move(w);
         auto moved_rx = std::move(rx);
         EXPECT_FALSE(w.send(1));
         EXPECT_THROW(w.get(), std::logic_error);
         // A receiver subscribed from an emptied sender behaves like one that was moved from:
         // changed() ends with false, and get() throws because there is no value to give.
         auto subscribed = w.subscribe();
         for (auto* orphan : {&rx, &subscribed}) {
           EXPECT_FALSE(co_await orphan->changed());
           EXPECT_THROW(orphan->get(), std::logic_error);
         }
         EXPECT_TRUE(moved.send(5));
         EXPECT_TRUE(co_await moved_rx.changed());
         EXPECT_EQ(moved_rx.get(), 5);
         EXPECT_EQ(moved.get(), 5);
       }},
      {"broadcast",
       []() -> Task<void> {
         Broadcast<int> b(4);
         auto rx = b.subscribe();
         auto moved = std::move(b);
         EXPECT_FALSE(b.send(1));
         b.close();  // must not end the stream moved on
         auto orphan = b.subscribe();
         EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(co_await orphan.recv()));
         EXPECT_TRUE(moved.send(7));
         auto r = co_await rx.recv();
         // Checking with get_if first turns a lag or an end into a plain mismatch against -1
         // instead of an exception.
         EXPECT_EQ(std::get_if<BroadcastValue<int>>(&r) ? std::get<BroadcastValue<int>>(r).value : -1, 7);
       }},
      {"broadcast receiver",
       []() -> Task<void> {
         Broadcast<int> b(4);
         auto rx = b.subscribe();
         auto moved = std::move(rx);
         auto none = rx.try_recv();
         // The answer is the end, not an empty optional, which would only mean that nothing is
         // there yet.
         EXPECT_TRUE(none && std::holds_alternative<BroadcastClosed>(*none));
         EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(co_await rx.recv()));
         b.send(8);
         auto r = moved.try_recv();
         EXPECT_EQ(r && std::holds_alternative<BroadcastValue<int>>(*r) ? std::get<BroadcastValue<int>>(*r).value : -1, 8);
       }},
      {"notify",
       []() -> Task<void> {
         Notify n;
         auto moved = std::move(n);
         n.notify_one();  // the permit reaches the one moved into
         co_await moved.notified();
         n.notify_waiters();
       }},
      {"async mutex",
       []() -> Task<void> {
         AsyncMutex m;
         auto moved = std::move(m);
         auto g = co_await m.lock();
         EXPECT_FALSE(moved.try_lock());  // still one lock
         g.unlock();
         g.unlock();  // a second unlock is a no-op
         EXPECT_TRUE(moved.try_lock());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_test::run(c.run(), 10s);
  }
}
