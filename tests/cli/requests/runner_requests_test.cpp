// Plugin requests on the Runner: each verb's keys in checking order, the
// install source, variables that are not all text, connecting without a
// server, permission answers and their decision words, and operations on
// this Device served without the relay.
#include "cli/requests/runner_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/plugin_store/operations.hpp"
#include "cli/plugins/mcp/decision.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/async.hpp"
#include "platform/channel.hpp"
#include "support/run_value.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace plugins = tavrin::plugins;
using plugins::mcp::Decision;
using tavrin_platform::Json;

// Manifests the tests install through serve and then query, configure, connect and uninstall. This
// one has nothing to sign in to: cli is a stdio command and api takes a bearer token from a
// variable, so connecting it is refused. It lists A as a variable but not KEY, which only the
// server entry names. The other manifest has a single OAuth server, whose sign-in can start.
const Json kStdioOnly = tavrin_platform::parse_json(R"({"id":"tools","name":"Tools","version":"1",
  "variables":[{"name":"A"}],
  "servers":{"cli":{"type":"stdio","command":"tools-mcp"},
             "api":{"type":"http","url":"https://x/mcp","auth":{"type":"bearer","variable":"KEY"}}}})");
const Json kSignsIn = tavrin_platform::parse_json(R"({"id":"docs","name":"Docs","version":"1",
  "servers":{"web":{"type":"http","url":"https://x/mcp","auth":{"type":"oauth"}}}})");

// Runs a single Device and calls serve_request directly, with nothing sealed or carried, then
// reads the effects back from the plugin store.
class RunnerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(me.app); }
  // Folds a failure into an object with one error key, so replies and refusals can be compared as
  // Json in the same way.
  Json serve(const std::string& verb, const Json& body) {
    auto r = plugins::serve_request(*me.app, verb, body);
    if (!r) return Json{{"error", r.message()}};
    return *r;
  }
  static Json error(const std::string& text) { return Json{{"error", text}}; }
  void install(const Json& manifest) {
    ASSERT_TRUE(serve("plugins.install", Json{{"manifest", manifest}}).contains("id"));
  }
  // nullopt means the plugin is not installed. The entry pointer comes from the store and is used
  // only inside the callback.
  std::optional<std::string> source_of(const std::string& id) {
    return me.app->with_plugins([&](const plugins::Store& s) -> std::optional<std::string> {
      const auto* e = s.get(id);
      if (!e) return std::nullopt;
      return e->source;
    });
  }

  // Declared before me because members are built in this order and make_device takes both; they
  // are also destroyed after it.
  FakeRelay relay;
  Account account;
  DeviceHome me = make_device(relay, account);
};

TEST_F(RunnerRequestsTest, KeysAreCheckedInOrder) {
  struct Case {
    std::string verb;
    Json body;
    std::string error;
  };
  // No plugin is installed here, so the row naming tools shows that variables is read before the
  // plugin is looked up. Likewise the permission rows without chat_id fail on decision first; with
  // the accepted word once, the same body gets as far as the missing chat_id.
  const std::vector<Case> cases = {
      {"plugins.detail", Json::object(), "missing plugin_id"},
      {"plugins.detail", Json{{"plugin_id", 3}}, "missing plugin_id"},
      {"plugins.detail", Json{{"plugin_id", "nothing"}}, "Unknown plugin"},
      {"plugins.uninstall", "not an object", "missing plugin_id"},
      {"plugins.uninstall", Json{{"plugin_id", "nothing"}}, "Unknown plugin"},
      {"plugins.connect", Json{{"server", "web"}}, "missing plugin_id"},
      {"plugins.connect", Json{{"plugin_id", "nothing"}}, "Unknown plugin"},
      {"plugins.variables", Json{{"plugin_id", "tools"}}, ""},  // filled below: the reader's message for null
      {"plugins.variables", Json{{"variables", Json::object()}}, "missing plugin_id"},
      {"plugins.variables", Json{{"variables", Json::object()}, {"plugin_id", "nothing"}}, "Unknown plugin"},
      {"permission.answer", Json{{"decision", "allow"}}, "missing message_id"},
      {"permission.answer", Json{{"message_id", "msg-1"}, {"decision", "maybe"}}, "decision is allow, always, or deny"},
      {"permission.answer", Json{{"message_id", "msg-1"}}, "decision is allow, always, or deny"},
      {"permission.answer", Json{{"message_id", "msg-1"}, {"decision", "ALLOW"}}, "decision is allow, always, or deny"},
      {"permission.answer", Json{{"message_id", "msg-1"}, {"decision", "once"}}, "missing chat_id"},
      {"plugins.bogus", Json::object(), "Unknown request plugins.bogus"},
      {"plugins.set_variables", Json::object(), "Unknown request plugins.set_variables"},
  };
  for (const auto& c : cases) {
    const Json got = serve(c.verb, c.body);
    // An empty error marks the row whose text comes from the JSON reader: its prefix is compared
    // and the rest of the wording left open.
    if (c.error.empty()) {
      ASSERT_TRUE(got.contains("error")) << got.dump();
      EXPECT_TRUE(got["error"].get<std::string>().starts_with("variables: ")) << got.dump();
    } else {
      EXPECT_EQ(got, error(c.error)) << c.verb << " " << c.body.dump();
    }
  }
}

