/*
 * Plays whole group runs, in which the bots of a chat take turns in rounds, and checks who is
 * asked, in what order and when the run stops. A user message starts the run, each turn of a
 * remote member appears as a job queued for its Runner, and the test plays that Runner by posting
 * a reply and delivering a result word. Only then does the run move on, so jobs are answered one
 * by one in queue order. Tests subscribe before they send the message, so that they can wait for
 * the run's end without missing it.
 */
#include "cli/runtime/group_rounds.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../env_guard.hpp"
#include "cli/api/dispatch.hpp"
#include "runtime_fixtures.hpp"
#include "support/test_http_server.hpp"

namespace tavrin_test {
namespace {

namespace rt = tavrin::runtime;
using tavrin_platform::Task;

// A group whose members run on Bravo; the test answers for Bravo.
struct RoomFixture : RemoteFixture {
  Peer b = peer("bravo");
  std::map<std::string, std::string> names;  // bot id -> name

  // Without a relay, a remote turn would post a notice that it cannot leave this Device.
  RoomFixture() { set_relay(); }
  // Ids come back in the order of the names, which becomes the turn order of a group made from
  // them. The names are also kept so that slots can print them.
  std::vector<std::string> members(const std::vector<std::string>& bot_names) {
    std::vector<std::string> ids;
    for (const auto& n : bot_names) {
      ids.push_back(bot_on(n, b.device.id).id);
      names[ids.back()] = n;
    }
    return ids;
  }
  // A failed send is recorded and gives an empty message, so the test goes on to its other checks
  // instead of reading a missing value.
  model::Message say(const model::Chat& chat, const std::string& text) {
    auto m = rt::send_user_message(a, chat.id, text, std::nullopt, {}, {});
    EXPECT_TRUE(m.ok());
    return m ? *m : model::Message{};
  }
  // Answers as Bravo: posts the text (when any) in the chat, then the word.
  void answer(const model::Job& job, const std::string& word, const std::string& text = "") {
    // The text has to be in the chat before the word is delivered. The word lets the run go on,
    // and whether a later member is asked depends on what it could have heard by then.
    if (!text.empty()) a->upsert_message(bot_text(job.chat_id, job.bot_id, text), false);
    rt::deliver_job_result(*a, {job.id, job.chat_id, job.bot_id, word});
  }
  // "Name/round" of every job queued for Bravo, with "!" when winding down.
  std::vector<std::string> slots() {
    std::vector<std::string> out;
    // Answered jobs are listed too, so after a run this is its full history of remote turns.
    for (const auto& j : opened<model::Job>("job", b)) {
      EXPECT_EQ(j.kind, "room_turn");
      out.push_back(names[j.bot_id] + "/" + std::to_string(j.round) + (j.is_winding_down ? "!" : ""));
    }
    return out;
  }
};

// Answers the next `words.size()` jobs in order; a word "sent" posts a text.
Task<void> answer_all(RoomFixture& f, std::size_t from, std::vector<std::string> words) {
  // This has to go step by step: the next job is queued only once the one before it is answered.
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The index counts all jobs queued for Bravo since the fixture was made, not those of the
    // current round.
    auto job = co_await job_at(f, f.b, from + i);
    f.answer(job, words[i], words[i] == "sent" ? "reply " + std::to_string(from + i) : "");
  }
}

// Responders move to the front but keep the order of the members, not the order in which they were
// given: asking for bot-3 and bot-1 gives bot-1, bot-3. The others follow in their old order.
TEST(GroupRounds, TurnOrderPutsRespondersFirst) {
  std::vector<model::Bot> bots(4);
  for (std::size_t i = 0; i < bots.size(); ++i) bots[i].id = "bot-" + std::to_string(i);
  auto order = rt::turn_order(bots, {"bot-3", "bot-1"});
  std::vector<std::string> ids;
  for (const auto& b : order) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bot-1", "bot-3", "bot-0", "bot-2"}));
  EXPECT_EQ(rt::turn_order(bots, {}).front().id, "bot-0");
}

TEST(GroupRounds, ScriptedRuns) {
  // Each case needs as many words as slots. With a word too many the test waits for a job that
  // never comes, and with one too few the run waits for an answer. An "error" counts like a
  // "pass": the member has sent nothing.
  const struct {
    const char* name;
    std::vector<std::string> bots;
    const char* text;
    std::vector<std::string> words;  // Bravo's answers, in order
    std::vector<std::string> slots;
  } cases[] = {
      {"nobody sends in round 1", {"Xan", "Yul", "Zed"}, "hi", {"pass", "error", "pass"},
       {"Xan/1", "Yul/1", "Zed/1"}},
      {"two answer each other until round 4",
       {"Xan", "Yul"},
       "hi",
       {"sent", "sent", "sent", "sent", "sent", "sent", "sent", "sent"},
       {"Xan/1", "Yul/1", "Xan/2", "Yul/2", "Xan/3", "Yul/3", "Xan/4!", "Yul/4!"}},
      // Only Xan spoke after its turn and nobody after Yul's: both are
      // skipped in round 2, so nobody sends and the run ends.
      {"heard counts skip from round 2", {"Xan", "Yul"}, "hi", {"sent", "pass"}, {"Xan/1", "Yul/1"}},
      {"responders first in every round",
       {"Xan", "Yul", "Zed"},
       "over to @zed",
       {"sent", "sent", "sent", "pass", "pass"},
       // Yul heard nothing new in round 2: the others passed.
       {"Zed/1", "Xan/1", "Yul/1", "Zed/2", "Xan/2"}},
  };
  // In the last case the mention puts Zed first, although it is written in lower case. All three
  // send in round 1. In round 2 Zed has heard Xan and Yul, and Xan has heard Yul, so both are
  // asked and pass. Yul spoke last and is skipped, nobody has sent in that round, and the run ends
  // after five turns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    auto chat = f.group(f.members(c.bots));
    auto rx = f.a->subscribe();
    auto trigger = f.say(chat, c.text);
    run(answer_all(f, 0, c.words));
    run(finished(rx, {""}));
    EXPECT_EQ(f.slots(), c.slots);
    // Jobs of later rounds still name the user's message that began the run, not the bot message
    // that came before them.
    for (const auto& j : f.opened<model::Job>("job", f.b)) EXPECT_EQ(j.trigger_message_id, trigger.id);
    EXPECT_TRUE(f.a->known_turns().empty());
    EXPECT_EQ(f.sent_rows(), 0u);
  }
}

