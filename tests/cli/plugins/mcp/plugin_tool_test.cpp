// Plugin tool calls against the fake MCP server and the reference
// "everything" server: the guard's order (read-only, the user's rule,
// Auto-review through the loopback provider, the question and its
// answers, unattended turns), what is sent, the bounded result and the
// failures of the call itself.
#include "cli/plugins/mcp/plugin_tool.hpp"

#include <gtest/gtest.h>

#include "agent/json_schema.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "platform/runtime.hpp"
#include "cli/config/config.hpp"
#include "support/anthropic_replies.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "tests/cli/plugins/mcp/catalog_fixtures.hpp"
#include "tests/cli/plugins/mcp/question_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_agent::tool::ToolOutcome;
using tavrin_platform::Json;
namespace types = tavrin_agent::types;

// A test makes its own as a local value. Construction installs a plugin with the id "demo", opens
// its server through the App's pool and keeps the session. Tools made later by `tool` share that
// one session, so a call that hangs and the call after it use the same connection.
struct ToolFixture : JobFixture {
  ManualTimer timer;
  // Subscribed while the members are initialised, before the constructor body runs, so no question
  // can be posted ahead of it. Reads move forward through the stream: a second `question()` in a
  // test goes on after the message the first one returned.
  app::EventReceiver events = app->subscribe();
  std::shared_ptr<const mcp::Server> mcp_server;

  // A failed connection is reported but does not end the constructor; `mcp_server` then stays
  // null.
  explicit ToolFixture(const std::string& mode = "normal") {
    env.unset("TAVRIN_ANTHROPIC_MODEL");
    // In place before the first question, so no test waits out the real time: a question stays
    // open until it is answered, dismissed or cancelled, or until `fire` is called.
    timer.install(*app);
    install_plugin(*app, fake_plugin("demo", "Demo", mode));
    auto got = run_value(app->mcp_pool().server(*app, "demo", "main"));
    EXPECT_TRUE(got.ok()) << got.message();
    if (got.ok()) mcp_server = *got;
    connect();
  }

  // Builds the tool straight from its fields, without going through the catalogue. `read_only` is
  // therefore the test's choice and not the server's annotation, and `name` may be one the server
  // does not have, such as "nope". The server's own name goes into `mcp_tool`, the prefixed
  // "demo__echo" into `name`.
  std::shared_ptr<mcp::PluginTool> tool(const std::string& name, bool read_only = false, bool unattended = false,
                                        tavrin_platform::Clock::duration limit = mcp::kCallLimit) {
    mcp::PluginTool::Fields f;
    f.app = app;
    f.chat_id = chat.id;
    f.bot_id = bot.id;
    f.trigger = {"msg-none", std::nullopt};
    f.unattended = unattended;
    f.plugin_id = "demo";
    f.plugin_name = "Demo";
    f.server = mcp_server;
    f.mcp_tool = std::make_shared<const tavrin_platform::mcp::Tool>(mcp_tool(name, "Does " + name + "."));
    f.name = "demo__" + name;
    f.description = "Does " + name + ".";
    f.tool_description = "Does " + name + ".";
    f.read_only = read_only;
    f.call_limit = limit;
    return std::make_shared<mcp::PluginTool>(std::move(f));
  }
  // Blocks the test thread until the outcome is there, so it suits calls that end without a
  // question. A call that asks has to go through `start`, because the answer comes from this same
  // thread.
  ToolOutcome call(const std::shared_ptr<mcp::PluginTool>& t, Json args, tavrin_platform::CancellationToken cancel = {}) {
    return run(t->execute("call-1", std::move(args), std::move(cancel), {}));
  }
  // The call runs on the runtime, holding its tool until it ends.
  tavrin_platform::JoinHandle<ToolOutcome> start(std::shared_ptr<mcp::PluginTool> t, Json args,
                                                 tavrin_platform::CancellationToken cancel = {}) {
    // The lambda takes its values as parameters and captures nothing: `held` is destroyed when
    // `start` returns, while parameters live in the coroutine's own frame. A captured tool would
    // dangle at the first resume after that.
    auto held = [](std::shared_ptr<mcp::PluginTool> tool, Json a,
                   tavrin_platform::CancellationToken c) -> tavrin_platform::Task<ToolOutcome> {
      auto calling = tool->execute("call-1", std::move(a), std::move(c), {});
      co_return co_await std::move(calling);
    };
    return tavrin_platform::spawn(runtime().executor(), held(std::move(t), std::move(args), std::move(cancel)));
  }
  // The permission message once it is shown.
  model::Message question() {
    // Messages already decided are passed over, so the update that settles an earlier question is
    // not mistaken for a new one.
    return run(next_message(events, [](const model::Message& m) {
      auto* p = std::get_if<model::Body::Permission>(&m.body.value);
      return p && p->decision == "pending";
    }));
  }
  // Hands over the whole setting, rules included: `review(false)` passes an empty rule list. A
  // failed ASSERT returns from this helper alone, and the test carries on.
  void review(bool enabled, std::vector<model::AutoReviewRule> rules = {}) {
    ASSERT_TRUE(app->set_auto_review(model::AutoReview{enabled, std::move(rules)}).ok());
  }
};

