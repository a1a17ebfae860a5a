/*
 * Runs the tools that search for, install and sign in to plugins against the app a fixture builds.
 * Searching and connecting run to their end in one call, and connecting leaves a card among the
 * chat's messages. An install suspends on a permission question, so those tests spawn it, wait for
 * the question on an event subscription, act on it, and only then join the call. The last test
 * checks where the three tools stand in the list a turn is given.
 */
#include "cli/turns/plugin_tools.hpp"

#include <gtest/gtest.h>

#include "cli/marketplace/index.hpp"
#include "cli/plugin_store/operations.hpp"
#include "platform/text.hpp"
#include "support/async.hpp"
#include "turn_fixtures.hpp"
#include "tests/cli/plugins/mcp/question_fixtures.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/turns/builtin_tools.hpp"
#include "cli/memory/store.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
using tavrin_platform::Json;

// Runs the search and checks that its text ends with the fixed closing sentence. That sentence is
// plain prose after the JSON, so it has to be cut off before the rest can be parsed.
Json search(TurnFixture& f, Json args, std::string* summary = nullptr) {
  turns::SearchPlugins tool(f.app);
  auto call = tool.execute("call-1", std::move(args), {}, {});
  auto out = run(std::move(call));
  EXPECT_TRUE(out.ok());
  const std::string text = out->text_content();
  const std::string tail =
      "\n\ninstall_plugin installs one on your Runner, after the user agrees; an installed plugin is yours already.";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  if (summary) *summary = out->details["summary"];
  return Json::parse(text.substr(0, text.size() - tail.size()))["plugins"];
}

TEST(SearchPlugins, EverythingWithoutWordsInIndexOrder) {
  TurnFixture f;
  const auto bundled = tavrin::marketplace::bundled();
  ASSERT_FALSE(bundled.plugins.empty());
  // No query, a blank one and one that is not a string all mean no filter: each returns the whole
  // index rather than an error or an empty list.
  for (const Json& args : {Json::object(), Json{{"query", "   "}}, Json{{"query", 5}}}) {
    std::string summary;
    const Json all = search(f, args, &summary);
    ASSERT_EQ(all.size(), bundled.plugins.size()) << args.dump();
    EXPECT_EQ(summary, fmt::format("Found {} plugins", bundled.plugins.size()));
    // Comparing by position pins the order as well as the contents.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["id"], bundled.plugins[i].id);
  }
}

TEST(SearchPlugins, EveryWordMustMatchAndInstalledOnesShowTheirState) {
  TurnFixture f;
  const auto bundled = tavrin::marketplace::bundled();
  // Points into the local copy of the index, which therefore has to outlive every use of it below.
  const tavrin::plugins::Manifest* github = nullptr;
  for (const auto& m : bundled.plugins)
    if (m.id == "github") github = &m;
  ASSERT_NE(github, nullptr);
  ASSERT_TRUE(tavrin::plugins::install(*f.app, *github, "marketplace").ok());

  // The id is in upper case and the name in lower case, so the hit shows that case is ignored and
  // that a query of several words can match one plugin.
  const Json hits = search(f, Json{{"query", "GITHUB " + tavrin_platform::text::ascii_lower(github->name)}});
  ASSERT_GE(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "github");
  EXPECT_EQ(hits[0]["installed_here"], true);
  EXPECT_EQ(hits[0]["signs_in"], true);
  EXPECT_TRUE(hits[0]["state"].is_string());
  EXPECT_EQ(hits[0]["name"], github->name);
  EXPECT_EQ(hits[0]["description"], github->description);

  // The first word alone would find the plugin; the second matches nothing and empties the result,
  // so one matching word is not enough.
  EXPECT_TRUE(search(f, Json{{"query", "github no-such-word-anywhere"}}).empty());
  // Plugins that are not installed have a null state, not an empty string or a missing
  // installed_here flag.
  for (const Json& e : search(f, Json::object())) {
    if (e["id"] == "github") continue;
    EXPECT_EQ(e["installed_here"], false);
    EXPECT_TRUE(e["state"].is_null());
  }
}

namespace mcp = tavrin::plugins::mcp;

// Adds what a suspended install needs. The subscription is opened while the fixture is built,
// before a test can start an install, so no question is posted ahead of it. The manual timer
// replaces waiting: a question expires when a test calls fire().
struct PluginToolFixture : TurnFixture {
  ManualTimer timer;
  app::EventReceiver events = app->subscribe();
  PluginToolFixture() { timer.install(*app); }

