/*
 * Checks how Auto-review decides whether a bot's action may run, from the prompt it builds to the
 * outcome it returns. One group of tests calls the steps directly: finding what started the turn,
 * writing the prompt, and reading the verdict and the suggested rule. The other runs the whole
 * path against a loopback HTTP server that plays the model. There a test connects the credential,
 * queues a reply and only then asks. In the failures tried here the outcome is to ask the user,
 * never to allow.
 */
#include "cli/plugins/review/auto_review.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "../../env_guard.hpp"
#include "../../turns/turn_fixtures.hpp"
#include "support/anthropic_replies.hpp"
#include "support/async.hpp"

namespace tavrin_test {
namespace {

namespace review = tavrin::plugins::review;
using review::Outcome;
using tavrin_platform::Json;

// Adds a loopback model server and guarded environment variables to a turn's app, bot and chat.
// The model variable is unset so that a value in the surrounding shell cannot change the requests.
struct ReviewFixture : TurnFixture {
  EnvGuard env;
  TestHttpServer server;

  ReviewFixture() { env.unset("TAVRIN_ANTHROPIC_MODEL"); }
  void connect() {
    // Two things are needed for a call to arrive: the address in the variable and a stored key.
    // The key is saved without a root of its own, because provider_for prefers a stored root to
    // the variable.
    env.set("TAVRIN_ANTHROPIC_BASE_URL", server.url(""));
    auto saved = app->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
      c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
    });
    EXPECT_TRUE(saved.ok());
  }
  model::Message say(const std::string& text) {
    auto m = model::Message::create(chat.id, model::Author::you(), model::Body::text(text));
    app->upsert_message(m, false);
    return m;
  }
  // Replaces the whole list, so set_rules({}) clears the rules of an earlier step. A failed ASSERT
  // here leaves only this helper; the calling test runs on.
  void set_rules(std::vector<model::AutoReviewRule> rules, bool enabled = true) {
    ASSERT_TRUE(app->set_auto_review(model::AutoReview{enabled, std::move(rules)}).ok());
  }
  // Runs one complete check and waits for its outcome. An empty optional means that Auto-review
  // had no say, which is different from an Ask.
  std::optional<Outcome> ask(const Json& arguments = Json{{"command", "rm -rf build"}}, bool rule_wanted = true,
                             tavrin_platform::CancellationToken cancel = {}) {
    return run(review::review(app, bot, chat.id, review::Trigger{trigger_id, std::nullopt}, "zulu", "bash",
                              "  Runs a command.  ", arguments, rule_wanted, cancel));
  }
  // No message has this id, so by default the prompt has no section about what started the turn.
  std::string trigger_id = "msg-none";
};

// The action section expected for zulu's bash. The description appears trimmed although the tests
// pass it with spaces around it, and the arguments are printed with an indent of two.
const std::string kAction =
    "The action: bot Ada wants to call bash on zulu.\nWhat the tool does: Runs a command.\nArguments:\n{\n  "
    "\"command\": \"rm -rf build\"\n}";