// Folds both kinds of outcome into one string, so a single comparison checks the text and also
// whether the call succeeded: "Echo: hi" is a result, "error: Stopped" a failure.
std::string text(const ToolOutcome& r) { return r.ok() ? r->text_content() : "error: " + r.error().message; }

// The reference points into `m`, which has to outlive it. A message with another kind of body
// makes std::get throw.
const model::Body::Permission& permission(const model::Message& m) {
  return std::get<model::Body::Permission>(m.body.value);
}

TEST(PluginTool, Declaration) {
  ToolFixture f;
  const auto t = f.tool("echo");
  EXPECT_EQ(t->name(), "demo__echo");
  EXPECT_EQ(t->label(), "Demo");
  EXPECT_EQ(t->parameters(), mcp_tool("echo").input_schema);
  EXPECT_EQ(t->execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
  EXPECT_EQ(t->spec().name, "demo__echo");
}

// With Auto-review off a writing call would post a question and wait, so a plain `call` that
// returns shows that the read-only check comes first. The second half removes the bot: the
// read-only call still runs, while the writing one fails.
TEST(PluginTool, ReadOnlyRunsAtOnce) {
  ToolFixture f;
  f.review(false);
  auto r = f.call(f.tool("echo", true), Json{{"text", "hi"}});
  ASSERT_TRUE(r.ok()) << text(r);
  EXPECT_EQ(r->text_content(), "Echo: hi");
  // `tool` holds the server's name "echo", not the prefixed name the model uses.
  EXPECT_EQ(r->details, (Json{{"plugin_id", "demo"}, {"summary", "Used Demo"}, {"tool", "echo"}}));
  EXPECT_FALSE(r->terminate);
  // Also once the bot is gone, and without asking the model.
  f.review(true);
  ASSERT_TRUE(f.app->delete_bot(f.bot.id).ok());
  EXPECT_EQ(text(f.call(f.tool("echo", true), Json{{"text", "again"}})), "Echo: again");
  // The bot is looked up before the review and before the question. Auto-review is on here, yet
  // the provider gets no request and no question is left open.
  EXPECT_EQ(text(f.call(f.tool("echo", false), Json{{"text", "x"}})), "error: The bot is gone");
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_EQ(open_questions(*f.app), 0u);
}

// A rule is bound by plugin id and server tool name, as in "demo/echo". No provider reply is
// queued, and the request count stays at 0 through both the allow and the ask rule: a matching
// rule settles the matter before a review is made.
TEST(PluginTool, UserRulesDecideWithoutAReview) {
  ToolFixture f;
  f.review(true, {{"r1", "echo freely", "allow", std::string("demo/echo")},
                  {"r2", "ask before echoing loudly", "ask", std::string("demo/arguments")}});
  EXPECT_EQ(text(f.call(f.tool("echo"), Json{{"text", "ok"}})), "Echo: ok");
  EXPECT_EQ(f.server.request_count(), 0u);

  // An ask rule parks the call, so the order is start, wait for the question, answer, join.
  // Joining before the answer would block for good, as nothing fires the timer.
  auto running = f.start(f.tool("arguments"), Json{{"x", 1}});
  const auto q = f.question();
  EXPECT_EQ(permission(q).reason, std::optional<std::string>("Your rule: ask before echoing loudly"));
  EXPECT_TRUE(mcp::answer(*f.app, q.id, mcp::Decision::Allow));
  auto r = run(running.join());
  // The server reports the arguments it received, which shows that the approved call sends them
  // unchanged.
  EXPECT_EQ(text(r), R"({"given":true,"value":{"x":1}})");
  EXPECT_EQ(f.server.request_count(), 0u);

  // With Auto-review off the rule is not consulted: an unattended turn refuses.
  f.review(false, {{"r1", "echo freely", "allow", std::string("demo/echo")}});
  // The same allow rule let the first call of this test through. The third argument makes the turn
  // unattended, so the refusal comes back at once, with the cause in parentheses.
  EXPECT_EQ(text(f.call(f.tool("echo", false, true), Json{{"text", "x"}})),
            "error: echo needs the user's permission (Auto-review is off, so every change asks), and nobody is here "
            "to give it. Report what you would do; the user can add an Auto-review rule allowing it.");
}

// The steps build on each other in one fixture, and the request count adds up: 1 after the allow
// verdict, 2 after the ask verdict, then still 2, because first the stored rule and then the
// switched-off review keep the provider out. Auto-review is on from the start, as the first step
// relies on it.
TEST(PluginTool, ReviewVerdicts) {
  ToolFixture f;
  // The reply has to be queued before the call that triggers the review. Its text is itself JSON,
  // from which the guard takes the verdict.
  f.server.enqueue(anthropic_reply(R"({"verdict":"allow","reason":"Harmless."})"));
  EXPECT_EQ(text(f.call(f.tool("echo"), Json{{"text", "a"}})), "Echo: a");
  ASSERT_EQ(f.server.request_count(), 1u);
  // Parsed and dumped again so that the search does not depend on how the request body was spaced
  // or escaped. The review is told the tool, the plugin's display name and the tool's description.
  const auto sent = Json::parse(f.server.requests()[0].body).dump();
  EXPECT_NE(sent.find("echo on Demo"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Does echo."), std::string::npos);

  // Ask with a suggested rule: the question offers its own, bound to the tool.
  f.server.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"Writes things.","rule":"echo anything anywhere"})"));
  auto running = f.start(f.tool("echo"), Json{{"text", "b"}});
  const auto q = f.question();
  EXPECT_EQ(permission(q).reason, std::optional<std::string>("Writes things."));
  // The message shows no rule text for a rule bound to a tool.
  EXPECT_EQ(permission(q).rule, std::nullopt);
  EXPECT_EQ(permission(q).summary, "echo · text: b");
  // Always does two things: it lets the waiting call run and it stores the offered rule, which the
  // checks below read back.
  EXPECT_TRUE(mcp::answer(*f.app, q.id, mcp::Decision::Always));
  EXPECT_EQ(text(run(running.join())), "Echo: b");
  const auto rules = f.app->auto_review().rules;
  ASSERT_EQ(rules.size(), 1u);
  // Made from the plugin's display name and the server's tool name; the reviewer's wider
  // suggestion, "echo anything anywhere", is not stored.
  EXPECT_EQ(rules[0].text, "use Demo echo");
  EXPECT_EQ(rules[0].behavior, "allow");
  EXPECT_EQ(rules[0].tool, std::optional<std::string>("demo/echo"));
  EXPECT_EQ(rules[0].id.size(), 36u);
  // The added rule lets the next call through without a review.
  EXPECT_EQ(text(f.call(f.tool("echo"), Json{{"text", "c"}})), "Echo: c");
  EXPECT_EQ(f.server.request_count(), 2u);

  // Off: a question without a reason.
  f.review(false);
  // Empty arguments also show the short summary: "echo" alone, with no separator after it.
  auto asking = f.start(f.tool("echo"), Json::object());
  const auto plain = f.question();
  // An attended question leaves the reason empty when Auto-review is off, while the unattended
  // refusal for the same state spells it out in its text.
  EXPECT_EQ(permission(plain).reason, std::nullopt);
  EXPECT_EQ(permission(plain).summary, "echo");
  EXPECT_TRUE(mcp::answer(*f.app, plain.id, mcp::Decision::Deny));
  EXPECT_EQ(text(run(asking.join())),
            "error: The user did not allow echo. Do not retry it; ask what they want instead.");
  EXPECT_EQ(f.server.request_count(), 2u);
}

// The review still runs in an unattended turn. Its ask verdict becomes an error that carries the
// reviewer's reason, here "Sends mail.", and no question is opened that would wait for an absent
// user.
TEST(PluginTool, UnattendedRefusesWithTheReviewsReason) {
  ToolFixture f;
  f.server.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"Sends mail."})"));
  EXPECT_EQ(text(f.call(f.tool("echo", false, true), Json{{"text", "x"}})),
            "error: echo needs the user's permission (Sends mail.), and nobody is here to give it. Report what you "
            "would do; the user can add an Auto-review rule allowing it.");
  EXPECT_EQ(open_questions(*f.app), 0u);
}