  // Looks up the Device name that the tools print in their messages, with the fallback wording for
  // a runner the app does not know.
  std::string runner() {
    const auto d = app->device(bot.runner_id);
    return d ? d->name : "this Runner";
  }
  // Starts an install without waiting for it, so that the test can answer the question while the
  // call is suspended. A bot given in `as` takes the place of the fixture's own.
  tavrin_platform::JoinHandle<std::optional<tavrin_agent::tool::ToolOutcome>> install(
      Json args, bool routine = false, tavrin_platform::CancellationToken cancel = {}, std::optional<model::Bot> as = {}) {
    auto tool = std::make_shared<turns::InstallPlugin>(app, chat.id, as.value_or(bot), routine);
    // The coroutine takes the tool and its arguments as parameters because those live in its
    // frame. Captures would belong to the lambda, which is gone once this method returns, while
    // the shared pointer keeps the tool alive until execute finishes.
    auto call = [](std::shared_ptr<turns::InstallPlugin> t, Json a,
                   tavrin_platform::CancellationToken c) -> tavrin_platform::Task<std::optional<tavrin_agent::tool::ToolOutcome>> {
      co_return co_await t->execute("call-1", std::move(a), c, {});
    };
    return tavrin_platform::spawn(runtime().executor(), call(tool, std::move(args), cancel));
  }
  // For calls that end without a question. One that asked would stay suspended here, since nobody
  // answers and the timer does not run by itself.
  tavrin_agent::tool::ToolOutcome install_now(Json args, bool routine = false, std::optional<model::Bot> as = {}) {
    return *run(install(std::move(args), routine, {}, std::move(as)).join());
  }
  // Waits for the next pending install question. Tests also use it as a barrier: once it returns,
  // the call has asked and can be answered, expired, dismissed or cancelled.
  model::Message question() {
    return run(next_message(events, [](const model::Message& m) {
      auto* p = std::get_if<model::Body::Permission>(&m.body.value);
      return p && p->tool == "install" && p->decision == "pending";
    }));
  }
  // The tool can live on the stack because run() drives the call to its end before this returns.
  tavrin_agent::tool::ToolOutcome connect(Json args, std::optional<model::Bot> as = {}) {
    turns::ConnectPlugin tool(app, chat.id, as.value_or(bot));
    return run(tool.execute("call-2", std::move(args), {}, {}));
  }
  // Collects the sign-in cards whatever their decision, so a count taken from it also covers
  // answered ones.
  std::vector<model::Message> cards() {
    std::vector<model::Message> out;
    for (const auto& m : messages()) {
      auto* p = std::get_if<model::Body::Permission>(&m.body.value);
      if (p && p->tool == "connect") out.push_back(m);
    }
    return out;
  }
  bool installed(const std::string& id) {
    return app->with_plugins([&](tavrin::plugins::Store& s) { return s.get(id) != nullptr; });
  }
};

// Changes a copy, leaving the fixture's bot alone. The new runner id differs from this Device's,
// which is what makes the tools refuse.
model::Bot elsewhere(const model::Bot& bot) {
  model::Bot b = bot;
  b.runner_id = "dev-elsewhere";
  return b;
}

TEST(InstallPlugin, RefusalsBeforeAnyQuestion) {
  PluginToolFixture f;
  // The last case shows how a name is quoted in the error: its quotes and its tab come back
  // escaped as in a JSON string, so the message stays on one line.
  const struct {
    Json args;
    bool routine;
    bool other_runner;
    std::string error;
  } cases[] = {
      {Json::object(), false, false, "plugin is required"},
      {Json{{"plugin", "   "}}, false, false, "plugin is required"},
      {Json{{"plugin", "playwright"}}, true, false, "Nobody is here to allow an install. Ask in a chat with the user."},
      {Json{{"plugin", "playwright"}}, false, true, "Plugins are installed on your Runner, which is not this Device."},
      {Json{{"plugin", "no \"such\"\tone"}}, false, false,
       "No plugin \"no \\\"such\\\"\\tone\" in the marketplace. Use search_plugins to see what exists."},
  };
  for (const auto& c : cases) {
    auto out = f.install_now(c.args, c.routine, c.other_runner ? std::optional(elsewhere(f.bot)) : std::nullopt);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().message, c.error);
  }
  // A refusal leaves nothing behind: no question is waiting for the user and nothing was
  // installed.
  EXPECT_EQ(open_questions(*f.app), 0u);
  EXPECT_FALSE(f.installed("playwright"));
}

