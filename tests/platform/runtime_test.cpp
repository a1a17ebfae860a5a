#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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
