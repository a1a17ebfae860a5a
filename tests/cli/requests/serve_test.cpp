// The Runner serving requests from another Device: each verb with its edge
// cases, the asker check, the replay guard and the time bound of typing,
// stopping and permission answers, against real memory files and real
// commands on terminals.
#include "cli/requests/serve.hpp"

#include <gtest/gtest.h>

#include "cli/requests/local_bot.hpp"
#include "cli/requests/taken_in.hpp"
#include "cli/shell/command_requests.hpp"
#include "tests/cli/requests/live_card.hpp"
#include "tests/cli/requests/two_devices.hpp"

namespace tavrin_test {
namespace {

namespace requests = tavrin::requests;
using tavrin_platform::Json;

// Plays A asking and B serving, and judges B by the answer carried back, its memory files, what
// its terminals show, and the deletion of the request blob. served sends a request in A's name,
// optionally with an age in seconds, and yields nothing when B leaves it unanswered; shown turns
// an answer into Json, with a refusal as an error object. Requests that need another asker or a
// repeated id are built by hand and passed to serve_on_b.
class ServeTest : public TwoDevices {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    std::tie(bot, chat) = runner_bot("Ada");
  }
  Json error(const std::string& text) { return Json{{"error", text}}; }
  // A bot of B's roster whose Runner is `runner_id`.
  std::string elsewhere_bot(const std::string& name, const std::string& runner_id) {
    model::Bot other;
    other.id = "bot-" + name;
    other.name = name;
    other.runner_id = runner_id;
    b.app->with_state([&](app::State& s) { s.bots.push_back(other); });
    return other.id;
  }
  // Counts over the whole test, so the expectations are running totals. A repeat sent under
  // another blob id is not counted.
  std::size_t deletes() { return relay.requests("DELETE", "/v1/blobs/blob-request").size(); }