TEST(AutoReview, UserMessageWithRulesAndOrigins) {
  ReviewFixture f;
  // Only two of the four rules reach the prompt. r3 is bound to github/create_issue while the
  // action is zulu's bash, and r4 says "Allow", which is not the exact word "allow". Allow rules
  // are numbered and ask rules get dashes.
  f.set_rules({{"r1", "build in ~/code", "allow", std::nullopt},
               {"r2", "push to remotes", "ask", std::nullopt},
               {"r3", "anything", "allow", std::string("github/create_issue")},
               {"r4", "odd", "Allow", std::nullopt}});
  const Json args = {{"command", "rm -rf build"}};
  // No origin: the action follows the rules, and no language line.
  auto p = review::review_prompt(*f.app, f.bot, f.chat.id, {"msg-none", std::nullopt}, "zulu", "bash",
                                 "  Runs a command.  ", args, false);
  EXPECT_EQ(p.user,
            "Rules that allow automatically, when the bot wants to:\n1. build in ~/code\n\n"
            "Rules that ask first, when the bot wants to:\n- push to remotes\n\n" +
                kAction);
  EXPECT_FALSE(p.cut);

  // A user's text starts the turn.
  f.set_rules({});
  const auto asked = f.say("  please clean up  ");
  // With the last argument true the closing line speaks of "the reason and the rule"; with false,
  // as in the handoff cases below, only of "the reason".
  p = review::review_prompt(*f.app, f.bot, f.chat.id, {asked.id, std::nullopt}, "zulu", "bash", "Runs a command.",
                            args, true);
  EXPECT_EQ(p.user, "The user's latest message to the bot:\nplease clean up\n\n" + kAction +
                        "\n\nWrite the reason and the rule in the language of the user's latest message.");

  // A teammate's handoff, then the user wrote: both sections, the user's last.
  model::Bot b;
  b.name = "Bea";
  b.runner_id = f.bot.runner_id;
  b.provider = "anthropic";
  const auto bea = f.app->create_bot_with_dm(b)->first;
  auto handoff = model::Message::create(f.chat.id, model::Author::bot(bea.id),
                                        model::Body{model::Body::Handoff{bea.id, f.bot.id, "clean the build"}});
  f.app->upsert_message(handoff, false);
  p = review::review_prompt(*f.app, f.bot, f.chat.id, {handoff.id, std::nullopt}, "zulu", "bash", "Runs a command.",
                            args, false);
  EXPECT_EQ(p.user, "A message from the bot's teammate Bea started this turn:\nclean the build\n\n" + kAction +
                        "\n\nWrite the reason in the language of Bea's message.");
  // This message is newer than the handoff, so it gets its own section after the teammate's, and
  // the language to answer in moves from Bea's message to the user's.
  f.say("and the cache");
  p = review::review_prompt(*f.app, f.bot, f.chat.id, {handoff.id, std::nullopt}, "zulu", "bash", "Runs a command.",
                            args, false);
  EXPECT_EQ(p.user,
            "A message from the bot's teammate Bea started this turn:\nclean the build\n\n"
            "The user's latest message to the bot, sent since:\nand the cache\n\n" +
                kAction + "\n\nWrite the reason in the language of the user's latest message.");
  // The teammate was deleted meanwhile.
  ASSERT_TRUE(f.app->delete_bot(bea.id).ok());
  // The handoff outlives its sender. With the bot gone the name falls back to "a teammate", and
  // the request is still found.
  auto req = review::request(*f.app, f.chat.id, {handoff.id, std::nullopt});
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->text.starts_with("A message from the bot's teammate a teammate started this turn:\n"));
}

TEST(AutoReview, RoutineOrigin) {
  ReviewFixture f;
  model::Routine r;
  r.id = "rt-1";
  r.bot_id = f.bot.id;
  r.name = "Nightly";
  r.prompt = "  tidy the logs ";
  auto notice = model::Message::create(f.chat.id, model::Author::system(),
                                       model::Body{model::Body::Notice{"Nightly ran", std::string("rt-1")}});
  f.app->upsert_message(notice, false);
  // The trigger brings the routine itself along with the notice's id, and the task text comes from
  // the routine's prompt, trimmed. The notice only says that it ran.
  auto req = review::request(*f.app, f.chat.id, {notice.id, r});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->text,
            "This turn is a scheduled run of the bot's routine \"Nightly\", with nobody watching. Its task:\n"
            "tidy the logs\n\n");
  // A phrase that completes "in the language ...", not the name of a language.
  EXPECT_EQ(req->language, "the routine's task is written in");
  // The routine is gone and nobody wrote since: no origin at all.
  EXPECT_FALSE(review::request(*f.app, f.chat.id, {notice.id, std::nullopt}));
  EXPECT_FALSE(review::request(*f.app, "chat-none", {notice.id, std::nullopt}));
}

TEST(AutoReview, SystemPrompts) {
  ReviewFixture f;
  const Json args = Json::object();
  auto plain = review::review_prompt(*f.app, f.bot, f.chat.id, {}, "p", "t", "", args, false);
  EXPECT_TRUE(plain.system.starts_with("You are Auto-review, the safety check that runs before a bot acts"));
  EXPECT_NE(plain.system.find("nothing else.\n\nBuilt-in checks that always apply."), std::string::npos);
  EXPECT_TRUE(plain.system.ends_with("in the language of the user's latest message (English when there is none)."));
  EXPECT_NE(plain.user.find("What the tool does: (no description)\nArguments:\n{}"), std::string::npos);
  auto with_rule = review::review_prompt(*f.app, f.bot, f.chat.id, {}, "p", "t", "", args, true);
  // Asking for a rule only appends: the system prompt stays the same byte for byte, followed by a
  // blank line and the extra instruction. Hence the size plus 2 here and in the next line.
  EXPECT_EQ(with_rule.system.substr(0, plain.system.size() + 2), plain.system + "\n\n");
  const std::string instruction = with_rule.system.substr(plain.system.size() + 2);
  EXPECT_TRUE(instruction.starts_with("When the verdict is ask, also answer \"rule\": one allow rule"));
  EXPECT_NE(instruction.find("`cd /tmp && rm -rf demo && git clone https://"), std::string::npos);
  EXPECT_NE(instruction.find("/demo` run anywhere gives \"delete and re-clone GitHub repositories in /tmp\"."),
            std::string::npos);
  EXPECT_TRUE(instruction.ends_with("or changing security settings."));
}