TEST(InstallPlugin, AlreadyInstalledAnswersAtOnce) {
  PluginToolFixture f;
  const auto bundled = tavrin::marketplace::bundled();
  for (const auto& m : bundled.plugins) {
    if (m.id == "playwright" || m.id == "linear") {
      ASSERT_TRUE(tavrin::plugins::install(*f.app, m, "marketplace").ok());
    }
  }
  // Matches the display name in mixed case; the id of this plugin is playwright, as the details
  // below show.
  auto ready = f.install_now(Json{{"plugin", "bRoWsEr"}});
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->text_content(), "Browser is already installed on " + f.runner() +
                                       ". It is ready; use capability_search when you need one of its tools.");
  EXPECT_EQ(ready->details, (Json{{"plugin_id", "playwright"}, {"summary", "Browser was already installed"}}));
  // For a plugin that was there already, the answer sends the model to connect_plugin. A fresh
  // install of the same plugin posts the card itself.
  auto auth = f.install_now(Json{{"plugin", "LINEAR"}});
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->text_content(), "Linear is already installed on " + f.runner() +
                                      ". It still needs a sign-in: call connect_plugin to put the card in the chat.");
  EXPECT_EQ(open_questions(*f.app), 0u);
}

TEST(InstallPlugin, AllowedInstallsFromTheMarketplace) {
  PluginToolFixture f;
  // The spaces and capitals are gone by the time the question is stored: its arguments hold the
  // plain id playwright.
  auto call = f.install(Json{{"plugin", " PLAYWRIGHT "}});
  const auto asked = f.question();
  const auto& body = std::get<model::Body::Permission>(asked.body.value);
  EXPECT_EQ(body.plugin_id, "playwright");
  EXPECT_EQ(body.plugin_name, "Browser");
  EXPECT_EQ(body.summary, "Install Browser on " + f.runner());
  // The app is shown the question without its arguments; the stored one keeps them.
  const auto stored = f.app->message(f.chat.id, asked.id);
  EXPECT_EQ(std::get<model::Body::Permission>(stored->body.value).arguments, (Json{{"plugin", "playwright"}}));
  EXPECT_FALSE(body.rule);
  EXPECT_FALSE(body.reason);
  // The call is still suspended at this point; the answer lets it go on, and the join below
  // collects its outcome.
  ASSERT_TRUE(mcp::answer(*f.app, asked.id, mcp::Decision::Allow));
  auto out = *run(call.join());
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->text_content(),
            "Browser is installed on " + f.runner() + ". It is ready; use capability_search when you need one of its tools.");
  EXPECT_EQ(out->details, (Json{{"plugin_id", "playwright"}, {"summary", "Installed Browser"}}));
  // The store records where a plugin came from, here the same source name that the other tests
  // pass to install by hand.
  const auto source = f.app->with_plugins([](tavrin::plugins::Store& s) { return s.get("playwright")->source; });
  EXPECT_EQ(source, "marketplace");
}

TEST(InstallPlugin, APluginThatSignsInGetsItsCard) {
  PluginToolFixture f;
  auto call = f.install(Json{{"plugin", "linear"}});
  // Always lets the install go ahead just as Allow does.
  ASSERT_TRUE(mcp::answer(*f.app, f.question().id, mcp::Decision::Always));
  auto out = *run(call.join());
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->text_content(), "Linear is installed on " + f.runner() +
                                     ". A sign-in card for Linear is in the chat: ask the user to tap Sign in on it. "
                                     "After that, use capability_search when you need one of its tools.");
  const auto cards = f.cards();
  ASSERT_EQ(cards.size(), 1u);
  // The card is still pending although the call has returned, so the install does not wait for the
  // sign-in.
  EXPECT_EQ(std::get<model::Body::Permission>(cards[0].body.value).decision, "pending");
}

