// Reading and merging index documents, and the checks every entry of the
// built-in index passes.
#include "cli/marketplace/index.hpp"

#include <set>

#include <gtest/gtest.h>

#include "cli/marketplace/search.hpp"
#include "cli/model/schedule.hpp"

namespace tavrin::marketplace {
namespace {

// The two marks are filled by text replacement, not by printf: the id first, then the name.
const char* kPlugin = R"({"id":"%s","name":"%s","servers":{"s":{"type":"stdio","command":"x"}}})";

std::string plugin_json(const std::string& id, const std::string& name) {
  std::string out = kPlugin;
  // Replaces the first mark found. The second search then meets the name's mark, because the id's
  // is gone, so an id must not itself contain the mark.
  out.replace(out.find("%s"), 2, id);
  out.replace(out.find("%s"), 2, name);
  return out;
}

std::string bot_json(const std::string& id, const std::string& name) {
  // Holds just the three fields a bot template cannot do without. The arguments are not escaped.
  return R"({"id":")" + id + R"(","name":")" + name + R"(","description":"D"})";
}

template <class T>
std::vector<std::string> listed_ids(const std::vector<T>& xs) {
  // Keeps the order of the list, which the merge test relies on.
  std::vector<std::string> out;
  for (const auto& x : xs) out.push_back(x.id);
  return out;
}

// The warnings the call wrote on standard error.
template <class F>
std::string stderr_of(F&& f) {
  // GoogleTest allows one capture of standard error at a time, so the callable must not start its
  // own, and it must return normally for the capture to be closed.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(MarketplaceIndexParse, WholeDocumentRules) {
  const auto only_bots = parse(R"({"bots": []})");
  ASSERT_TRUE(only_bots.ok()) << only_bots.message();
  EXPECT_TRUE(only_bots->plugins.empty() && only_bots->bots.empty());
  // One proper list is enough. The other may have the wrong type and then counts as absent.
  const auto only_plugins = parse("{\"plugins\": [" + plugin_json("a", "A") + "], \"bots\": 3}");
  ASSERT_TRUE(only_plugins.ok());
  EXPECT_EQ(listed_ids(only_plugins->plugins), std::vector<std::string>{"a"});
  // A document without a single proper list gets the same message whether the lists are missing,
  // have the wrong type, or the top level is not an object.
  for (const char* text : {R"({"items": []})", R"({"plugins": {}, "bots": "x"})", "[]", "5"}) {
    EXPECT_EQ(parse(text).message(), "The index has no plugins or bots list") << text;
  }
  const auto broken = parse(R"({"plugins": [)");
  ASSERT_FALSE(broken.ok());
  // Looks for a fragment only, because the rest of the message is the JSON parser's own.
  EXPECT_NE(broken.message().find("parse error"), std::string::npos) << broken.message();
}

TEST(MarketplaceIndexParse, BadEntriesAreSkippedWithTheirWarnings) {
  // Good entries stand on both sides of the bad plugins, so stopping at the first bad one would
  // lose c. Bad are the plugin with a capital in its id, the number 7, the bot Caps and the bot
  // with a blank description.
  const std::string text = "{\"plugins\": [" + plugin_json("a", "A") + ", {\"id\":\"Bad\",\"name\":\"B\"}, 7, " +
                           plugin_json("c", "C") + "], \"bots\": [" + bot_json("Caps", "X") + ", " +
                           bot_json("ok", "Ok") + R"(, {"id":"blank","name":"B","description":"  "}]})";
  // Starts as an error, so the check below fails if the lambda never assigns a result.
  tavrin_platform::Result<Index> index = tavrin_platform::Error{"not run"};
  const std::string log = stderr_of([&] { index = parse(text); });
  ASSERT_TRUE(index.ok()) << index.message();
  EXPECT_EQ(listed_ids(index->plugins), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(listed_ids(index->bots), std::vector<std::string>{"ok"});
  std::size_t plugin_warnings = 0, bot_warnings = 0;
  // Each hit moves the position one past its start, so the next search finds the following warning
  // and not the same one again.
  for (std::size_t at = 0; (at = log.find("skipping a marketplace plugin", at)) != std::string::npos; ++at) ++plugin_warnings;
  for (std::size_t at = 0; (at = log.find("skipping a marketplace bot", at)) != std::string::npos; ++at) ++bot_warnings;
  EXPECT_EQ(plugin_warnings, 2u) << log;
  EXPECT_EQ(bot_warnings, 2u) << log;
  // Each warning carries the entry's error.
  EXPECT_NE(log.find("is lowercase letters, digits, and dashes"), std::string::npos) << log;
  EXPECT_NE(log.find("The bot template blank needs a name and a description."), std::string::npos) << log;
}

TEST(MarketplaceIndexMerge, ReplacesInPlaceAndAppends) {
  auto base = parse("{\"plugins\": [" + plugin_json("github", "GitHub") + ", " + plugin_json("linear", "Linear") +
                    "], \"bots\": [" + bot_json("one", "One") + ", " + bot_json("two", "Two") + "]}");
  // The remote lists name the new bot before the known one. Two still keeps its place at position
  // 1, and three goes to the end.
  auto remote = parse("{\"plugins\": [" + plugin_json("github", "Remote GitHub") + ", " + plugin_json("new", "New") +
                      "], \"bots\": [" + bot_json("three", "Three") + ", " + bot_json("two", "Remote Two") + "]}");
  ASSERT_TRUE(base.ok() && remote.ok());
  base->merge(std::move(*remote));
  EXPECT_EQ(listed_ids(base->plugins), (std::vector<std::string>{"github", "linear", "new"}));
  EXPECT_EQ(base->plugins[0].name, "Remote GitHub");
  EXPECT_EQ(listed_ids(base->bots), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(base->bots[1].name, "Remote Two");
  EXPECT_EQ(base->plugin("linear")->name, "Linear");
  // Lookup goes by the exact id: "Linear" is that preset's name, and an unknown id gives null.
  EXPECT_EQ(base->plugin("Linear"), nullptr);
  EXPECT_EQ(base->bot("three")->name, "Three");
  EXPECT_EQ(base->bot("four"), nullptr);
}

TEST(BuiltInIndex, EveryEntryReadsWithoutAWarning) {
  Index index;
  const std::string log = stderr_of([&] { index = bundled(); });
  // Bad entries are skipped with a warning and not refused, so an empty log is what shows that
  // none was lost.
  EXPECT_EQ(log, "");
  // Both counts have to change together with the built-in document.
  EXPECT_EQ(index.plugins.size(), 37u);
  EXPECT_EQ(index.bots.size(), 9u);
  EXPECT_EQ(index, *parse(builtin_text()));  // read anew, the same every time
  const auto plugin_ids = listed_ids(index.plugins);
  // A set drops duplicates, so equal sizes mean that no id occurs twice.
  EXPECT_EQ(plugin_ids.size(), std::set<std::string>(plugin_ids.begin(), plugin_ids.end()).size());
}

TEST(BuiltInIndex, PresetsFollowTheCatalogueRules) {
  const Index index = bundled();
  for (const auto& m : index.plugins) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.version, "1");
    EXPECT_FALSE(m.icon.empty());
    EXPECT_TRUE(m.homepage && m.homepage->starts_with("https://"));
    EXPECT_FALSE(m.author.empty());
    EXPECT_FALSE(m.description.empty());
    EXPECT_FALSE(m.tags.empty());
    EXPECT_TRUE(m.tools.hide.empty());
    // Has to be an ASSERT: the next line dereferences the first server, which is undefined on an
    // empty map.
    ASSERT_EQ(m.servers.size(), 1u);
    const auto& [name, server] = *m.servers.begin();
    EXPECT_EQ(name, m.id == "playwright" ? "browser" : m.id);
    // Null for a server that is started as a command, which has no URL to check.
    if (const auto* http = server.http()) {
      EXPECT_TRUE(http->url.starts_with("https://")) << http->url;
    }
    for (const auto& v : m.variables) EXPECT_FALSE(v.required) << v.name;
  }
  const auto* playwright = index.plugin("playwright");
  ASSERT_NE(playwright, nullptr);
  const auto* browser = playwright->servers.at("browser").stdio();
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->command, "npx");
  EXPECT_EQ(browser->args, (std::vector<std::string>{"-y", "@playwright/mcp@latest", "--headless"}));
  EXPECT_TRUE(browser->env.empty());
  ASSERT_EQ(playwright->skills.size(), 1u);
  EXPECT_EQ(playwright->skills[0].name, "Reading a page");
  EXPECT_EQ(playwright->skills[0].description, "How to read a page without filling the context.");
  // The tags are searchable: both words of a tag, in capitals, far apart.
  const auto found = search_plugins(index.plugins, "  PULL    Requests ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->id, "github");
}

TEST(BuiltInIndex, TheGithubSignInTakesTheConfiguredClientId) {
  // The pointer leads into the index passed in, so that index must live as long as the pointer is
  // used. No step is checked for null or absence: the github entry must be present with an http
  // server and OAuth.
  const auto auth_of = [](const Index& index) {
    return index.plugin("github")->servers.at("github").http()->auth->oauth();
  };
  const Index plain = bundled();
  const auto* oauth = auth_of(plain);
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->scopes, (std::vector<std::string>{"repo", "read:org", "read:user", "user:email", "notifications"}));
  EXPECT_EQ(oauth->token_variable, "GITHUB_TOKEN");
  EXPECT_EQ(oauth->client_id_variable, "GITHUB_CLIENT_ID");
  EXPECT_EQ(oauth->client_secret_variable, "GITHUB_CLIENT_SECRET");
  EXPECT_TRUE(oauth->device_authorization_endpoint && oauth->device_authorization_endpoint->starts_with("https://"));
  EXPECT_TRUE(oauth->token_endpoint && oauth->token_endpoint->starts_with("https://"));
  EXPECT_EQ(oauth->client_id, std::nullopt);
  // A blank client id counts as none. The temporary index lives to the end of the statement, long
  // enough for the comparison.
  EXPECT_EQ(auth_of(bundled("   "))->client_id, std::nullopt);
  const Index configured = bundled("Iv1.abc");
  EXPECT_EQ(auth_of(configured)->client_id, "Iv1.abc");
  // No other preset changes.
  for (std::size_t i = 1; i < plain.plugins.size(); ++i) EXPECT_EQ(plain.plugins[i], configured.plugins[i]);
  std::vector<std::string> secrets;
  for (const auto& v : plain.plugin("github")->variables) {
    if (v.secret) secrets.push_back(v.name);
  }
  // The client id is left out because it is not marked secret. The order is that of the variables
  // in the preset.
  EXPECT_EQ(secrets, (std::vector<std::string>{"GITHUB_TOKEN", "GITHUB_CLIENT_SECRET"}));
}

TEST(BuiltInIndex, TemplatesNameOnlyKnownPluginsAndValidSchedules) {
  const Index index = bundled();
  std::size_t with_memory = 0;
  for (const auto& b : index.bots) {
    SCOPED_TRACE(b.id);
    EXPECT_EQ(b.author, "Tavrin");
    EXPECT_FALSE(b.summary.empty());
    // A template refers to plugins by id alone, so a renamed or removed preset would leave it
    // pointing at nothing. Reading the template does not catch that, and this check does.
    for (const auto& p : b.plugins) EXPECT_NE(index.plugin(p), nullptr) << p;
    for (const auto& r : b.routines) EXPECT_TRUE(schedule::parse(r.schedule)) << r.schedule;
    if (!b.memory.empty()) ++with_memory;
  }
  EXPECT_EQ(with_memory, 2u);
  // at() throws on an empty list, so a lookout without routines fails the test and does not read
  // past the end.
  EXPECT_EQ(index.bot("lookout")->routines.at(0).schedule, "every 2h");
  EXPECT_TRUE(index.bot("prototyper")->plugins.empty());
}

}  // namespace
}  // namespace tavrin::marketplace
