#include "support/async.hpp"

namespace tavrin_test {

tavrin_platform::Runtime& runtime() {
  // The blocking pool is made first so that it is destroyed last: tasks
  // still pending at exit go with the runtime, and a shell session's child
  // dropped then hands its reaping to the pool.
  static boost::asio::thread_pool& pool = tavrin_platform::blocking_pool();
  (void)pool;
  static tavrin_platform::Runtime rt(4);
  return rt;
}

}  // namespace tavrin_test
