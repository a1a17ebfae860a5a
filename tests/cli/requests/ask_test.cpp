// Asking another Device: the checks before anything is queued, answers
// matched to their requests by id, time-outs, late answers and
// cancellation, with the test carrying the sealed blobs between two Apps.
#include "cli/requests/ask.hpp"

#include <gtest/gtest.h>

#include "cli/requests/local_bot.hpp"
#include "cli/relay_io/consumed.hpp"
#include "tests/cli/requests/two_devices.hpp"

namespace tavrin_test {
namespace {

namespace requests = tavrin::requests;
using tavrin_platform::Json;

// Drives asks from A and looks at what they leave behind there: the result, the queued rows and
// the map of waiting senders. An ask that can end without outside help runs to its end with
// run_boxed; where an answer or a cancellation must arrive meanwhile, it is started with Spawned
// and the test acts between the start and result(). An answer reaches its ask through hand_over,
// which finds the sender by request id.
class AskTest : public TwoDevices {
 protected:
  std::string ask_error(const std::string& device_id) {
    auto r = run_boxed(requests::ask(*a.app, device_id, "memory.read", Json{{"bot_id", "bot-x"}}));
    return r ? "answered" : r.message();
  }
  std::size_t pending() {
    auto& waiting = requests::waiters(*a.app);
    std::lock_guard g(waiting.mu);
    return waiting.senders.size();
  }
};

TEST_F(AskTest, ChecksRunInOrderAndQueueNothing) {
  const std::string charlie = keys::Machine::generate().pubkey();
  const std::string box = keys::Machine::generate().box_pubkey();
  struct Case {
    bool in_roster;
    std::string box_key;
    bool relay;
    bool online;
    std::string error;
  };
  // The second row fails three checks at once (no key, no relay, offline) and expects the missing
  // key to be reported; the third fails two and expects the relay. That pins the order, not just
  // the texts.
  const std::vector<Case> cases = {
      {false, box, true, true, "That bot is assigned to a Runner this Device does not know yet."},
      {true, "", false, false, "charlie has not shared its key yet."},
      {true, box, false, false, "No relay is configured, so this Device cannot reach charlie."},
      {true, box, true, false, "charlie is offline."},
  };
  for (const auto& c : cases) {
    a.app->with_state([&](app::State& s) {
      // Takes out the record left by the previous row, which would otherwise stay beside the new
      // one with its old key.
      std::erase_if(s.devices, [&](const model::Device& d) { return d.id == charlie; });
      if (c.in_roster) s.devices.push_back(device_record(charlie, "charlie", c.box_key));
      if (c.online) {
        s.online.insert(charlie);
      } else {
        s.online.erase(charlie);
      }
    });
    ASSERT_TRUE(a.app->set_relay_url(c.relay ? std::optional(relay.url()) : std::nullopt).ok());
    EXPECT_EQ(ask_error(charlie), c.error);
    EXPECT_TRUE(directed_rows(a.home->path(), "request").empty()) << c.error;
    EXPECT_EQ(pending(), 0u);
  }
}

TEST_F(AskTest, TheRequestIsSealedToTheRunnerWithItsAsker) {
  auto answer = round_trip("no.such.verb", Json{{"k", 1}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.message(), "Unknown request no.such.verb");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(AskTest, TwoRequestsAnsweredInReverseOrderEachGetTheirOwn) {
  const auto [ada, ada_chat] = runner_bot("Ada");
  const auto [bob, bob_chat] = runner_bot("Bob");
  for (const auto& [bot, text] : {std::pair{ada, "ada knows\n"}, std::pair{bob, "bob knows\n"}}) {
    ASSERT_TRUE(requests::memory_write(*b.app, bot.id, text, std::nullopt));
  }
  // Both asks must be waiting at the same time, so they are started in the background; run to the
  // end here, the first would block before its answer could be carried.
  Spawned<tavrin_platform::Result<Json>> first(requests::ask(*a.app, b.id, "memory.read", Json{{"bot_id", ada.id}}));
  Spawned<tavrin_platform::Result<Json>> second(requests::ask(*a.app, b.id, "memory.read", Json{{"bot_id", bob.id}}));
  auto asked = wait_requests(2);
  ASSERT_EQ(asked.size(), 2u);
  for (auto& r : asked) {
    EXPECT_EQ(r.requested_by, a.id);
    EXPECT_TRUE(r.id.starts_with("req-")) << r.id;
    serve_on_b(r);
  }
  auto answers = carried_responses();
  ASSERT_EQ(answers.size(), 2u);
  // Handed over in the opposite order from how they were carried; the texts below still come out
  // right because the id pairs answer and ask.
  EXPECT_TRUE(requests::hand_over(*a.app, answers[1]));
  EXPECT_TRUE(requests::hand_over(*a.app, answers[0]));
  auto one = first.result();
  auto two = second.result();
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)["index"]["text"], "ada knows\n");
  EXPECT_EQ((*two)["index"]["text"], "bob knows\n");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(AskTest, ALateAnswerIsDiscardedAndItsBlobStillDeleted) {
  auto timed_out = run_boxed(requests::ask(*a.app, b.id, "memory.read", Json{{"bot_id", "bot-x"}}, {},
                                           std::chrono::milliseconds(20)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.message(), "bravo did not answer in time.");
  EXPECT_EQ(pending(), 0u);

  // The timed-out request was queued all the same, so B still serves it, but its answer finds no
  // waiting sender and hand_over returns false.
  for (auto& r : carried_requests()) serve_on_b(r);
  auto late = carried_responses();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_FALSE(requests::hand_over(*a.app, late[0]));

  // The response blob as the relay holds it for A.
  const std::string blob = upload_directed(relay, account, b.id, "response", a.id);
  requests::deliver(a.app, late[0], blob, runtime().executor());
  // deliver finishes on the executor, so the deletion is awaited rather than checked at once.
  EXPECT_TRUE(eventually([&] { return relay.blobs(account.identity.pubkey()).empty(); }));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(AskTest, ACancelledAskLeavesNoWaitingEntry) {
  tavrin_platform::CancellationToken cancel;
  Spawned<tavrin_platform::Result<Json>> asked(
      requests::ask(*a.app, b.id, "memory.read", Json{{"bot_id", "bot-x"}}, cancel));
  // Waits for the request to go out, so the cancellation meets an ask that is waiting for its
  // answer and not one that has yet to begin.
  ASSERT_EQ(wait_requests(1).size(), 1u);
  cancel.cancel();
  auto r = asked.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Operation aborted");
  EXPECT_EQ(pending(), 0u);
}

}  // namespace
}  // namespace tavrin_test
