#include "support/async.hpp"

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
