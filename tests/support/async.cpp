#include "support/async.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "platform/tls_start.hpp"

namespace tavrin_test {

tavrin_platform::Runtime& runtime() {
  // The TLS library starts before the pool and the runtime exist, as the
  // daemon's main starts it first: its clean-up at exit then runs after
  // their threads are joined. Started later (by the first key derivation on
  // a runtime thread), the clean-up ran first and left each thread's error
  // state unfreed, which the leak check reports after the last test.
  static const bool tls_started = (tavrin_platform::http::await_tls_start(), true);
  (void)tls_started;
  // The blocking pool is made first; it is never destroyed, so a shell
  // session's child dropped with the runtime's pending tasks at exit can
  // still hand its reaping to it.
  static tavrin_platform::BlockingPool& pool = tavrin_platform::blocking_pool();
  (void)pool;
  static tavrin_platform::Runtime rt(4);
  // Destroyed before the runtime: its threads stop, then the HTTP workers
  // still holding tasks of unfinished tests wake them into the stopped
  // runtime, where they are dropped with it.
  struct StopFirst {
    ~StopFirst() {
      rt.shutdown();
      tavrin_platform::http::shutdown_all();
    }
  };
  static StopFirst stop_first;
  return rt;
}

namespace {
constexpr std::chrono::seconds kFixtureBound{60};
bool on_runtime_thread() { return runtime().io_context().get_executor().running_in_this_thread(); }

// Stops started on a runtime thread (a fixture dropped by a task) cannot
// be awaited where they start; this group owns them.
tavrin_platform::TaskGroup& late_stops() {
  static auto* group = new tavrin_platform::TaskGroup("late fixture stops");  // never destroyed: tasks reach it
  return *group;
}

struct Holds {
  std::mutex mu;
  std::condition_variable released;
  std::size_t count = 0;
};
Holds& holds() {
  static auto* h = new Holds;  // never destroyed: a hold may be released during exit
  return *h;
}

class AwaitHolds : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    auto& h = holds();
    std::unique_lock lock(h.mu);
    if (h.released.wait_for(lock, kFixtureBound, [&] { return h.count == 0; })) return;
    // A listener cannot fail the test that has ended; what it left running
    // ends the process rather than run on beside the next test.
    std::fprintf(stderr, "%s.%s: what the test started did not end after it\n", test.test_suite_name(),
                 test.name());
    std::abort();
  }
};

[[maybe_unused]] const bool kHoldsAwaited = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new AwaitHolds);
  return true;
}();
}  // namespace

void run_erased(tavrin_platform::Task<void> task, std::chrono::milliseconds limit) {
  auto guarded = [](tavrin_platform::Task<void> t, std::chrono::milliseconds lim) -> tavrin_platform::Task<void> {
    if (!co_await tavrin_platform::with_timeout(lim, std::move(t))) throw std::runtime_error("test task timed out");
  };
  runtime().block_on(guarded(std::move(task), limit));
}

void end_tasks(tavrin_platform::TaskGroup& group) {
  group.cancel();
  if (on_runtime_thread()) return;
  EXPECT_TRUE(runtime().block_on(group.join(kFixtureBound))) << "a task did not end";
}

std::shared_ptr<void> hold_test_end() {
  auto& h = holds();
  {
    std::lock_guard g(h.mu);
    ++h.count;
  }
  return std::shared_ptr<void>(nullptr, [&h](void*) {
    {
      std::lock_guard g(h.mu);
      --h.count;
    }
    h.released.notify_all();
  });
}

void end_tasks(const std::function<tavrin_platform::Task<bool>(std::chrono::seconds)>& stop) {
  if (on_runtime_thread()) {
    late_stops().spawn(runtime().executor(), [](auto s) -> tavrin_platform::Task<void> {
      if (!co_await s(kFixtureBound)) std::fprintf(stderr, "a fixture's tasks did not end\n");
    }(stop), "ending a fixture's tasks");
    return;
  }
  EXPECT_TRUE(runtime().block_on(stop(kFixtureBound))) << "a task did not end";
}

std::shared_ptr<tavrin_platform::http::Client> http_client() {
  (void)runtime();  // made first, so destroyed after the holder below
  struct Holder {
    std::shared_ptr<tavrin_platform::http::Client> client = std::make_shared<tavrin_platform::http::Client>();
    ~Holder() { client->shutdown(); }
  };
  static Holder holder;
  return holder.client;
}

}  // namespace tavrin_test