TEST_F(RunnerRequestsTest, InstallReadsTheManifestAndItsSource) {
  // A missing manifest is read as null, so the expected text is taken from the parser itself.
  const Json missing = serve("plugins.install", Json{{"source", "marketplace"}});
  EXPECT_EQ(missing, error(plugins::Manifest::parse(nullptr).message()));
  // A source that is not a string does not refuse the install; it is recorded as inline.
  Json status = serve("plugins.install", Json{{"manifest", kStdioOnly}, {"source", 5}});
  EXPECT_EQ(status["id"], "tools");
  EXPECT_EQ(source_of("tools"), "inline");
  serve("plugins.install", Json{{"manifest", kSignsIn}, {"source", "marketplace"}});
  EXPECT_EQ(source_of("docs"), "marketplace");
  Json detail = serve("plugins.detail", Json{{"plugin_id", "docs"}});
  EXPECT_EQ(detail["manifest"]["id"], "docs") << detail.dump();
  EXPECT_EQ(serve("plugins.uninstall", Json{{"plugin_id", "docs"}}), Json(nullptr));
  EXPECT_EQ(source_of("docs"), std::nullopt);
}

TEST_F(RunnerRequestsTest, VariablesMustAllBeText) {
  install(kStdioOnly);
  // A is valid and KEY is not. The request is refused as a whole, so the store must still hold no
  // variables afterwards, not A alone.
  Json refused = serve("plugins.variables", Json{{"plugin_id", "tools"}, {"variables", {{"A", "x"}, {"KEY", 5}}}});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("variables: invalid type: integer `5`")) << refused.dump();
  EXPECT_TRUE(me.app->with_plugins([](const plugins::Store& s) { return s.get("tools")->variables.empty(); }));
  Json status = serve("plugins.variables", Json{{"plugin_id", "tools"}, {"variables", {{"A", "x"}}}});
  EXPECT_EQ(status["id"], "tools") << status.dump();
  EXPECT_EQ(me.app->with_plugins([](const plugins::Store& s) { return s.get("tools")->variables; }),
            (std::map<std::string, std::string>{{"A", "x"}}));
}

TEST_F(RunnerRequestsTest, ConnectingWithoutAServerTakesTheOauthServer) {
  tavrin::runtime::use_executor(tavrin_test::runtime().executor());
  tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  install(kStdioOnly);
  install(kSignsIn);
  // With no server named, the plugin is searched for an OAuth one, and tools has none. A named
  // server is judged by itself: cli exists but is of the wrong kind, nope does not exist.
  EXPECT_EQ(serve("plugins.connect", Json{{"plugin_id", "tools"}}), error("Tools has nothing to sign in to."));
  EXPECT_EQ(serve("plugins.connect", Json{{"plugin_id", "tools"}, {"server", "cli"}}),
            error("cli does not sign in with OAuth."));
  EXPECT_EQ(serve("plugins.connect", Json{{"plugin_id", "tools"}, {"server", "nope"}}), error("Tools has no server nope"));
  // A null server counts as none named, so the OAuth server web is chosen.
  const Json started = serve("plugins.connect", Json{{"plugin_id", "docs"}, {"server", nullptr}});
  EXPECT_EQ(started, (Json{{"message", "Opened the Docs sign-in page in the browser on this Runner."}}));
  // The sign-in runs on its own and ends as the plugin's status.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto state = [&] {
    return me.app->with_plugins([](const plugins::Store& s) {
      auto it = s.overrides.find("docs");
      return it == s.overrides.end() ? std::string() : it->second.state;
    });
  };
  // Polls until the state leaves connecting or 30 seconds pass, since the reply gives nothing to
  // wait on. A docs entry missing from overrides also ends the loop and then fails the check.
  while (state() == "connecting" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(state(), "error");
}