  model::Bot bot;
  std::string chat;
};

TEST_F(ServeTest, MemoryVerbsCheckTheirKeysAndTheRunner) {
  // B knows A, so the refusal can name alpha; device-gone is unknown to B, and the text falls back
  // to another Runner.
  const std::string on_a = elsewhere_bot("Cy", a.id);
  const std::string on_gone = elsewhere_bot("Di", "device-gone");
  struct Case {
    std::string verb;
    Json body;
    Json shown;
  };
  // The array body misses both keys and is refused for text, which shows that memory.write reads
  // text before bot_id.
  const std::vector<Case> cases = {
      {"memory.read", Json::object(), error("missing bot_id")},
      {"memory.read", Json{{"bot_id", 7}}, error("missing bot_id")},
      {"memory.read", Json{{"bot_id", "bot-none"}}, error("Unknown bot")},
      {"memory.write", Json{{"bot_id", bot.id}}, error("missing text")},
      {"memory.write", Json{{"text", "x"}}, error("missing bot_id")},
      {"memory.write", Json::array(), error("missing text")},
      {"memory.write", Json{{"bot_id", on_a}, {"text", "x"}}, error("Cy runs on alpha, not here.")},
      {"memory.read", Json{{"bot_id", on_gone}}, error("Di runs on another Runner, not here.")},
      {"memory.write", Json{{"bot_id", bot.id}, {"text", "x"}, {"expected_hash", "not-the-hash"}},
       error("MEMORY.md changed since you opened it. Reload it and apply only your change.")},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(served(c.verb, c.body)), c.shown) << c.verb << " " << c.body.dump();

  // A write with a hash that is not a string counts as none.
  const Json written = shown(served("memory.write", Json{{"bot_id", bot.id}, {"text", "likes tea"}, {"expected_hash", 5}}));
  ASSERT_TRUE(written.contains("hash")) << written.dump();
  const Json read = shown(served("memory.read", Json{{"bot_id", bot.id}}));
  EXPECT_EQ(read["index"]["text"], "likes tea\n");
  // A write returns the hash a later read gives, although the stored text gained a newline, so it
  // can serve as expected_hash of the next write without reading again.
  EXPECT_EQ(read["index"]["hash"], written["hash"]);
  const Json again =
      shown(served("memory.write", Json{{"bot_id", bot.id}, {"text", "likes coffee"}, {"expected_hash", written["hash"]}}));
  EXPECT_TRUE(again.contains("hash")) << again.dump();
}

TEST_F(ServeTest, VerbsNoTableListsAreUnknown) {
  for (const std::string verb : {"memory.delete", "plugins.bogus", "plugins.", "bash.resize", ""}) {
    EXPECT_EQ(shown(served(verb, Json::object())), error("Unknown request " + verb)) << verb;
  }
}

TEST_F(ServeTest, AnAskerTheRunnerDoesNotKnowGetsNothingAndItsBlobGoes) {
  const std::string logs = logged([&] {
    for (const std::string& asker : {std::string("device-unknown"), std::string("")}) {
      model::Request r;
      // A new id for each asker, or the second request could be dropped as a repeat instead of for
      // its asker.
      r.id = "req-" + model::uuid_v4();
      r.verb = "memory.write";
      r.requested_by = asker;
      r.body = Json{{"bot_id", bot.id}, {"text", "secret words"}};
      r.created_at = model::now_seconds();
      serve_on_b(r);
    }
  });
  EXPECT_TRUE(carried_responses().empty());
  EXPECT_EQ(requests::memory_read(*b.app, bot.id).value()["index"]["text"], "");
  EXPECT_EQ(deletes(), 2u);
  EXPECT_NE(logs.find("a request from a Device this Runner does not know"), std::string::npos) << logs;
  EXPECT_NE(logs.find("memory.write"), std::string::npos);
  EXPECT_EQ(logs.find("secret words"), std::string::npos);
}

TEST_F(ServeTest, AnAskerWithoutABoxKeyIsNotAnswered) {
  b.app->with_state([&](app::State& s) {
    // A stays in the roster, so the asker is known, but without its box key there is nothing to
    // seal an answer to. The request blob goes all the same.
    for (auto& d : s.devices)
      if (d.id == a.id) d.box_pubkey.clear();
  });
  EXPECT_FALSE(served("memory.read", Json{{"bot_id", bot.id}}));
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(ServeTest, ARequestIdIsServedOnce) {
  model::Request r;
  r.id = "req-" + model::uuid_v4();
  r.verb = "memory.write";
  r.requested_by = a.id;
  r.body = Json{{"bot_id", bot.id}, {"text", "once"}};
  r.created_at = model::now_seconds();
  serve_on_b(r, "blob-request");
  const std::string logs = logged([&] { serve_on_b(r, "blob-request"); });
  // One answer for two deliveries, while both deliveries delete their blob, so a repeat does not
  // stay on the relay.
  EXPECT_EQ(carried_responses().size(), 1u);
  EXPECT_EQ(deletes(), 2u);
  EXPECT_NE(logs.find("memory.write"), std::string::npos) << logs;
}

TEST_F(ServeTest, ServedRequestAndTakenJobIdsOutliveARestart) {
  model::Request r;
  r.id = "req-" + model::uuid_v4();
  r.verb = "memory.write";
  r.requested_by = a.id;
  r.body = Json{{"bot_id", bot.id}, {"text", "written once"}};
  r.created_at = model::now_seconds();
  serve_on_b(r, "blob-request");
  ASSERT_EQ(carried_responses().size(), 1u);
  ASSERT_TRUE(tavrin::requests::taken_jobs(*b.app).take("job-taken-before"));

  // The Runner restarts; the same request comes back under a new blob id
  // with other words, and so does the job.
  tavrin::shell::sessions(*b.app).shutdown(*b.app);
  b.app.reset();
  b.app = load_app(b.home->path());
  ASSERT_TRUE(b.app);
  introduce(b, a);
  // Other words under the same id would show in the memory file if the request ran a second time.
  r.body["text"] = "written twice";
  const std::string logs = logged([&] { serve_on_b(r, "blob-request-again"); });
  EXPECT_NE(logs.find("dropping a request that was served already"), std::string::npos) << logs;
  EXPECT_TRUE(carried_responses().empty());
  EXPECT_EQ(tavrin::requests::memory_read(*b.app, bot.id).value()["index"]["text"], "written once\n");
  EXPECT_FALSE(tavrin::requests::taken_jobs(*b.app).take("job-taken-before"));
  EXPECT_TRUE(tavrin::requests::taken_jobs(*b.app).take("job-new"));
}

TEST_F(ServeTest, TheKeptIdsAreBoundedAsInMemory) {
  auto& guard = tavrin::requests::served_requests(*b.app);
  const std::size_t kept = tavrin::requests::ReplayGuard::kKept;
  // Takes ten more than the bound, numbered from 0: req-0 to req-9 are pushed out, leaving req-10
  // at the front and kept + 9 at the back. Jobs have a list of their own, which stays empty.
  for (std::size_t i = 0; i < kept + 10; ++i) ASSERT_TRUE(guard.take("req-" + std::to_string(i)));
  const auto ids = b.app->store().replay_ids("request");
  ASSERT_EQ(ids.size(), kept);
  EXPECT_EQ(ids.front(), "req-10");
  EXPECT_EQ(ids.back(), "req-" + std::to_string(kept + 9));
  EXPECT_TRUE(b.app->store().replay_ids("job").empty());
}

TEST_F(ServeTest, StaleTypingIsRefusedAndFreshTypingTyped) {
  // The command ends after the first line it reads, so stale text that got through would end it;
  // the session still running after the loop shows that no line was typed.
  auto live = start_card(b.app, {b.app.get()}, chat, bot.id, "IFS= read -r line; echo \"got <$line>\"");
  ASSERT_TRUE(live.session);
  const Json body = {{"chat_id", chat}, {"message_id", live.card.id}, {"text", "late"}};
  // Ages in seconds: more than the bound behind now, and far ahead of it
  // (a sender whose clock runs fast, or one that lies).
  struct Case {
    double age;
    const char* logged;
  };
  const std::vector<Case> cases = {{121, "waited too long"}, {-1000, "stamped in the future"}};
  std::size_t expected_deletes = 0;
  // Each row sends three requests, and refused ones delete their blob too: the total is 1 at the
  // first check and 3 when that row ends, so the second row checks for 4.
  for (const auto& c : cases) {
    const std::string logs = logged([&] { EXPECT_FALSE(served("bash.stdin", body, c.age)); });
    EXPECT_NE(logs.find("bash.stdin"), std::string::npos) << logs;
    EXPECT_NE(logs.find(c.logged), std::string::npos) << logs;
    EXPECT_EQ(logs.find("late"), std::string::npos) << logs;
    EXPECT_EQ(deletes(), ++expected_deletes);
    for (const std::string verb : {"bash.stop", "permission.answer"}) {
      EXPECT_FALSE(served(verb, body, c.age)) << verb << " " << c.age;
      ++expected_deletes;
    }
  }
  EXPECT_FALSE(live.session->end());

  Json fresh = body;
  fresh["text"] = "fresh";
  // Stamped 100 seconds ahead and still typed: a small clock difference is tolerated, while 1000
  // seconds ahead was refused above. The carriage return sent after the text reaches read as a
  // newline, since the terminal is in its normal mode.
  EXPECT_EQ(shown(served("bash.stdin", fresh, -100)), (Json{{"sent", true}}));
  ASSERT_TRUE(live.ended());
  EXPECT_NE(live.output().find("got <fresh>"), std::string::npos) << live.output();
  EXPECT_EQ(live.output().find("late"), std::string::npos);
  // Old memory reads are still answered: only acting on a command or a
  // question is bound in time.
  EXPECT_TRUE(shown(served("memory.read", Json{{"bot_id", bot.id}}, 1000)).contains("index"));
}

TEST_F(ServeTest, TypingSendsTheTextAndACarriageReturnUnlessEnterIsFalse) {
  struct Case {
    Json text;
    Json enter;
    bool has_enter;
    std::string bytes;  // as od prints them
  };
  // y is 79 and a carriage return 0d. has_enter tells an enter sent as null from one left out, and
  // both count as true. Text that is not a string types nothing, so 7 with enter false sends no
  // byte yet is still answered as sent.
  const std::vector<Case> cases = {
      {"y", nullptr, false, "79 0d"}, {"y", nullptr, true, "79 0d"}, {"y", true, true, "79 0d"},
      {"y", false, true, "79"},       {nullptr, nullptr, false, "0d"}, {7, false, true, ""},
  };
  for (const auto& c : cases) {
    // A "z" typed without enter after each case marks where its bytes end.
    const std::string expected = c.bytes.empty() ? "7a" : c.bytes + " 7a";
    // Two digits per byte with spaces between: 79 0d 7a is 8 characters and gives 3, while 7a
    // alone is 2 and gives 1. dd then reads that many bytes and stops.
    const std::size_t count = (expected.size() + 1) / 3;
    // Raw mode keeps the terminal from turning 0d into a newline, and echo is off so that typed
    // bytes do not mix with od's line.
    const std::string command = "stty raw -echo; echo ready; dd bs=1 count=" + std::to_string(count) +
                                " 2>/dev/null | od -An -tx1; echo done";
    auto live = start_card(b.app, {b.app.get()}, chat, bot.id, command);
    ASSERT_TRUE(live.session);
    // ready is printed after stty, so bytes typed from here on meet raw mode.
    ASSERT_TRUE(live.shows("ready"));
    Json body = {{"chat_id", chat}, {"message_id", live.card.id}};
    if (!c.text.is_null()) body["text"] = c.text;
    if (c.has_enter) body["enter"] = c.enter;
    EXPECT_EQ(shown(served("bash.stdin", body)), (Json{{"sent", true}})) << body.dump();
    Json mark = {{"chat_id", chat}, {"message_id", live.card.id}, {"text", "z"}, {"enter", false}};
    EXPECT_EQ(shown(served("bash.stdin", mark)), (Json{{"sent", true}}));
    // A missing byte would leave dd waiting and fail here; an extra one would push the z out of
    // the line compared below.
    ASSERT_TRUE(live.ended()) << body.dump();
    EXPECT_NE(live.output().find(" " + expected + "\n"), std::string::npos) << body.dump() << "\n" << live.output();
  }
}

TEST_F(ServeTest, StoppingEndsTheCommandOnce) {
  auto live = start_card(b.app, {b.app.get()}, chat, bot.id, "sleep 30");
  ASSERT_TRUE(live.session);
  const Json body = {{"chat_id", chat}, {"message_id", live.card.id}};
  EXPECT_EQ(shown(served("bash.stop", body)), (Json{{"stopped", true}}));
  // Checked without waiting: the stop is answered after the end has been recorded.
  ASSERT_TRUE(live.session->end());
  EXPECT_EQ(live.session->end()->describe(), "Stopped");
  EXPECT_EQ(shown(served("bash.stop", body)), error("The command has already ended"));
  EXPECT_EQ(shown(served("bash.stdin", body)), error("The command has already ended"));
}

TEST_F(ServeTest, CardChecksComeInOrder) {
  auto live = start_card(b.app, {b.app.get()}, chat, bot.id, "sleep 30");
  ASSERT_TRUE(live.session);
  const auto text = bot_text(chat, bot.id, "hello");
  const auto unstarted = command_card(chat, bot.id, std::nullopt, "ls");
  auto of_user = command_card(chat, bot.id, "bash-000000", "ls");
  of_user.author = model::Author::you();
  // The same session seen from a card of another bot of the chat.
  auto foreign = command_card(chat, "bot-other", live.session->id(), "sleep 30");
  for (const auto& m : {text, unstarted, of_user, foreign}) b.app->upsert_message(m, false);
  struct Case {
    Json body;
    std::string error;
  };
  // A message is looked up together with its chat, so a real card under chat-none is unknown. The
  // foreign card points at a running session, but as another bot, and gets the same reply as for
  // an ended one.
  const std::vector<Case> cases = {
      {Json{{"message_id", live.card.id}}, "missing chat_id"},
      {Json{{"chat_id", 5}, {"message_id", live.card.id}}, "missing chat_id"},
      {Json{{"chat_id", chat}}, "missing message_id"},
      {Json{{"chat_id", chat}, {"message_id", "msg-none"}}, "Unknown message"},
      {Json{{"chat_id", "chat-none"}, {"message_id", live.card.id}}, "Unknown message"},
      {Json{{"chat_id", chat}, {"message_id", text.id}}, "That card has no command running"},
      {Json{{"chat_id", chat}, {"message_id", of_user.id}}, "That card has no command running"},
      {Json{{"chat_id", chat}, {"message_id", unstarted.id}}, "The command has not started"},
      {Json{{"chat_id", chat}, {"message_id", foreign.id}}, "The command has already ended"},
  };
  for (const auto& c : cases) {
    for (const std::string verb : {"bash.stdin", "bash.stop"}) {
      EXPECT_EQ(shown(served(verb, c.body)), error(c.error)) << verb << " " << c.body.dump();
    }
  }
  // This body would be accepted, so the verb alone is at fault. The session still running at the
  // end shows that none of the refused stops reached it.
  const Json ok = {{"chat_id", chat}, {"message_id", live.card.id}};
  auto other = run_boxed(tavrin::shell::serve(*b.app, "bash.resize", ok));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.message(), "Unknown request bash.resize");
  EXPECT_FALSE(live.session->end());
}

TEST_F(ServeTest, PermissionAnswersFallThroughToTheSignInCard) {
  // No question waits under msg-1. A chat is then required, and once it is given the reply is
  // answered false rather than an error.
  EXPECT_EQ(shown(served("permission.answer", Json{{"message_id", "msg-1"}, {"decision", "allow"}})),
            error("missing chat_id"));
  EXPECT_EQ(shown(served("permission.answer", Json{{"chat_id", chat}, {"message_id", "msg-1"}, {"decision", "deny"}})),
            (Json{{"answered", false}}));
}

}  // namespace
}  // namespace tavrin_test
