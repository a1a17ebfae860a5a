/*
 * Checks how a chat's stored messages become the message list a model is given, from the point of
 * view of one bot. The tests store messages of several kinds through the App, call
 * transcript_bounded with a limit, and compare the size, order and type of what comes back. The
 * caller's own texts become assistant messages, while other bots' texts become user messages with
 * a name in front. A compaction puts a summary in place of the messages up to its anchor.
 */
#include "cli/turns/transcript.hpp"

#include <gtest/gtest.h>

#include "cli/app/names.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
using tavrin_platform::Json;

std::string user_text(const types::AgentMessage& m) {
  return std::string(m.get<types::UserMessage>().content.at(0).as_text().value());
}

// Returns the message with its id, which the compaction test needs as its anchor.
model::Message stored(TurnFixture& f, model::Author author, model::Body body) {
  auto m = model::Message::create(f.chat.id, std::move(author), std::move(body));
  f.app->upsert_message(m, false);
  return m;
}

TEST(Transcript, ConvertsEachKindOfMessage) {
  TurnFixture f;
  model::Bot other;
  other.name = "Bea";
  other.runner_id = this_device(*f.app).id;
  other.provider = "anthropic";
  auto bea = f.app->create_bot_with_dm(other)->first;
  tavrin::app::prime_names(*f.app);

  // Oldest kept messages that are tool results are dropped.
  model::Body::Text said{"hi @Ada", {}, {f.bot.id}};
  stored(f, model::Author::you(), model::Body{said});
  stored(f, model::Author::bot(f.bot.id), model::Body::text("Hello."));
  stored(f, model::Author::bot(bea.id), model::Body::text("Me too."));
  // A reply still streaming must not reach the model, so "half" appears nowhere below.
  auto streaming = bot_text(f.chat.id, f.bot.id, "half", model::MessageState::streaming());
  f.app->upsert_message(streaming, false);
  model::Body::Tool card;
  card.name = "remember";
  card.call_id = "c1";
  card.arguments = {{"note", "tea"}};
  card.result = "saved";
  stored(f, model::Author::bot(f.bot.id), model::Body{card});
  model::Body::Tool web;
  // This card has no call id and no result, and it leaves nothing in the transcript.
  web.name = "web_search";
  stored(f, model::Author::bot(f.bot.id), model::Body{web});
  stored(f, model::Author::bot(bea.id), model::Body{model::Body::Handoff{bea.id, f.bot.id, "check this"}});
  stored(f, model::Author::bot(f.bot.id), model::Body{model::Body::Handoff{f.bot.id, bea.id, "mine"}});
  stored(f, model::Author::system(), model::Body{model::Body::Notice{"Routine · Old", std::string("rt-gone")}});
  stored(f, model::Author::system(), model::Body{model::Body::Notice{"plain", std::nullopt}});

  // Ten messages are stored, far below the limit of 400. The streaming text, the web_search card,
  // Ada's own handoff and the plain notice drop out, which leaves six; the "remember" card yields
  // a call and a result, hence seven.
  auto t = turns::transcript_bounded(*f.app, f.chat, f.bot, f.dir.path(), 400);
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(user_text(t[0]), "hi @Ada (id " + f.bot.id + ")");
  EXPECT_EQ(t[1].get<types::AssistantMessage>().text(), "Hello.");
  EXPECT_EQ(user_text(t[2]), "[Bea]: Me too.");
  const auto* call = t[3].get<types::AssistantMessage>().tool_calls().at(0);
  // The stored "remember" card is replayed as a memory_update call, with its note moved into the
  // text of an append.
  EXPECT_EQ(call->name, "memory_update");
  EXPECT_EQ(call->arguments, (Json{{"action", "append"}, {"text", "tea"}}));
  EXPECT_EQ(t[4].get<types::ToolResultMessage>().tool_call_id, "c1");
  EXPECT_EQ(user_text(t[5]), "[Message from Bea]: check this");
  EXPECT_EQ(user_text(t[6]), "[Routine · Old ran on its schedule]");
}

TEST(Transcript, CompactionSummaryAndLeadingToolResults) {
  TurnFixture f;
  auto first = stored(f, model::Author::you(), model::Body::text("old"));
  model::Body::Tool card;
  card.name = "read";
  card.call_id = "c1";
  stored(f, model::Author::bot(f.bot.id), model::Body{card});
  stored(f, model::Author::you(), model::Body::text("new"));
  // The limit counts stored messages, not converted ones: the last two are the card and "new", and
  // the card turns into two entries.
  auto t = turns::transcript_bounded(*f.app, f.chat, f.bot, f.dir.path(), 2);
  ASSERT_EQ(t.size(), 3u);  // the card's call and result, then "new"
  EXPECT_TRUE(t[0].is<types::AssistantMessage>());
  f.app->set_compaction(f.chat.id, f.bot.id,
                        model::Compaction{f.bot.id, "They talked.", first.id, 1234, 1.0});
  // Read again because f.chat is a copy taken before the compaction was set.
  auto chat = *f.app->chat(f.chat.id);
  t = turns::transcript_bounded(*f.app, chat, f.bot, f.dir.path(), 400);
  // The summary replaces "old", its anchor, and is followed by the card's call, its result and
  // "new".
  ASSERT_EQ(t.size(), 4u);
  const auto& summary = t[0].get<types::CustomMessage>();
  EXPECT_EQ(summary.kind, "compaction");
  EXPECT_EQ(summary.data["summary"], "They talked.");
  // A compaction whose anchor is gone is ignored.
  f.app->remove_message(f.chat.id, first.id, false);
  t = turns::transcript_bounded(*f.app, chat, f.bot, f.dir.path(), 400);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].is<types::AssistantMessage>());  // "old" went with the anchor
}

}  // namespace
}  // namespace tavrin_test
