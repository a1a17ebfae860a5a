// Compaction against the loopback provider: once after a context overflow,
// and on the user's request through "chats.compact", with the memory flush
// first.
#include "cli/turns/compaction.hpp"

#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/memory/store.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/anthropic_replies.hpp"
#include "support/async.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
using tavrin_platform::Json;

// Part of the summarizer's prompt, by which the tests tell a summary request from a turn's own.
constexpr const char* kSummarizer = "You are a context summarization assistant";

// A dispatch outcome as (result, error text), which a test task can return.
tavrin_platform::Task<std::pair<Json, std::string>> call(std::shared_ptr<app::App> app, std::string method,
                                                         Json params) {
  // The parameters of call() are taken by value so that they live in the coroutine's frame;
  // references to a caller's temporaries could dangle once the task is suspended.
  auto r = co_await tavrin::api::dispatch(std::move(app), std::move(method), std::move(params));
  // A refusal gives a null result and its text. Success leaves the text empty, so a test checks
  // the error against "" before it reads the result.
  if (!r) co_return std::pair<Json, std::string>{nullptr, r.message()};
  co_return std::pair<Json, std::string>{*r, ""};
}

bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

TEST(Compaction, ContextOverflowCompactsAndRetriesOnce) {
  struct Case {
    const char* name;
    const char* compaction;  // TAVRIN_COMPACTION
    std::vector<ScriptedResponse> replies;
    int outcome;
  };
  // The replies are served in order, one per request: the overflow, the summary, the retry. Their
  // number is thus also the number of requests expected. The second case must end in an error, not
  // in another compaction.
  const std::vector<Case> cases = {
      {"retried", "1",
       {anthropic_prompt_too_long(), anthropic_reply("Summary of the early talk."),
        anthropic_reply("Answered after compacting.")},
       turns::kSent},
      {"second overflow", "1",
       {anthropic_prompt_too_long(), anthropic_reply("Summary of the early talk."), anthropic_prompt_too_long()},
       turns::kError},
      {"compaction off", "0", {anthropic_prompt_too_long()}, turns::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFixture f;
    // The memory flush is off, as its requests would come before the summary and shift the order
    // of the replies.
    f.env.set("TAVRIN_COMPACTION", c.compaction).set("TAVRIN_MEMORY_FLUSH", "0");
    f.connect();
    f.history(30, 4000);
    for (const auto& r : c.replies) f.server.enqueue(r);
    auto m = f.say("and now?");
    EXPECT_EQ(run(turns::run_job(f.app, f.job_for(m), {})), c.outcome);
    const auto requests = f.server.requests();
    // Fatal, because the checks below index into the requests. It also proves that nothing was
    // asked after the last scripted reply.
    ASSERT_EQ(requests.size(), c.replies.size());
    const auto compacted = f.app->chat(f.chat.id)->compactions;
    // Only the case with compaction off has a single reply. It has no second or third request to
    // look at, so it ends here.
    if (c.replies.size() == 1) {
      EXPECT_TRUE(compacted.empty());
      continue;
    }
    EXPECT_TRUE(has(requests[1].body, kSummarizer));
    EXPECT_TRUE(has(requests[1].body, "early-0 "));
    // The retry starts from the summary, without the summarized messages.
    EXPECT_TRUE(has(requests[2].body, "Summary of the early talk."));
    EXPECT_FALSE(has(requests[2].body, "early-0 "));
    EXPECT_TRUE(has(requests[2].body, "and now?"));
    // Holds for the second overflow as well: the compaction stays recorded although the retry
    // after it failed.
    ASSERT_EQ(compacted.size(), 1u);
    EXPECT_EQ(compacted[0].bot_id, f.bot.id);
    EXPECT_TRUE(has(compacted[0].summary, "Summary of the early talk."));
    if (c.outcome == turns::kSent) { EXPECT_EQ(text_of(f.messages().back()), "Answered after compacting."); }
  }
}

TEST(Compaction, OnRequestTheMemoryFlushComesFirst) {
  JobFixture f;
  // Asked for by the user, it runs also with automatic compaction off.
  f.env.set("TAVRIN_COMPACTION", "0").unset("TAVRIN_MEMORY_FLUSH");
  f.connect();
  f.history(30, 4000);
  // The flush takes two requests, one answered with the tool call and one, carrying the tool's
  // result, answered with DONE. The third reply is the summary.
  f.server.enqueue(anthropic_reply(
      "Saving.", {ToolUse{"memory_update", Json{{"action", "append"}, {"text", "The user drinks green tea."}}}}));
  f.server.enqueue(anthropic_reply("DONE"));
  f.server.enqueue(anthropic_reply("Summary of the early talk."));
  // Subscribed after the history is in place, so the events collected are those of the compaction.
  auto rx = f.app->subscribe();
  auto [result, error] = run(call(f.app, "chats.compact", Json{{"chat_id", f.chat.id}}));
  ASSERT_EQ(error, "");
  const auto tokens = result["tokens_before"].get<std::uint64_t>();
  EXPECT_GT(tokens, 20000u);

  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The flush sees the newest of the messages about to go and has only the
  // two memory tools.
  EXPECT_TRUE(has(requests[0].body, "You are Ada, a bot in Tavrin, doing housekeeping on your own memory."));
  EXPECT_TRUE(has(requests[0].body, "[Housekeeping before compaction]"));
  // The quotes are part of the search: inside a prompt they would be escaped in the JSON body, so
  // a tool named only in the text does not match.
  EXPECT_TRUE(has(requests[0].body, "\"memory_update\""));
  EXPECT_TRUE(has(requests[0].body, "\"memory_log\""));
  EXPECT_FALSE(has(requests[0].body, "\"bash\""));
  EXPECT_FALSE(has(requests[0].body, "\"recall\""));
  // The second request brings the tool's answer back to the model, which shows that the update ran
  // before the summary was asked for.
  EXPECT_TRUE(has(requests[1].body, "Remembered: "));
  EXPECT_TRUE(has(requests[2].body, kSummarizer));
  // A store opened anew from the home folder, so this reads what the flush saved.
  const auto memory = tavrin::memory::MemoryStore::for_bot(f.app->config().home, f.bot);
  EXPECT_TRUE(has(memory.load_index().text, "The user drinks green tea.")) << memory.load_index().text;

  const auto chat = *f.app->chat(f.chat.id);
  ASSERT_EQ(chat.compactions.size(), 1u);
  // The same count appears in the command's result, in the chat's record and in the notice.
  EXPECT_EQ(chat.compactions[0].tokens_before, tokens);
  const auto notice = f.messages().back();
  ASSERT_TRUE(std::holds_alternative<model::Body::Notice>(notice.body.value));
  EXPECT_EQ(std::get<model::Body::Notice>(notice.body.value).text,
            "Compacted Ada's context: " + turns::format_tokens(tokens) + " tokens summarized.");
  const auto evs = names(drain(rx));
  EXPECT_NE(std::find(evs.begin(), evs.end(), "message.added"), evs.end());
}

TEST(Compaction, OnRequestRefusals) {
  JobFixture f;
  // A copy of the fixture's bot that differs only in id, name and runner, so the refusal it meets
  // can only come from those.
  auto other = f.bot;
  other.id = "bot-elsewhere";
  other.name = "Bea";
  other.runner_id = "device-elsewhere";
  // Both are put straight into the state: a bot of another runner and a group with neither members
  // nor an owner.
  f.app->with_state([&](app::State& s) {
    s.bots.push_back(other);
    auto empty = f.chat;
    empty.id = "chat-empty";
    empty.kind = "group";
    empty.bot_ids.clear();
    empty.owner_bot_id.reset();
    s.chats.push_back(empty);
  });
  f.say("hi");
  struct Case {
    Json params;
    std::string error;
    bool connected;
  };
  // The rows go through the checks in order: the chat's id, the chat, its bot, the bot's runner,
  // the provider's connection, and last whether there is enough to compact. The last two pass the
  // same arguments and differ only in the connection.
  const std::vector<Case> cases = {
      {Json::object(), "missing chat_id", false},
      {Json{{"chat_id", ""}}, "missing chat_id", false},
      {Json{{"chat_id", "chat-none"}}, "Unknown chat", false},
      {Json{{"chat_id", "chat-empty"}}, "The chat has no bot", false},
      {Json{{"chat_id", f.chat.id}, {"bot_id", "bot-none"}}, "Unknown bot", false},
      {Json{{"chat_id", f.chat.id}, {"bot_id", other.id}}, "Bea runs on another Runner; compact it there", false},
      {Json{{"chat_id", f.chat.id}}, "Anthropic is not connected", false},
      {Json{{"chat_id", f.chat.id}}, "Nothing to compact yet", true},
  };
  for (const auto& c : cases) {
    // The connection lasts for the rest of the loop, so a row that expects none has to come before
    // this one.
    if (c.connected) f.connect();
    auto [result, error] = run(call(f.app, "chats.compact", c.params));
    EXPECT_EQ(error, c.error) << c.params.dump();
  }
  // Nothing was asked of the provider, posted or recorded.
  EXPECT_EQ(f.server.request_count(), 0u);
  // Only the "hi" from the setup is there, so no refusal left a notice in the chat.
  EXPECT_EQ(f.messages().size(), 1u);
  EXPECT_TRUE(f.app->chat(f.chat.id)->compactions.empty());
}

}  // namespace
}  // namespace tavrin_test