TEST_F(RunnerRequestsTest, DecisionWords) {
  // Words match exactly: Allow with a capital and deny with a leading space are not decisions.
  const std::vector<std::pair<std::string, std::optional<Decision>>> words = {
      {"allow", Decision::Allow}, {"allowed", Decision::Allow}, {"once", Decision::Allow},
      {"always", Decision::Always}, {"deny", Decision::Deny}, {"denied", Decision::Deny},
      {"Allow", std::nullopt}, {"", std::nullopt}, {"expired", std::nullopt}, {" deny", std::nullopt},
  };
  for (const auto& [word, decision] : words) {
    const auto parsed = Decision::parse(word);
    EXPECT_EQ(parsed.has_value(), decision.has_value()) << word;
    if (parsed && decision) {
      EXPECT_EQ(Decision::Value(*parsed), Decision::Value(*decision)) << word;
    }
  }
}

TEST_F(RunnerRequestsTest, AWaitingQuestionTakesTheAnswer) {
  auto [tx, rx] = tavrin_platform::oneshot<Decision>();
  {
    // The question is put in the map by hand, with the sending half moved in, so the test plays
    // the waiting call through rx. The braces drop the lock before the requests below look for the
    // question.
    auto& open = tavrin::plugins::mcp::questions(*me.app);
    std::lock_guard g(open.mu);
    open.waiting.emplace("msg-asking", std::pair{std::string("chat-1"), std::move(tx)});
  }
  // An answer naming another chat leaves the question waiting.
  EXPECT_EQ(serve("permission.answer", Json{{"message_id", "msg-asking"}, {"decision", "allow"}, {"chat_id", "chat-2"}}),
            (Json{{"answered", false}}));
  EXPECT_FALSE(rx.try_get());
  // No chat_id is given, yet the waiting question takes the answer: the chat is compared if named,
  // and required only when no question waits under that message id.
  EXPECT_EQ(serve("permission.answer", Json{{"message_id", "msg-asking"}, {"decision", "always"}}),
            (Json{{"answered", true}}));
  const auto got = rx.try_get();
  ASSERT_TRUE(got);
  EXPECT_EQ(Decision::Value(*got), Decision::Always);
  // Answering takes the question out of the map, so a second decision, even one naming the right
  // chat, has nobody to reach and cannot change the first.
  EXPECT_EQ(serve("permission.answer", Json{{"message_id", "msg-asking"}, {"decision", "deny"}, {"chat_id", "chat-1"}}),
            (Json{{"answered", false}}));
}

TEST_F(RunnerRequestsTest, ThisDevicesOperationsNeedNoRelay) {
  install(kStdioOnly);
  // Setting up the Device may already have called the relay; those calls are cleared so that the
  // empty list below speaks for on_runner alone.
  relay.clear_requests();
  auto detail = run_value(plugins::on_runner(*me.app, me.id, "plugins.detail", Json{{"plugin_id", "tools"}}));
  ASSERT_TRUE(detail) << detail.message();
  EXPECT_EQ((*detail)["manifest"]["id"], "tools");
  auto unknown = run_value(plugins::on_runner(*me.app, me.id, "plugins.nothing", Json::object()));
  EXPECT_EQ(unknown.message(), "Unknown request plugins.nothing");
  EXPECT_TRUE(relay.requests().empty());
  // Another Device's id takes the asking path and stops at its roster check, as that id is unknown
  // here.
  auto elsewhere = run_value(plugins::on_runner(*me.app, "device-other", "plugins.detail", Json{{"plugin_id", "tools"}}));
  EXPECT_EQ(elsewhere.message(), "That bot is assigned to a Runner this Device does not know yet.");
}

}  // namespace
}  // namespace tavrin_test
