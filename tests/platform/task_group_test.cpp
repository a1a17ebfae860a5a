/*
 * Runs coroutines in a TaskGroup on the shared test runtime and checks how the group ends them.
 * Tasks enter through spawn; stop cancels them and waits up to a bound, while join only waits.
 * Both give true once the group is idle and false when the bound runs out first. Shared counters
 * and promises let the test thread see what became of each task.
 */
#include "platform/task_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/async.hpp"

using namespace tavrin_platform;
using namespace std::chrono_literals;

namespace {

Executor ex() { return tavrin_test::runtime().executor(); }

// Blocks the test thread until the stop is over, so it must not be called from a runtime thread
// that the tasks need.
bool stop_group(TaskGroup& group, Clock::duration bound) {
  return tavrin_test::runtime().block_on(group.stop(bound));
}

// Counts one when the task's frame goes, whether the task ran or was
// dropped before it started.
struct Ended {
  explicit Ended(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) {}
  // Moving leaves the source's pointer null, so an Ended passed along into a coroutine frame
  // counts once, however often it is moved. Declaring this constructor also removes copying, which
  // would count twice.
  Ended(Ended&& o) noexcept : n(std::move(o.n)) {}
  ~Ended() {
    if (n) n->fetch_add(1);
  }
  std::shared_ptr<std::atomic<int>> n;
};

// Waits that end only through cancellation: a timer, a one-shot value
// nobody sends, a channel nobody writes, the token itself.
Task<void> sleeping(Ended) { co_await sleep_for(1h); }
Task<void> awaiting(OneShotReceiver<int> rx, Ended) { (void)co_await rx.get(); }
Task<void> receiving(Receiver<int> rx, Ended) { (void)co_await rx.recv(); }
Task<void> watching(CancellationToken token, Ended) { co_await token.cancelled(); }
// Waits inside races of their own: the group's cancellation passes through
// the race to the wait.
Task<void> racing_a_token(CancellationToken never, Ended) { (void)co_await or_cancel(never, sleep_for(1h)); }
Task<void> racing_a_timer(Receiver<int> rx, Ended) { (void)co_await with_timeout(1h, rx.recv()); }

}  // namespace

TEST(TaskGroup, CancelReachesEveryTaskAndJoinWaitsForThem) {
  TaskGroup group("test");
  auto ended = std::make_shared<std::atomic<int>>(0);
  // Both senders stay in scope until the test ends, so their destruction can't be what ends the
  // waits.
  auto [one_tx, one_rx] = oneshot<int>();
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(group.spawn(ex(), sleeping(Ended(ended)), "sleeping"));
  ASSERT_TRUE(group.spawn(ex(), awaiting(std::move(one_rx), Ended(ended)), "awaiting"));
  ASSERT_TRUE(group.spawn(ex(), receiving(std::move(rx), Ended(ended)), "receiving"));
  // This task watches a child token, so the cancellation has to travel down from the group's own
  // token.
  ASSERT_TRUE(group.spawn(ex(), watching(group.token().child(), Ended(ended)), "watching"));
  auto [raced_tx, raced_rx] = channel<int>(1);
  // The fresh token has no link to the group and is never cancelled, so this race can end only
  // from outside.
  ASSERT_TRUE(group.spawn(ex(), racing_a_token(CancellationToken(), Ended(ended)), "racing a token"));
  ASSERT_TRUE(group.spawn(ex(), racing_a_timer(std::move(raced_rx), Ended(ended)), "racing a timer"));
  EXPECT_EQ(group.running(), (std::vector<std::string>{"sleeping", "awaiting", "receiving", "watching",
                                                       "racing a token", "racing a timer"}));
  // The bound is far below the one-hour sleeps, so a true result can't come from timers running
  // out.
  EXPECT_TRUE(stop_group(group, 60s));
  // Read straight after stop returns: all six frames must already be gone, not merely told to end.
  EXPECT_EQ(ended->load(), 6);
  EXPECT_TRUE(group.running().empty());
}

TEST(TaskGroup, TasksThatEndOnTheirOwnLeaveTheGroupIdle) {
  TaskGroup group("test");
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = oneshot<int>();
  // The values go in as parameters, which live in the coroutine frame. Captures would live in the
  // lambda, a temporary gone at the end of this statement while the task may still run.
  ASSERT_TRUE(group.spawn(ex(), [](std::shared_ptr<std::atomic<int>> n, OneShotReceiver<int> r) -> Task<void> {
    if (auto v = co_await r.get()) n->fetch_add(*v);
  }(ran, std::move(rx)), "adding"));
  // The unreachable co_return makes this lambda a coroutine, so the exception is raised inside the
  // task and not at the call. It neither cancels the group nor turns the join below false.
  ASSERT_TRUE(group.spawn(ex(), []() -> Task<void> { throw std::runtime_error("broken"); co_return; }(), "failing"));
  tx.send(5);
  EXPECT_TRUE(tavrin_test::runtime().block_on(group.join(60s)));
  EXPECT_EQ(ran->load(), 5);
  EXPECT_FALSE(group.is_cancelled());
  // An idle group joins at once, also with no time to spare.
  EXPECT_TRUE(tavrin_test::runtime().block_on(group.join(0s)));
}

TEST(TaskGroup, ATaskThatOutlivesTheBoundIsLoggedByName) {
  TaskGroup group("stuck group");
  // A blocking job does not see cancellation; it ends when released.
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  auto stuck = [started, released] {
    started->set_value();
    released.wait();
  };
  ASSERT_TRUE(group.spawn(ex(), [](decltype(stuck) job) -> Task<void> { co_await spawn_blocking(job); }(stuck),
                          "holding the disk"));
  // Waits until the job holds its thread, so the stop below meets a job that is already blocked.
  running.wait();
  // The filter must let the message through before the capture starts; it is put back to the
  // default once the stop is over.
  log::set_filter("info");
  ::testing::internal::CaptureStderr();
  const bool ended = stop_group(group, 1ms);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  log::set_filter(log::kDefaultFilter);
  EXPECT_FALSE(ended);
  EXPECT_NE(logged.find("a task did not end in time"), std::string::npos) << logged;
  EXPECT_NE(logged.find("holding the disk"), std::string::npos) << logged;
  EXPECT_NE(logged.find("stuck group"), std::string::npos) << logged;
  const auto left = group.running();
  EXPECT_NE(std::find(left.begin(), left.end(), "holding the disk"), left.end());
  release.set_value();
  // A stop that ran out of time leaves the group usable: the task is still tracked, and a later
  // join sees it end.
  EXPECT_TRUE(tavrin_test::runtime().block_on(group.join(60s)));
}

TEST(TaskGroup, ACancelledGroupStartsNothing) {
  TaskGroup group("test");
  group.cancel();
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The count is 2 while the task holds its copy and must be back to 1 once spawn has refused it.
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(group.spawn(ex(), [](std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<int>) -> Task<void> {
    s->store(true);
    co_return;
  }(started, held), "late"));
  // The refused task is dropped with what it held.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(group.running().empty());
  EXPECT_TRUE(tavrin_test::runtime().block_on(group.join(0s)));
  EXPECT_FALSE(started->load());
  EXPECT_TRUE(group.token().is_cancelled());
}