// Each block builds its own fixture, so a question or a plugin from one ending cannot affect the
// next.
TEST(InstallPlugin, DeniedExpiredDismissedAndStopped) {
  {
    PluginToolFixture f;
    auto call = f.install(Json{{"plugin", "playwright"}});
    ASSERT_TRUE(mcp::answer(*f.app, f.question().id, mcp::Decision::Deny));
    auto out = *run(call.join());
    EXPECT_EQ(out.error().message, "The user did not want Browser installed. Do not ask again this turn.");
    EXPECT_FALSE(f.installed("playwright"));
  }
  {
    PluginToolFixture f;
    auto call = f.install(Json{{"plugin", "playwright"}});
    f.question();
    // Fired only after the question has been seen, so there is something to expire.
    f.timer.fire();
    auto out = *run(call.join());
    EXPECT_EQ(out.error().message, "Nobody answered in time. Say what you needed and stop.");
  }
  {
    PluginToolFixture f;
    auto call = f.install(Json{{"plugin", "playwright"}});
    f.question();
    // A dismissed question is not an error. The call succeeds with a text that points the model to
    // the new message, and its details stay null, unlike the denial and the expiry above.
    mcp::dismiss_questions(*f.app, f.chat.id);
    auto out = *run(call.join());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->text_content(),
              "The user sent a new message instead of answering, so Browser was not installed. Follow that message.");
    EXPECT_TRUE(out->details.is_null());
  }
  {
    PluginToolFixture f;
    tavrin_platform::CancellationToken stop;
    auto call = f.install(Json{{"plugin", "playwright"}}, false, stop);
    f.question();
    // The install was given a copy of this token, and cancelling the original still reaches it.
    stop.cancel();
    auto out = *run(call.join());
    EXPECT_FALSE(out.ok());
    EXPECT_FALSE(f.installed("playwright"));
    // Stopping the call also withdraws its question, so the chat keeps no card that nobody is
    // waiting on.
    EXPECT_EQ(open_questions(*f.app), 0u);
  }
}

TEST(ConnectPlugin, PostsTheCardForAnInstalledPlugin) {
  PluginToolFixture f;
  const auto bundled = tavrin::marketplace::bundled();
  for (const auto& m : bundled.plugins) {
    if (m.id == "playwright" || m.id == "linear") {
      ASSERT_TRUE(tavrin::plugins::install(*f.app, m, "marketplace").ok());
    }
  }
  // The name is trimmed and compared without regard to case, as for an install.
  auto out = f.connect(Json{{"plugin", "  LiNeAr "}});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->text_content(),
            "A sign-in card for Linear is in the chat. Ask the user to tap Sign in on it, then to tell you when it is done.");
  EXPECT_EQ(out->details, (Json{{"plugin_id", "linear"}, {"summary", "Asked to sign in to Linear"}}));
  EXPECT_EQ(f.cards().size(), 1u);

  // The third case shows that lower-casing goes beyond ASCII: ÖDE comes back as öde, unescaped,
  // while the quotes around Wiki are escaped. The last finds an installed plugin by its display
  // name and refuses because it has no sign-in.
  const struct {
    Json args;
    bool other_runner;
    std::string error;
  } cases[] = {
      {Json{{"plugin", ""}}, false, "plugin is required"},
      {Json{{"plugin", "linear"}}, true, "Plugins sign in on your Runner, which is not this Device."},
      {Json{{"plugin", "ÖDE \"Wiki\""}}, false,
       "No plugin \"öde \\\"wiki\\\"\" is installed here. Use search_plugins and install_plugin first."},
      {Json{{"plugin", "browser"}}, false, "Browser has nothing to sign in to."},
  };
  for (const auto& c : cases) {
    auto r = f.connect(c.args, c.other_runner ? std::optional(elsewhere(f.bot)) : std::nullopt);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Still the single card from the successful call; the refusals posted none.
  EXPECT_EQ(f.cards().size(), 1u);
}

TEST(PluginTools, TakeTheirPlacesInTheTurn) {
  PluginToolFixture f;
  auto memory = tavrin::memory::MemoryStore::at(f.dir.path() / "memory");
  model::Job job;
  auto tools = tavrin::turns::builtin_tools(f.app, f.chat, f.bot, job, memory, false);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->name());
  // Stops the test here if the list is too short, since the lines below index into it.
  ASSERT_GE(names.size(), 8u);
  // These are absolute positions, so a tool added or removed ahead of them shifts the numbers.
  EXPECT_EQ(names[5], "search_plugins");
  EXPECT_EQ(names[6], "install_plugin");
  EXPECT_EQ(names[7], "connect_plugin");
  // Only the install is marked sequential here; the connect tool leaves its mode unset.
  EXPECT_EQ(tools[6]->execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
  EXPECT_FALSE(tools[7]->execution_mode());
  // Compared as text, so a change to the description's wording fails as surely as a change to the
  // schema.
  EXPECT_EQ(tools[6]->parameters().dump(),
            R"({"additionalProperties":false,"properties":{"plugin":{"description":"The plugin's id or name from search_plugins","type":"string"}},"required":["plugin"],"type":"object"})");
}

}  // namespace
}  // namespace tavrin_test