// The two endings differ for the model: an expired question is an error, a dismissed one a
// successful result with `terminate` set and no details, as the user's new message takes over.
TEST(PluginTool, ExpiredAndDismissedQuestions) {
  ToolFixture f;
  f.review(false);
  auto expiring = f.start(f.tool("echo"), Json{{"text", "x"}});
  f.question();
  // One `fire` releases one wait. The first question uses it up, so the second one parks again and
  // ends by the dismissal.
  f.timer.fire();
  EXPECT_EQ(text(run(expiring.join())),
            "error: Nobody answered the permission request for echo in time. Say what you needed and stop.");

  auto dismissed = f.start(f.tool("echo"), Json{{"text", "x"}});
  f.question();
  mcp::dismiss_questions(*f.app, f.chat.id);
  auto r = run(dismissed.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text_content(),
            "The user sent a new message instead of answering, so echo did not run. Follow that message.");
  EXPECT_TRUE(r->terminate);
  EXPECT_TRUE(r->details.is_null());
}

// The summary lists the first four arguments in key order and drops the rest without a mark: of a
// to e, "e" is missing. Strings appear bare with each run of white space as one space, even at the
// end; other values appear as compact JSON. A value keeps 60 characters, so 61 become 60 and "…",
// while exactly 60 stay whole. An empty object or anything that is not an object leaves just the
// name.
TEST(PluginTool, PermissionSummary) {
  const std::string sixty(60, 'v');
  const struct {
    Json args;
    std::string want;
  } cases[] = {
      {Json{{"b", 2}, {"a", "x"}, {"e", 5}, {"c", true}, {"d", nullptr}}, "t · a: x, b: 2, c: true, d: null"},
      {Json{{"text", "line one\n\n  line\ttwo "}}, "t · text: line one line two "},
      {Json{{"long", sixty + "w"}}, "t · long: " + sixty + "…"},
      {Json{{"exact", sixty}}, "t · exact: " + sixty},
      {Json{{"obj", {{"k", {1, 2}}}}}, R"(t · obj: {"k":[1,2]})"},
      {Json::object(), "t"},
      {Json::array({1}), "t"},
      {Json(nullptr), "t"},
      {Json("text"), "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::permission_summary("t", c.args), c.want) << c.args.dump();
}

// The text parts of a result share one budget of 50000 bytes. Two texts of 30000 give 30000 and
// then 20000 with the marker; the third finds nothing left and becomes the marker alone, so the
// number of parts does not change.
TEST(PluginTool, ResultParts) {
  const std::string k30(30000, 'a');
  const auto parts = [](Json content, std::optional<Json> structured = std::nullopt) {
    tavrin_platform::mcp::CallResult r;
    r.content = std::move(content);
    r.structured_content = std::move(structured);
    return mcp::result_parts(r);
  };
  // An image has no text and is shown as "[image]", so positions in the list still match the
  // parts.
  const auto texts = [](const std::vector<types::ContentPart>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.as_text() ? std::string(*p.as_text()) : "[image]");
    return out;
  };
  const auto t = [](const std::string& s) { return Json{{"type", "text"}, {"text", s}}; };

  auto budget = texts(parts(Json::array({t(k30), t(k30), t("third")})));
  ASSERT_EQ(budget.size(), 3u);
  EXPECT_EQ(budget[0], k30);
  EXPECT_EQ(budget[1], std::string(20000, 'a') + "\n[truncated]");
  EXPECT_EQ(budget[2], "\n[truncated]");
  // A cut keeps whole characters.
  auto wide = texts(parts(Json::array({t(std::string(49999, 'a') + "\xc3\xa9" + "b")})));
  // The text has 49999 + 2 + 1 bytes. A cut at 50000 would split the two-byte character, so it
  // moves back to 49999.
  EXPECT_EQ(wide[0], std::string(49999, 'a') + "\n[truncated]");

  const Json image = {{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/png"}};
  const Json resource = {{"type", "resource"},
                         {"resource", {{"uri", "file:///a"}, {"mimeType", "text/plain"}, {"text", "A"}}},
                         {"annotations", {{"audience", {"user"}}}}};
  const Json audio = {{"type", "audio"}, {"data", "AA=="}, {"mimeType", "audio/wav"}};
  const Json link = {{"type", "resource_link"}, {"uri", "file:///b"}, {"name", "b"}};
  // The text fills the budget exactly and is not marked as cut. Everything after it then shows
  // what counts: the three JSON parts come through whole, and the four bytes of "late" no longer
  // fit.
  auto mixed = parts(Json::array({image, t(std::string(50000, 'x')), resource, audio, link, t("late")}));
  ASSERT_EQ(mixed.size(), 6u);
  const auto* img = mixed[0].get_if<types::ContentPart::Image>();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->data, "QUJD");
  EXPECT_EQ(img->mime_type, "image/png");
  const auto words = texts(mixed);
  EXPECT_EQ(words[1].size(), 50000u);  // the image did not count
  // An embedded resource is reduced to its inner object, without the outer type and annotations.
  // Audio and links are dumped whole.
  EXPECT_EQ(words[2], R"({"mimeType":"text/plain","text":"A","uri":"file:///a"})");
  EXPECT_EQ(words[3], audio.dump());
  EXPECT_EQ(words[4], link.dump());
  EXPECT_EQ(words[5], "\n[truncated]");  // JSON parts did not count either

  EXPECT_EQ(texts(parts(Json::array())), std::vector<std::string>{"(no output)"});
  // Structured content stands in when the content list is empty, printed with an indent of two.
  // The last case shows that it is ignored once there is any content.
  EXPECT_EQ(texts(parts(Json::array(), Json{{"b", 1}, {"a", {1}}})),
            std::vector<std::string>{"{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}"});
  EXPECT_EQ(texts(parts(Json::array({t("x")}), Json{{"a", 1}})), std::vector<std::string>{"x"});
}

// Arguments reach the server if they are an object, even an empty one. Null and an array are both
// left out of the request, so the server reports `given` as false for each.
TEST(PluginTool, WhatIsSentAndErrorResults) {
  ToolFixture f;
  const auto args = f.tool("arguments", true);
  EXPECT_EQ(text(f.call(args, nullptr)), R"({"given":false,"value":null})");
  EXPECT_EQ(text(f.call(args, Json::object())), R"({"given":true,"value":{}})");
  EXPECT_EQ(text(f.call(args, Json::array({1}))), R"({"given":false,"value":null})");

  // This tool answers with the `result` it is handed, so each case below dictates the server's raw
  // result.
  const auto reply = f.tool("reply", true);
  const auto result = [](Json r) { return Json{{"result", std::move(r)}}; };
  // With `isError` the texts are joined by a newline into the error message; an image adds
  // nothing, which leaves the message empty after the colon.
  const struct {
    Json result;
    std::string want;
  } cases[] = {
      {Json{{"content", {{{"type", "text"}, {"text", "bad"}}, {{"type", "text"}, {"text", "worse"}}}}, {"isError", true}},
       "error: reply reported an error: bad\nworse"},
      {Json{{"content", {{{"type", "image"}, {"data", "QQ=="}, {"mimeType", "image/png"}}}}, {"isError", true}},
       "error: reply reported an error: "},
      {Json{{"content", Json::array()}, {"structuredContent", {{"n", 1}}}}, "{\n  \"n\": 1\n}"},
      {Json{{"content", Json::array()}}, "(no output)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(f.call(reply, result(c.result))), c.want) << c.result.dump();
  // An error answer of the server itself.
  EXPECT_EQ(text(f.call(f.tool("nope", true), Json::object())), "error: nope failed: Unknown tool: nope");
}

TEST(PluginTool, TooLongAndStopped) {
  ToolFixture f;
  EXPECT_EQ(text(f.call(f.tool("hang", true, false, std::chrono::milliseconds(1)), Json::object())),
            "error: hang took too long");
  tavrin_platform::CancellationToken stop;
  // Keeps the default limit, so that the cancellation and not a time-out ends this call. The token
  // is passed as a copy that shares its state with `stop`.
  auto running = f.start(f.tool("hang", true), Json::object(), stop);
  // The server reports every request it reads; cancel once the call is out.
  stop.cancel();
  EXPECT_EQ(text(run(running.join())), "error: Stopped");
  // The session lives on for the next call.
  EXPECT_EQ(text(f.call(f.tool("echo", true), Json{{"text", "still"}})), "Echo: still");
}

// Tokens the connection renewed are written back after an answer, never
// after a time-out.
TEST(PluginTool, RenewedTokensAreWrittenBackAfterAnAnswer) {
  ToolFixture f;
  tavrin_test::FakeOAuthIssuer issuer(tavrin_test::FakeOAuthIssuer::Paths::Grok);
  const std::string url = issuer.serve_mcp("web-1");
  install_plugin(*f.app, Json{{"id", "web"},
                              {"name", "Web"},
                              {"servers", {{"main", {{"type", "http"}, {"url", url}, {"auth", {{"type", "oauth"}, {"scopes", Json::array()}}}}}}}}
                             .dump());
  {
    // The block ends the lock on the store before the pool is asked for the server. The secret is
    // saved first, because the connection signs in with it.
    auto locked = f.app->plugin_store();
    locked.store.set_secret("web", "oauth:main",
                            Json{{"client_id", "client-1"},
                                 {"signed_in_at", tavrin::config::now_secs()},
                                 {"tokens", {{"access_token", "web-1"}, {"token_type", "bearer"}, {"refresh_token", "r-1"}, {"expires_in", 3600}}}});
    ASSERT_TRUE(locked.store.save(f.app->home()).ok());
  }
  auto web = run_value(f.app->mcp_pool().server(*f.app, "web", "main"));
  ASSERT_TRUE(web.ok()) << web.message();
  ASSERT_TRUE((*web)->auth);
  // The server stops taking the token; a call renews it in memory.
  tavrin_test::FakeOAuthIssuer::Script renewed;
  renewed.token_response = ScriptedResponse::text(200, "access_token=web-2&token_type=bearer&expires_in=3600",
                                                  "application/x-www-form-urlencoded");
  issuer.script(renewed);
  // From here "web-1" is refused, which makes the client fetch "web-2". The call goes straight to
  // the client and not through a PluginTool, so the new token stays in memory; its result is not
  // looked at.
  issuer.mcp()->accept_token("not-yet-issued");
  run((*web)->client->call_tool("echo", Json::object(), {}, mcp::kHandshakeLimit));
  const auto stored = [&] {
    auto locked = f.app->plugin_store();
    return (*locked.store.secret("web", "oauth:main"))["tokens"]["access_token"].get<std::string>();
  };
  // The starting point of the proof: memory holds "web-2" while the store still has "web-1".
  ASSERT_EQ(stored(), "web-1");

  // The fake stdio session (which can hang) with the web sign-in's state.
  auto mixed = std::make_shared<mcp::Server>(*f.mcp_server);
  // The fixture's server is const and shared, so a copy takes the changes. It keeps the stdio
  // client but names the plugin whose secret is to be updated.
  mixed->plugin_id = "web";
  mixed->auth = (*web)->auth;
  const auto with_state = [&](const std::string& name, tavrin_platform::Clock::duration limit) {
    auto t = f.tool(name, true, false, limit);
    auto fields = t->fields();
    fields.plugin_id = "web";
    fields.server = mixed;
    return std::make_shared<mcp::PluginTool>(std::move(fields));
  };
  // The time-out has to come first. Once an answer has written "web-2", the store could no longer
  // show that a time-out leaves it alone.
  EXPECT_EQ(text(f.call(with_state("hang", std::chrono::milliseconds(1)), Json::object())), "error: hang took too long");
  EXPECT_EQ(stored(), "web-1");
  // An error from the server is an answer too: the call fails, and the token is written back all
  // the same.
  EXPECT_EQ(text(f.call(with_state("nope", mcp::kCallLimit), Json::object())), "error: nope failed: Unknown tool: nope");
  EXPECT_EQ(stored(), "web-2");
}

// Every schema the reference server lists is taken as it comes.
TEST(PluginTool, EverythingSchemasValidate) {
  install_mcp_servers();
  TurnFixture f;
  install_plugin(*f.app, Json{{"id", "everything"},
                              {"name", "Everything"},
                              {"servers",
                               {{"main",
                                 {{"type", "stdio"}, {"command", "node"}, {"args", {everything_server_script(), "stdio"}}}}}}}
                             .dump());
  auto got = run_value(f.app->mcp_pool().server(*f.app, "everything", "main"));
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_FALSE((*got)->tools.empty());
  // Both flags must end up true, so the test also notices a server that lists tools of one kind
  // alone.
  bool some_read_only = false;
  bool some_writing = false;
  for (const auto& tool : (*got)->tools) {
    auto v = tavrin_agent::schema::Validator::build(tool.input_schema);
    EXPECT_TRUE(v.ok()) << tool.name << ": " << tool.input_schema.dump();
    // The check for an object comes first because `value` throws on anything else. A tool without
    // annotations or without the hint counts as writing.
    const bool ro = tool.annotations.is_object() && tool.annotations.value("readOnlyHint", false);
    (ro ? some_read_only : some_writing) = true;
  }
  EXPECT_TRUE(some_read_only);
  EXPECT_TRUE(some_writing);
}

}  // namespace
}  // namespace tavrin_test
