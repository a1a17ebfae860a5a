#include "support/async.hpp"

#include <gtest/gtest.h>

#include "platform/http_client.hpp"

namespace tavrin_test {

tavrin_platform::Runtime& runtime() {
  // The blocking pool is made first so that it is destroyed last: tasks
  // still pending at exit go with the runtime, and a shell session's child
  // dropped then hands its reaping to the pool.
  static boost::asio::thread_pool& pool = tavrin_platform::blocking_pool();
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
}  // namespace

void end_tasks(tavrin_platform::TaskGroup& group) {
  group.cancel();
  if (on_runtime_thread()) return;
  EXPECT_TRUE(runtime().block_on(group.join(kFixtureBound))) << "a task did not end";
}

void end_tasks(const std::function<tavrin_platform::Task<bool>(std::chrono::seconds)>& stop) {
  if (on_runtime_thread()) {
    tavrin_platform::spawn_detached(runtime().executor(), [](auto s) -> tavrin_platform::Task<void> {
      (void)co_await s(kFixtureBound);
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