// The member list is looked at again during a run: a bot that leaves loses the turn it had not yet
// taken, and a newcomer has to wait for the next run.
TEST(GroupRounds, MembersRemovedOrAddedMidRun) {
  RoomFixture f;
  auto ids = f.members({"Xan", "Yul", "Zed"});
  auto chat = f.group({ids[0], ids[1]});
  auto rx = f.a->subscribe();
  f.say(chat, "hi");
  // What the coroutine needs comes in as parameters, because its frame keeps those, while captures
  // would live in the lambda object.
  auto run_body = [](RoomFixture& f, model::Chat chat, std::vector<std::string> ids) -> Task<void> {
    auto x = co_await job_at(f, f.b, 0);
    // The edit falls while Xan's turn is out: the run has begun with Xan and Yul, but Yul has not
    // been asked. It puts Zed in Yul's place.
    auto edited = f.a->update_chat_meta(chat.id, [&](model::Chat& c) { c.bot_ids = {ids[0], ids[2]}; });
    EXPECT_TRUE(edited.ok());
    f.answer(x, "sent", "first");
  };
  run(run_body(f, chat, ids));
  run(finished(rx, {""}));
  // Yul left, Zed came too late for this run, and Xan heard nothing new.
  EXPECT_EQ(f.slots(), std::vector<std::string>{"Xan/1"});
}

TEST(GroupRounds, ANewMessageEndsTheRunAndStartsAFreshOne) {
  RoomFixture f;
  auto chat = f.group(f.members({"Xan", "Yul"}));
  auto rx = f.a->subscribe();
  f.say(chat, "hi");
  std::string second;
  auto body = [](RoomFixture& f, model::Chat chat, std::string& second) -> Task<void> {
    auto x = co_await job_at(f, f.b, 0);
    // Sent while Xan still owes an answer, so the first run is interrupted in the middle of a
    // turn. Xan's late reply is still accepted, but Yul is not asked in that run.
    second = f.say(chat, "one more thing").id;
    f.answer(x, "sent", "first");
    auto again = co_await job_at(f, f.b, 1);
    EXPECT_EQ(again.trigger_message_id, second);
    f.answer(again, "pass");
    auto yul = co_await job_at(f, f.b, 2);
    f.answer(yul, "pass");
  };
  run(body(f, chat, second));
  // One entry for each run that has to end: the interrupted one and the fresh one.
  run(finished(rx, {"", ""}));
  // The second Xan entry is round 1 again, not round 2, which shows that the rounds start over.
  EXPECT_EQ(f.slots(), (std::vector<std::string>{"Xan/1", "Xan/1", "Yul/1"}));
}

