#include "platform/runtime.hpp"

#include <algorithm>

#include <boost/asio/use_future.hpp>

#include "platform/log.hpp"

namespace tavrin_platform {

namespace {
// The runtime's threads by default. What runs on them is short (socket
// reads and writes, JSON, store calls that take turns on one connection),
// and each handler a thread takes while another idles wakes that one, which
// then contends for the queue's lock: measured on the hello round trip, a
// third thread doubled the futex calls per request and a fourth doubled them
// again, for no more done (one a core made it dozens). Blocking work has
// its own pool, which grows with it.
constexpr unsigned kThreads = 2;
}  // namespace

Runtime::Runtime(unsigned threads, unsigned first) : work_(boost::asio::make_work_guard(io_)) {
  wanted_ = threads == 0 ? kThreads : threads;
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

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration keep_idle)
    : max_threads_(std::max(1u, max_threads)), keep_idle_(keep_idle) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ready_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard g(mu_);
  jobs_.push_back(std::move(job));
  // More jobs waiting than idle threads to take them: one more thread.
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
  ready_.notify_one();
}

unsigned BlockingPool::threads() const {
  std::lock_guard g(mu_);
  return threads_;
}

void BlockingPool::wait_threads_at_most(unsigned n) const {
  std::unique_lock lock(mu_);
  gone_.wait(lock, [&] { return threads_ <= n; });
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      (void)ready_.wait_for(lock, keep_idle_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) {
        // Nothing came for a while, or the pool is going.
        --threads_;
        gone_.notify_all();
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // A job's failure is its caller's to hand back; one that escapes is
      // logged rather than ending the process.
      log::error("tavrin::runtime", "a blocking job failed", {{"error", e.what()}});
    }
    job = nullptr;  // what it held goes before the thread waits again
    lock.lock();
  }
}

BlockingPool& blocking_pool() {
  // Threads that have nothing to do for this long end.
  constexpr auto kKeepIdle = std::chrono::seconds(10);
  static BlockingPool& pool = *new BlockingPool(std::max(4u, 2 * std::thread::hardware_concurrency()), kKeepIdle);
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
