/*
 * Runs whole turn jobs against the loopback provider and checks the outcome code together with the
 * messages the chat is left with. A test stores a user message with say, builds its job with
 * job_for, and runs it to the end; replies must be queued beforehand, one for each request the
 * turn will make. The last two tests need no App: they check the log line, provider names,
 * compaction settings and token texts as plain functions.
 */
#include "cli/turns/turn_job.hpp"

#include <gtest/gtest.h>

#include "cli/turns/compaction.hpp"
#include "support/anthropic_replies.hpp"
#include "support/async.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;

TEST(TurnJob, WithoutAProviderPostsTheNotice) {
  JobFixture f;
  // Clears a value inherited from the environment; connect is not called either, so no key is
  // stored.
  f.env.unset("TAVRIN_ANTHROPIC_BASE_URL");
  auto m = f.say("hello");
  const int outcome = run(turns::run_job(f.app, f.job_for(m), {}));
  EXPECT_EQ(outcome, turns::kError);
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 2u);
  const auto& notice = std::get<model::Body::Notice>(msgs[1].body.value);
  EXPECT_EQ(notice.text, "Ada cannot run yet: Anthropic is not connected. Connect Anthropic in Settings.");
}

TEST(TurnJob, ReplyWithARealBashCall) {
  JobFixture f;
  f.connect();
  // The first reply asks for the command and the second answers after its result, so the chat ends
  // with four messages: user, text, card, text.
  f.server.enqueue(anthropic_bash("Let me look.", "echo hi-from-bash"));
  f.server.enqueue(anthropic_reply("It printed hi-from-bash."));
  auto m = f.say("run it");
  auto rx = f.app->subscribe();
  const int outcome = run(turns::run_job(f.app, f.job_for(m), {}));
  EXPECT_EQ(outcome, turns::kSent);
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(text_of(msgs[1]), "Let me look.");
  const auto& card = std::get<model::Body::Tool>(msgs[2].body.value);
  EXPECT_EQ(card.name, "bash");
  EXPECT_FALSE(card.is_running);
  EXPECT_FALSE(card.is_error);
  ASSERT_TRUE(card.result);
  EXPECT_NE(card.result->find("hi-from-bash"), std::string::npos);
  // The card followed its session to the end, and the registry let it go.
  ASSERT_TRUE(card.run);
  EXPECT_EQ(card.run->state, "exited");
  EXPECT_EQ(card.summary, "$ echo hi-from-bash");
  // The newline that echo prints is not kept in the card's output.
  EXPECT_EQ(card.run->output, "hi-from-bash");
  EXPECT_EQ(card.run->outcome, "Command exited with code 0");
  ASSERT_TRUE(card.run->session_id);
  EXPECT_FALSE(tavrin::shell::sessions(*f.app).contains(*card.run->session_id));
  EXPECT_FALSE(tavrin::shell::sessions(*f.app).card(f.chat.id, "toolu_1"));
  EXPECT_EQ(text_of(msgs[3]), "It printed hi-from-bash.");
  EXPECT_TRUE(f.app->chat(f.chat.id)->usage.has_value());
  // The second request carries the tool's result.
  ASSERT_EQ(f.server.requests().size(), 2u);
  EXPECT_NE(f.server.requests()[1].body.find("hi-from-bash"), std::string::npos);
  EXPECT_EQ(f.server.requests()[0].header("x-api-key"), "sk-test");
}

TEST(TurnJob, PassPostsNothing) {
  JobFixture f;
  f.connect();
  f.server.enqueue(anthropic_reply("PASS"));
  auto m = f.say("hm");
  EXPECT_EQ(run(turns::run_job(f.app, f.job_for(m), {})), turns::kPass);
  // The user's message alone remains; the word PASS is not posted.
  EXPECT_EQ(f.messages().size(), 1u);
}

TEST(TurnJob, LogLine) {
  // Outer blanks are trimmed and the newline with its space becomes one space.
  EXPECT_EQ(turns::turn_log_line(std::string("  hi\n there "), {"bash", "read"}, false),
            "said \"hi there\" · used bash, read");
  EXPECT_EQ(turns::turn_log_line(std::nullopt, {}, true), "the turn failed");
  // Blank text, no tools and no failure give no line at all.
  EXPECT_EQ(turns::turn_log_line(std::string(" "), {}, false), std::nullopt);
  EXPECT_EQ(turns::provider_display_name("opencode"), "OpenCode Zen");
  EXPECT_EQ(turns::provider_display_name("other"), "other");
}

TEST(Compaction, SettingsAndTokenTexts) {
  EnvGuard env;
  env.unset("TAVRIN_COMPACTION");
  EXPECT_EQ(turns::compaction_settings(200000).chunk_tokens, 200000u - 32768u);
  // Subtracting 32768 as above would leave 7232, yet the chunk is 16384. A window of 0 gives 0 and
  // does not wrap around.
  EXPECT_EQ(turns::compaction_settings(40000).chunk_tokens, 16384u);
  EXPECT_EQ(turns::compaction_settings(0).chunk_tokens, 0u);
  EXPECT_TRUE(turns::compaction_settings(0).enabled);
  env.set("TAVRIN_COMPACTION", "0");
  EXPECT_FALSE(turns::compaction_settings(0).enabled);
  // The value "0" turns compaction off, but the word "false" leaves it on.
  env.set("TAVRIN_COMPACTION", "false");
  EXPECT_TRUE(turns::compaction_settings(0).enabled);
  EXPECT_EQ(turns::format_tokens(999), "999");
  EXPECT_EQ(turns::format_tokens(1000), "1k");
  // Thousands are cut, not rounded, so 999999 does not become 1000k.
  EXPECT_EQ(turns::format_tokens(999999), "999k");
  EXPECT_EQ(turns::format_tokens(1500000), "1.5M");
}

}  // namespace
}  // namespace tavrin_test