TEST(GroupRounds, StopDuringAMemberTurn) {
  RoomFixture f;
  auto chat = f.group(f.members({"Xan", "Yul"}));
  auto rx = f.a->subscribe();
  f.say(chat, "hi");
  // Waits until the turn is really out, so that the stop has a remote job to cancel.
  auto x = run(job_at(f, f.b, 0));
  auto stop = [](std::shared_ptr<app::App> a, std::string chat_id) -> Task<bool> {
    tavrin_platform::Json params{{"chat_id", chat_id}};
    auto r = co_await tavrin::api::dispatch(std::move(a), "chats.stop", std::move(params));
    co_return r.ok();
  };
  EXPECT_TRUE(run(stop(f.a, chat.id)));
  // Bravo never answers here; the stop alone has to end the run.
  run(finished(rx, {""}));
  EXPECT_EQ(f.slots(), std::vector<std::string>{"Xan/1"});
  EXPECT_EQ(f.opened<model::JobCancel>("job_cancel", f.b), std::vector<model::JobCancel>{{x.id}});
  EXPECT_TRUE(f.a->known_turns().empty());
}

// A failing heard-count read counts as 0: with a stored 0 the member is
// skipped. The messages table goes away while Xan's first turn is out.
TEST(GroupRounds, AFailingHeardCountReadCountsAsNobodyHeard) {
  RoomFixture f;
  auto chat = f.group(f.members({"Xan"}));
  auto rx = f.a->subscribe();
  f.say(chat, "hi");
  auto x = run(job_at(f, f.b, 0));
  // Done only now because the user's message had to be stored for the run to start.
  exec_on(f.dir / "a", "ALTER TABLE messages RENAME TO messages_gone");
  // The word goes out without a text, since the table for it is gone. It must be "sent": after a
  // "pass" the run would end with round 1 and the heard count would not matter.
  rt::deliver_job_result(*f.a, {x.id, x.chat_id, x.bot_id, "sent"});
  run(finished(rx, {""}));
  EXPECT_EQ(f.slots(), std::vector<std::string>{"Xan/1"});
}

// One server-sent event: its type, its data and the blank line that ends it.
std::string sse(const std::string& type, const std::string& data) { return "event: " + type + "\ndata: " + data + "\n\n"; }

// A complete streamed reply with a single text block. The text is dumped as JSON, so quotes and
// line breaks in it cannot break the event.
ScriptedResponse text_reply(const std::string& text) {
  return ScriptedResponse::sse({
      sse("message_start",
          R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":1}}})"),
      sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                                     tavrin_platform::Json(text).dump() + "}}"),
      sse("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      sse("message_delta",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":2}})"),
      sse("message_stop", R"({"type":"message_stop"})"),
  });
}

// Xan's Runner is away and Yul runs here: Xan's notice is posted each time
// its turn comes, and the run goes on with Yul.
TEST(GroupRounds, AnOfflineMemberAndOneRunningHere) {
  RemoteFixture f;
  EnvGuard env;
  TestHttpServer server;
  env.set("TAVRIN_ANTHROPIC_BASE_URL", server.url(""));
  // Yul's turn runs in this process and needs a connected provider; without one it would post a
  // notice and no reply.
  ASSERT_TRUE(f.a->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
                  c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
                }).ok());
  f.set_relay();
  auto away = f.peer("charlie", false);
  auto xan = f.bot_on("Xan", away.device.id);
  auto yul = f.bot_on("Yul", *f.a->this_device_id());
  auto chat = f.group({xan.id, yul.id});
  // Only one reply is queued, because Yul should speak just once.
  server.enqueue(text_reply("Yul here."));
  auto rx = f.a->subscribe();
  auto m = rt::send_user_message(f.a, chat.id, "hi", std::nullopt, {}, {});
  ASSERT_TRUE(m.ok());
  run(finished(rx, {""}));
  const std::string offline = "Xan runs on charlie, which is offline. This turn waits on the relay until it reconnects.";
  // Round 2: Xan heard Yul and is tried again; Yul heard nothing new.
  EXPECT_EQ(f.notices(chat.id), (std::vector<std::string>{offline, offline}));
  // A single request shows that Yul was skipped in round 2.
  EXPECT_EQ(server.requests().size(), 1u);
  // Both of Xan's jobs stay queued for the absent Runner, and the run did not wait for an answer
  // to either.
  auto jobs = f.opened<model::Job>("job", away);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].round, 2u);
  bool replied = false;
  // Notices share the chat with replies, so bodies of other kinds are passed over, and the
  // or-assignment keeps an earlier match.
  for (const auto& msg : f.a->store().all(chat.id)) {
    if (const auto* t = std::get_if<model::Body::Text>(&msg.body.value)) replied |= t->text == "Yul here.";
  }
  EXPECT_TRUE(replied);
}

}  // namespace
}  // namespace tavrin_test
