#include "platform/runtime.hpp"

#include <boost/asio/use_future.hpp>

#include "platform/log.hpp"

namespace tavrin_platform {

Runtime::Runtime(unsigned threads, unsigned first) : work_(boost::asio::make_work_guard(io_)) {
  wanted_ = threads == 0 ? std::max(2u, std::thread::hardware_concurrency()) : threads;
  threads_.reserve(wanted_);
  std::lock_guard g(threads_mu_);
  start_threads(first == 0 ? wanted_ : std::min(first, wanted_));
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_threads(unsigned count) {
  while (threads_.size() < count) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the whole runtime down.
          log::error("tavrin::runtime", "task handler failed", {{"error", e.what()}});
        }
      }
    });
  }
}

void Runtime::start_all() {
  std::lock_guard g(threads_mu_);
  if (!stopped_) start_threads(wanted_);
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    // Joined outside the lock: a runtime thread may be starting the rest.
    std::lock_guard g(threads_mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  work_.reset();
  io_.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // A hand-off only posts and drops its executor copies, so this is short.
  while (detail::handing_off.load() > 0) std::this_thread::yield();
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

void spawn_detached(Executor ex, Task<void> task, std::string what) {
  boost::asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn("tavrin::runtime", what + " failed", {{"error", ex.what()}});
    } catch (...) {
      log::warn("tavrin::runtime", what + " failed");
    }
  });
}

}  // namespace tavrin_platform
