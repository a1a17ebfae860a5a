#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"

using namespace tavrin_platform;

TEST(SpawnBlocking, ReturnsTheResultOnTheCallersSide) {
  auto v = tavrin_test::run([]() -> Task<std::string> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    co_return co_await spawn_blocking([] { return std::string("done"); });
  }());
  EXPECT_EQ(v, "done");
}

TEST(SpawnBlocking, AnExceptionBecomesAnErrorInTheAwaitingTask) {
  auto msg = tavrin_test::run([]() -> Task<std::string> {
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no error";
  }());
  EXPECT_EQ(msg, "disk on fire");
}

TEST(SpawnBlocking, JobsOwningMemoryRunAndAreFreedOnce) {
  std::filesystem::path root("/some/search/dir");
  auto named = [root, text = std::string(200, 'x')] { return root.string().size() + text.size(); };
  auto n = tavrin_test::run([](decltype(named) job, std::filesystem::path root) -> Task<std::size_t> {
    auto a = co_await spawn_blocking(job);
    // A named job: g++ 12 destroys a capturing lambda twice when it is a
    // temporary inside a co_await expression.
    auto measure = [root] { return root.string().size(); };
    auto b = co_await spawn_blocking(measure);
    auto keep = [v = std::vector<int>(100, 1)] { (void)v; };
    co_await spawn_blocking(keep);
    co_return a + b;
  }(named, root));
  EXPECT_EQ(n, 16u + 200u + 16u);
}

TEST(Spawn, JoinRethrowsTheTasksException) {
  auto msg = tavrin_test::run([]() -> Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto h = spawn(ex, []() -> Task<int> {
      throw std::runtime_error("boom");
      co_return 1;
    }());
    try {
      co_await h.join();
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(msg, "boom");
}

TEST(SpawnBlocking, OwnsWhatTheJobCaptured) {
  auto v = tavrin_test::run([]() -> Task<std::string> {
    std::string owned(100, 'x');
    std::filesystem::path p = "/some/where/that/is/long/enough/to/allocate";
    auto job = [owned, p] { return owned + p.string(); };
    co_return co_await spawn_blocking(std::move(job));
  }());
  EXPECT_EQ(v, std::string(100, 'x') + "/some/where/that/is/long/enough/to/allocate");
}

// A runtime that started one of its four threads gets the other three from
// start_all, called at once from a runtime thread and from three others:
// four tasks that each wait for all four to have begun can only finish on
// four threads of their own. The wait's bound only turns a runtime short of
// threads into a failure instead of a hung test.
TEST(Runtime, TheThreadsHeldBackStartFromAnyThreadAtOnce) {
  Runtime rt(4, 1);
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::thread::id> running;
  auto meet = [&] {
    std::unique_lock lock(mu);
    running.insert(std::this_thread::get_id());
    changed.notify_all();
    return changed.wait_for(lock, std::chrono::minutes(1), [&] { return running.size() == 4; });
  };
  std::vector<std::future<bool>> met;
  boost::asio::post(rt.executor(), [&rt] { rt.start_all(); });
  {
    std::vector<std::jthread> starters;
    for (int i = 0; i < 3; ++i) starters.emplace_back([&rt] { rt.start_all(); });
  }
  for (int i = 0; i < 4; ++i) met.push_back(boost::asio::post(rt.executor(), std::packaged_task<bool()>(meet)));
  for (auto& m : met) EXPECT_TRUE(m.get());
  std::lock_guard lock(mu);
  EXPECT_EQ(running.size(), 4u);
}

// The blocking pool starts a thread for a job only when none is free and
// never more than its bound (the third job waits for one of the two held),
// and a thread with no job for a while ends; a later job starts one again.
TEST(BlockingPool, ThreadsFollowTheJobsUpToTheBound) {
  BlockingPool pool(2, std::chrono::milliseconds(20));
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool released = false;
  auto job = [&] {
    std::unique_lock lock(mu);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    ++finished;
    changed.notify_all();
  };
  for (int i = 0; i < 3; ++i) pool.post(job);
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return started == 2; });
  }
  EXPECT_EQ(pool.threads(), 2u);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return finished == 3; });
  }
  // Each thread ends once it has waited its while with nothing to do.
  pool.wait_threads_at_most(0);
  std::promise<std::thread::id> ran;
  pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

// A pool that goes runs every job still queued behind a busy thread, and
// waits for its threads: nothing posted is lost, nothing runs after.
TEST(BlockingPool, GoingRunsTheQueuedJobsAndWaitsForItsThreads) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  std::thread releaser;
  {
    BlockingPool pool(1, std::chrono::hours(1));
    pool.post([&, released] {
      busy.set_value();
      released.wait();
      ++ran;
    });
    for (int i = 0; i < 3; ++i) pool.post([&] { ++ran; });
    busy.get_future().wait();
    EXPECT_EQ(pool.threads(), 1u);
    releaser = std::thread([&release] { release.set_value(); });
  }
  EXPECT_EQ(ran.load(), 4);
  releaser.join();
}