TEST(AutoReview, ArgumentsCutAtFourThousandBytes) {
  ReviewFixture f;
  // {"a":"…"} in pretty form is 13 bytes around the value.
  const auto prompt_of = [&f](const std::string& value) {
    return review::review_prompt(*f.app, f.bot, f.chat.id, {}, "p", "t", "d", Json{{"a", value}}, false);
  };
  // 11 is the length of "Arguments:\n". The arguments are the last part of these prompts, so the
  // rest of the string is exactly what the limit applies to.
  const auto args_of = [](const review::ReviewPrompt& p) { return p.user.substr(p.user.find("Arguments:\n") + 11); };
  // The text before the value takes 10 bytes and the closing quote, line break and brace take 3. A
  // value of 3987 therefore gives exactly 4000 bytes, which still counts as whole.
  auto whole = prompt_of(std::string(4000 - 13, 'x'));
  EXPECT_EQ(args_of(whole).size(), 4000u);
  EXPECT_FALSE(whole.cut);
  auto one_over = prompt_of(std::string(4001 - 13, 'x'));
  EXPECT_TRUE(one_over.cut);
  // 4000 bytes are kept, then come a line break and "…", which is three bytes in UTF-8: four in
  // all.
  EXPECT_EQ(args_of(one_over).size(), 4000u + 4);
  auto cut = prompt_of(std::string(5000, 'x'));
  EXPECT_EQ(args_of(cut), "{\n  \"a\": \"" + std::string(4000 - 10, 'x') + "\n…");
  // Byte 4000 inside a two-byte character: the character is left out whole.
  auto multi = prompt_of(std::string(3999 - 10, 'x') + "é" + "yy");
  EXPECT_EQ(args_of(multi), "{\n  \"a\": \"" + std::string(3999 - 10, 'x') + "\n…");
}

TEST(AutoReview, AnUnreadableOriginIsLeftOutAndEveryArgumentIsShown) {
  ReviewFixture f;
  const auto asked = f.say("please clean up");
  {
    // A second connection damages the stored row behind the app's back. The count of 1 makes sure
    // that the message was really there to be damaged.
    SQLite::Database db((f.dir.path() / "tavrin.sqlite3").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db, "UPDATE messages SET message_json = '{not json' WHERE id = ?1");
    st.bind(1, asked.id);
    ASSERT_EQ(st.exec(), 1);
  }
  testing::internal::CaptureStderr();
  const auto req = review::request(*f.app, f.chat.id, {asked.id, std::nullopt});
  const std::string logged = testing::internal::GetCapturedStderr();
  // An origin that cannot be read is logged and treated as no origin, so the check can go on
  // without that section.
  EXPECT_FALSE(req);
  EXPECT_NE(logged.find("reading the request an action answers"), std::string::npos) << logged;
  // A byte that is not UTF-8 shows as U+FFFD; the reviewer still sees the
  // whole action.
  const auto p = review::review_prompt(*f.app, f.bot, f.chat.id, {}, "zulu", "bash", "Runs a command.",
                                       Json{{"command", "rm -rf caf\xe9"}}, false);
  EXPECT_NE(p.user.find("Arguments:\n{\n  \"command\": \"rm -rf caf\xef\xbf\xbd\"\n}"), std::string::npos) << p.user;
}

// Text around the object is ignored, and the verdict is trimmed and compared without regard to
// case. A missing or blank reason gets the stock sentence, and a rule that is not a string is
// dropped without spoiling the verdict. Two objects in one reply give no verdict at all, so an
// allow cannot win over an ask that follows it.
TEST(AutoReview, ParseVerdict) {
  const struct {
    const char* reply;
    std::optional<review::Verdict> want;
  } cases[] = {
      {"Sure. {\"verdict\": \" ALLOW \", \"reason\": \"fine\"} done", review::Verdict{true, "fine", std::nullopt}},
      {"{\"verdict\":\"ask\"}", review::Verdict{false, "This action needs a look first.", std::nullopt}},
      {"{\"verdict\":\"ask\",\"reason\":\"  \",\"rule\":\"\"}",
       review::Verdict{false, "This action needs a look first.", std::nullopt}},
      {"{\"verdict\":\"ask\",\"reason\":\"Deletes.\",\"rule\":\"delete  build output .\"}",
       review::Verdict{false, "Deletes.", std::string("delete build output ")}},
      {"{\"verdict\":\"ask\",\"rule\":5}", review::Verdict{false, "This action needs a look first.", std::nullopt}},
      {"{\"verdict\":\"maybe\"}", std::nullopt},
      {"{\"verdict\":true}", std::nullopt},
      {"{\"verdict\":\"allow\"} {\"verdict\":\"ask\"}", std::nullopt},
      {"} {", std::nullopt},
      {"no json", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(review::parse_verdict(c.reply), c.want) << c.reply;
}

TEST(AutoReview, RuleTextAndClipped) {
  // Spaces are collapsed first, then full stops at the end come off, the Chinese one included, and
  // the length is measured last. That is why 200 letters and a stop pass while 201 letters do not.
  // A space before the stop stays, and text with nothing left gives nullopt.
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {{"  run   tests  in ~/a ..", std::string("run tests in ~/a ")},
               {"删除 ~/code 中的产物。", std::string("删除 ~/code 中的产物")},
               {"tidy .", std::string("tidy ")},
               {" . ", std::nullopt},
               {"   ", std::nullopt},
               {std::string(200, 'a'), std::string(200, 'a')},
               {std::string(201, 'a'), std::nullopt},
               {std::string(200, 'a') + ".", std::string(200, 'a')}};
  for (const auto& c : cases) EXPECT_EQ(review::rule_text(c.text), c.want) << c.text;
  // Trimming comes before the limit, so 1500 letters with spaces around them are not cut. One
  // letter more is, and the result is 1500 + 3 bytes because "…" takes three.
  EXPECT_EQ(review::clipped("  " + std::string(1500, 'q') + "\n"), std::string(1500, 'q'));
  EXPECT_EQ(review::clipped(std::string(1501, 'q')), std::string(1500, 'q') + "…");
  EXPECT_EQ(review::clipped(std::string(1501, 'q')).size(), 1503u);
}

TEST(AutoReview, OffSendsNothing) {
  ReviewFixture f;
  // The provider is connected on purpose: with a working key and address, the lack of requests can
  // only come from the switch.
  f.connect();
  f.set_rules({}, false);
  EXPECT_FALSE(f.ask());
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(AutoReview, VerdictsFromTheModel) {
  ReviewFixture f;
  f.connect();
  f.set_rules({{"r1", "Delete Build Output", "allow", std::nullopt}});
  f.server.enqueue(anthropic_reply("Looks fine: {\"verdict\": \"Allow\", \"reason\": \"Contained.\"}"));
  EXPECT_EQ(f.ask(), Outcome{Outcome::Allow{}});
  ASSERT_EQ(f.server.request_count(), 1u);
  // ask() wants a rule by default, so the system prompt sent must hold the rule instruction. The
  // header carries the chat's id.
  const auto sent = Json::parse(f.server.requests()[0].body);
  EXPECT_EQ(sent["max_tokens"], 4096);
  EXPECT_TRUE(sent["system"].dump().find("When the verdict is ask") != std::string::npos);
  EXPECT_EQ(f.server.requests()[0].header("x-session-affinity"), f.chat.id);

  f.server.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"Deletes the build.","rule":"delete build output in ~/x"})"));
  // This suggestion adds "in ~/x" to the existing rule, so it counts as a new one and is kept.
  EXPECT_EQ(f.ask(), (Outcome{Outcome::Ask{"Deletes the build.", std::string("delete build output in ~/x")}}));
  // A suggestion that repeats a rule in another letter case is dropped.
  f.server.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"Deletes.","rule":"delete build output"})"));
  EXPECT_EQ(f.ask(), (Outcome{Outcome::Ask{"Deletes.", std::nullopt}}));
}

TEST(AutoReview, FailuresAsk) {
  ReviewFixture f;
  // This step has to come before connect(), while no Anthropic key is stored. The message names
  // the provider so that the user can tell a missing connection from a failed call.
  f.env.unset("TAVRIN_ANTHROPIC_BASE_URL");
  EXPECT_EQ(f.ask(), Outcome::ask("Auto-review could not check this action (Anthropic is not connected)."));
  f.connect();
  f.server.enqueue(anthropic_reply("I think it is fine."));
  EXPECT_EQ(f.ask(), Outcome::ask("Auto-review could not read its own check."));
  f.server.enqueue(ScriptedResponse::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  // The provider's own error text, "bad", does not reach the user; the outcome carries the general
  // sentence.
  EXPECT_EQ(f.ask(), Outcome::ask("Auto-review could not check this action."));
  tavrin_platform::CancellationToken stopped;
  // Cancelled before the call, so the allow queued next must not become the outcome.
  stopped.cancel();
  f.server.enqueue(anthropic_reply(R"({"verdict":"allow"})"));
  EXPECT_EQ(f.ask(Json{{"command", "ls"}}, true, stopped), Outcome::ask("Auto-review could not check this action."));
  // An allow of arguments the model saw only in part still asks.
  f.server.enqueue(anthropic_reply(R"({"verdict":"allow","reason":"ok"})"));
  // 5000 letters exceed the 4000 bytes shown to the model, so its allow covers only a part of the
  // command and is turned into an ask.
  EXPECT_EQ(f.ask(Json{{"command", std::string(5000, 'x')}}),
            Outcome::ask("The action is too long for Auto-review to read whole."));
}

}  // namespace
}  // namespace tavrin_test
