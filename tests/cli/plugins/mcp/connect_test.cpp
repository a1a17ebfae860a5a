// Connecting plugin servers for real: the reference server over stdio and
// streamable HTTP, the scripted stdio server for pages, hidden tools, the
// child's arguments and environment and failures, and a scripted HTTP
// endpoint for the header rules and every way of choosing credentials.
#include "cli/plugin_store/server.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "cli/plugin_store/sign_in_record.hpp"
#include "support/fake_mcp_http.hpp"
#include "support/run_value.hpp"
#include "support/test_http_server.hpp"
#include "tests/cli/plugins/mcp/plugin_host.hpp"

namespace tavrin::plugins::mcp {
namespace {

using testing::demo_manifest;
using testing::fake_stdio;
using testing::PluginHost;
using tavrin_platform::CancellationToken;
using tavrin_test::FakeMcpHttp;
using tavrin_test::run_value;
using tavrin_test::TestHttpServer;

// Given to the two tool calls made here directly, in echo and for whoami. Connecting takes no
// limit from it.
constexpr auto kTestCallLimit = std::chrono::seconds(60);

// Goes through the pool under the fixed plugin id "demo", so the pool's count and the plugin's
// status can be checked afterwards. Asking for another plugin needs a direct call to
// host.pool.server.
Result<std::shared_ptr<const Server>> pooled(PluginHost& host, const std::string& server = "main") {
  return run_value(host.pool.server(host, "demo", server));
}

// connect itself, with the installed plugin and its values as the pool
// would copy them.
Result<Server> connect_demo(PluginHost& host) {
  // Both are copied inside the inner block so that the store lock is released before connect runs.
  // connect is handed the host, whose mutex is not recursive: holding the lock here would deadlock
  // if it took the store itself.
  Installed plugin;
  Values values;
  {
    auto locked = host.plugin_store();
    // Dereferenced unchecked, so host.add must have installed "demo" before.
    plugin = *locked.store.get("demo");
    values = locked.store.values("demo");
  }
  const ServerSpec spec = plugin.manifest.servers.at("main");
  return run_value(connect(host, plugin, "main", spec, values, CancellationToken()));
}

// The key is the argument's name in the server's own schema: the reference server wants "message".
// A result without content makes at(0) throw, which fails the test instead of returning an empty
// string.
std::string echo(const Server& s, const std::string& text, const char* key = "text") {
  auto r = tavrin_test::run(s.client->call_tool("echo", Json{{key, text}}, CancellationToken(), kTestCallLimit));
  return r.content.at(0).at("text");
}

bool has_tool(const Server& s, const std::string& name) {
  for (const auto& t : s.tools)
    if (t.name == name) return true;
  return false;
}

TEST(McpConnect, TheReferenceServerOverStdio) {
  tavrin_test::install_mcp_servers();
  PluginHost host;
  // Built as Json and dumped into the manifest, so a script path with quotes or backslashes
  // arrives correctly escaped.
  Json args = Json::array({tavrin_test::everything_server_script(), "stdio"});
  host.add(demo_manifest(R"({"type":"stdio","command":"node","args":)" + args.dump() + "}"));
  auto s = pooled(host);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ((*s)->plugin_id, "demo");
  EXPECT_EQ((*s)->server_name, "main");
  EXPECT_TRUE((*s)->instructions);
  EXPECT_TRUE(has_tool(**s, "echo"));
  // A stdio server is given no token here, so there is no expiry to carry.
  EXPECT_FALSE((*s)->expires_at);
  EXPECT_EQ(echo(**s, "over stdio", "message"), "Echo: over stdio");
  // A successful connect leaves no status override; a failed one does, as
  // FailuresNameTheCauseAndLeaveNothingPooled checks.
  EXPECT_FALSE(host.status("demo"));
}

TEST(McpConnect, TheReferenceServerOverStreamableHttp) {
  // Declared before the host because locals are destroyed in reverse order: the host and its
  // pooled connection go while the server still exists.
  tavrin_test::EverythingHttpServer server;
  PluginHost host;
  host.add(demo_manifest(R"({"type":"http","url":")" + server.url() + R"("})"));
  auto s = pooled(host);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE((*s)->instructions);
  EXPECT_TRUE(has_tool(**s, "echo"));
  EXPECT_EQ(echo(**s, "over http", "message"), "Echo: over http");
}

TEST(McpConnect, AllPagesInOrderLessTheHiddenTools) {
  // One row holds the manifest's hide patterns as JSON text, the number of tools left, and the
  // name of the first one left.
  struct Case {
    const char* hide;
    std::size_t kept;
    const char* first;
  };
  // The script offers 120 tools with zero-padded names, t000 to t119. "t00*" takes away t000 to
  // t009, leaving 110 that start at t010. "t1*" takes away t100 to t119, leaving 100, while the
  // empty pattern beside it hides nothing rather than everything.
  const Case cases[] = {
      {"[]", 120, "t000"},
      {R"(["*"])", 0, ""},
      {R"(["t00*"])", 110, "t010"},   // the prefix itself and every longer name
      {R"(["T00*"])", 120, "t000"},   // letter case counts
      {R"(["t000"])", 119, "t001"},   // exact
      {R"(["t00","t0000"])", 120, "t000"},  // exact hides neither a longer nor a shorter name
      {R"(["","t1*"])", 100, "t000"},
  };
  for (const auto& c : cases) {
    // Each row needs a host of its own, since every manifest installs under the same id "demo".
    PluginHost host;
    host.add(demo_manifest(fake_stdio("pages"), c.hide));
    auto s = connect_demo(host);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_EQ(s->tools.size(), c.kept) << c.hide;
    // With everything hidden there is no front(), and calling it on an empty vector is undefined.
    if (c.kept == 0) continue;
    EXPECT_EQ(s->tools.front().name, c.first) << c.hide;
    // Strictly rising names prove more than the count does: a page joined out of order or a tool
    // repeated where two pages meet would fail here. Zero padding makes text order equal number
    // order.
    for (std::size_t i = 1; i < s->tools.size(); ++i) EXPECT_LT(s->tools[i - 1].name, s->tools[i].name);
  }
}

TEST(McpConnect, TheChildGetsFilledArgumentsTheEnvironmentAndThePluginFolder) {
  ::setenv("FAKE_UNSET_KEEPS", "inherited", 1);
  PluginHost host;
  // "${A" is not a reference; a reference without a value becomes an empty
  // argument; an env entry naming a variable without a value is left out.
  Json args = Json::array({tavrin_test::fake_mcp_server_script(), "normal", "arg-${A}", "${MISSING}", "${A"});
  // Only A is declared and given a value. With A as "1", "arg-${A}" becomes "arg-1" and "v-${A}"
  // becomes "v-1", while MISSING has no value anywhere.
  host.add(demo_manifest(R"({"type":"stdio","command":"node","args":)" + args.dump() +
                             R"(,"env":{"FAKE_SET":"v-${A}","FAKE_UNSET_KEEPS":"${MISSING}"}})",
                         "[]", R"([{"name":"A"}])"));
  // Must come before connect_demo, which copies the values once and would not see a later change.
  ASSERT_TRUE(set_variables(host, "demo", {{"A", "1"}}).ok());
  auto s = connect_demo(host);
  ASSERT_TRUE(s.ok()) << s.message();
  auto r = tavrin_test::run(s->client->call_tool("whoami", Json::object(), CancellationToken(), kTestCallLimit));
  // whoami answers with JSON packed into a text item, so the text is parsed a second time.
  Json seen = tavrin_platform::parse_json(r.content.at(0).at("text").get<std::string>());
  // The script path and the mode are not part of what whoami reports. The middle argument stays as
  // an empty string, because dropping it would shift the ones after it.
  EXPECT_EQ(seen["args"], Json::array({"arg-1", "", "${A"}));
  EXPECT_EQ(seen["env"]["FAKE_SET"], "v-1");
  // The variable was set in this process before the start. Had the entry without a value been
  // passed on as empty, it would have hidden the inherited one and this would read "".
  EXPECT_EQ(seen["env"]["FAKE_UNSET_KEEPS"], "inherited");
  // The child sees its folder with symbolic links resolved, so the expected path is made canonical
  // too. Otherwise a temporary folder reached through a link would not match.
  EXPECT_EQ(std::filesystem::path(seen["cwd"].get<std::string>()),
            std::filesystem::canonical(host.home() / "plugins" / "demo"));
  ::unsetenv("FAKE_UNSET_KEEPS");
}

TEST(McpConnect, FailuresNameTheCauseAndLeaveNothingPooled) {
  // prefix_only marks the rows whose message ends in text from the child or from the network
  // library, which may differ between systems; the other rows are compared whole.
  struct Case {
    std::string server;
    std::string text;
    bool prefix_only;
  };
  // The "${CMD}" row shows that references are not filled in the command, unlike in arguments: the
  // name is tried, and reported, exactly as written. The last row counts on nothing listening on
  // port 1.
  const Case cases[] = {
      {R"({"type":"stdio","command":"no-such-mcp-server"})", "Cannot start no-such-mcp-server: No such file or directory", false},
      {R"({"type":"stdio","command":"${CMD}"})", "Cannot start ${CMD}: No such file or directory", false},
      {fake_stdio("exit"), "node did not answer the MCP handshake: ", true},
      {fake_stdio("revision"), "node did not answer the MCP handshake: ", true},
      {R"({"type":"http","url":"http://127.0.0.1:1/mcp"})", "Could not connect to http://127.0.0.1:1/mcp: ", true},
  };
  for (const auto& c : cases) {
    PluginHost host;
    host.add(demo_manifest(c.server));
    auto s = pooled(host);
    ASSERT_FALSE(s.ok()) << c.server;
    if (c.prefix_only)
      EXPECT_EQ(s.message().substr(0, c.text.size()), c.text);
    else
      EXPECT_EQ(s.message(), c.text);
    EXPECT_EQ(host.pool.size(), 0u);
    // An assertion rather than an expectation, because the next two lines dereference the
    // optional.
    ASSERT_TRUE(host.status("demo"));
    EXPECT_EQ(host.status("demo")->state, "error");
    EXPECT_EQ(host.status("demo")->label, s.message());
  }
  // Neither lookup gets as far as connecting, so neither may leave an error on "demo". An unknown
  // plugin is named by the id asked for, as there is no manifest to take a name from; a known one
  // by its display name.
  PluginHost host;
  host.add(demo_manifest(fake_stdio("normal")));
  EXPECT_EQ(run_value(host.pool.server(host, "other", "main")).message(), "other is not installed on this Runner");
  EXPECT_EQ(pooled(host, "nope").message(), "Demo has no server nope");
  EXPECT_FALSE(host.status("demo"));
}

// The refusal is recognised from the text alone: "401" counts anywhere, even inside "4012", and
// "unauthorized" counts in any letter case. All other text is passed on behind the address.
TEST(McpConnect, DescribeConnectError) {
  EXPECT_EQ(describe_connect_error("the server answered 401 Unauthorized", "u"), "u refused the credentials. Sign in again.");
  EXPECT_EQ(describe_connect_error("code 4012", "u"), "u refused the credentials. Sign in again.");
  EXPECT_EQ(describe_connect_error("UnAuthorized here", "u"), "u refused the credentials. Sign in again.");
  EXPECT_EQ(describe_connect_error("the server answered 500", "u"), "Could not connect to u: the server answered 500");
}

// A plugin "demo" whose server "main" is the scripted HTTP endpoint.
struct HttpPlugin {
  // Declared before the host so that it is destroyed after it, when the pooled connections are
  // already gone.
  TestHttpServer server;
  std::shared_ptr<FakeMcpHttp> mcp = std::make_shared<FakeMcpHttp>();
  PluginHost host;
  HttpPlugin() { server.on("/mcp", mcp->handler()); }
  // rest is pasted in after the url member, just before the closing brace, so it must be empty or
  // start with a comma.
  void add(const std::string& rest, const std::string& variables = "[]") {
    host.add(demo_manifest(R"({"type":"http","url":")" + server.url("/mcp") + "\"" + rest + "}", "[]", variables));
  }
  // Only the POST requests, as the protocol's messages are sent with POST and a streamable HTTP
  // client may use other methods as well.
  std::vector<tavrin_test::RecordedRequest> posts() const {
    std::vector<tavrin_test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
};

TEST(McpConnect, HeaderRules) {
  HttpPlugin p;
  // Byte order of the names: "X-Dup" < "X-Team" < "x-dup"; the last one of
  // the same name wins.
  p.add(R"(,"headers":{"X-Team":"${TEAM}","X-Gone":"${MISSING}","X-Dup":"upper","x-dup":"lower"})",
        R"([{"name":"TEAM"}])");
  ASSERT_TRUE(set_variables(p.host, "demo", {{"TEAM", "blue"}}).ok());
  auto s = connect_demo(p.host);
  ASSERT_TRUE(s.ok()) << s.message();
  // The headers belong to every message, not just to the handshake, so each POST is checked.
  // X-Gone has no value and is left out whole, where a stdio argument would have become empty.
  for (const auto& r : p.posts()) {
    EXPECT_EQ(r.header("x-team"), "blue");
    EXPECT_EQ(r.header("x-gone"), std::nullopt);
    EXPECT_EQ(r.header("x-dup"), "lower");
    EXPECT_EQ(r.header("authorization"), std::nullopt);
  }
  EXPECT_EQ(s->tools.size(), 2u);

  // These are raw strings, so the \n reaches the manifest as a JSON escape and turns into a real
  // line break only when parsed. That is what makes the value invalid.
  const std::pair<std::string, std::string> refused[] = {
      {R"(,"headers":{"Bad Name":"v"})", "Bad header Bad Name: invalid HTTP header name"},
      {R"(,"headers":{"X-A":"a\nb"})", "Bad header value: failed to parse header value"},
  };
  for (const auto& [rest, text] : refused) {
    HttpPlugin q;
    q.add(rest);
    EXPECT_EQ(connect_demo(q.host).message(), text);
    // The headers are refused before a single request goes out.
    EXPECT_EQ(q.server.request_count(), 0u);
  }
}

// A browser sign-in is written without device_flow rather than with false, so the member's absence
// is covered as well.
Json record(double signed_in_at, Json tokens, bool device = false) {
  Json r = {{"client_id", "client-1"}, {"signed_in_at", signed_in_at}, {"tokens", std::move(tokens)}};
  if (device) r["device_flow"] = true;
  return r;
}

TEST(McpConnect, ChoosingTheCredentials) {
  // Read once for all rows. A record signed in now with expires_in 3600 has about an hour left, so
  // its token is still fresh whenever its row runs.
  const double now = config::now_secs();
  const Json fresh_device = record(now, {{"access_token", "dev-tok"}, {"token_type", "Bearer"}, {"expires_in", 3600}}, true);
  // sent has three states: nothing means the connect must fail with error, an empty string means
  // it succeeds without an Authorization header, and other text is the token expected after
  // "Bearer ".
  struct Case {
    const char* name;
    std::string auth;       // the "auth" member, or empty
    tavrin::plugins::Values values;
    std::optional<Json> record;
    std::optional<std::string> sent;  // the bearer sent; none: the connect fails
    std::string error;
  };
  // A bearer variable without a value is an error even when a saved sign-in exists. For oauth the
  // token variable comes first, then the record. A device record needs a token endpoint even while
  // its token is fresh; a browser record needs only an access token, and a refresh token does not
  // stand in for one.
  const Case cases[] = {
      {"no auth", "", {}, std::nullopt, "", ""},
      {"bearer variable", R"({"type":"bearer","variable":"TOKEN"})", {{"TOKEN", "var-tok"}}, std::nullopt, "var-tok", ""},
      {"bearer unset with a record", R"({"type":"bearer","variable":"TOKEN"})", {}, fresh_device, std::nullopt,
       "Set TOKEN first."},
      {"oauth without a record", R"({"type":"oauth","scopes":[]})", {}, std::nullopt, std::nullopt, "Sign in to Demo first."},
      {"oauth token variable beats the record", R"({"type":"oauth","scopes":[],"token_variable":"TOKEN"})",
       {{"TOKEN", "var-tok"}}, fresh_device, "var-tok", ""},
      {"device record without a token endpoint", R"({"type":"oauth","scopes":[]})", {}, fresh_device, std::nullopt,
       "Demo's saved sign-in cannot be refreshed. Sign in again."},
      {"fresh device record", R"({"type":"oauth","scopes":[],"token_endpoint":"https://issuer.invalid/token"})", {},
       fresh_device, "dev-tok", ""},
      {"device_flow as text takes the browser path", R"({"type":"oauth","scopes":[]})", {},
       [&] {
         // Only the boolean true selects the device path. There is no token endpoint in this row,
         // so the device path would have failed as it does two rows up; getting "dev-tok" through
         // proves the other path was taken.
         Json r = fresh_device;
         r["device_flow"] = "true";
         return r;
       }(),
       "dev-tok", ""},
      {"browser record without a refresh token", R"({"type":"oauth","scopes":[]})", {},
       record(now, {{"access_token", "web-tok"}, {"token_type", "bearer"}}), "web-tok", ""},
      {"browser record without any token", R"({"type":"oauth","scopes":[]})", {},
       record(now, {{"token_type", "bearer"}}), std::nullopt, "The saved sign-in has no access token"},
      {"browser record with a refresh token but no access token", R"({"type":"oauth","scopes":[]})", {},
       record(now, {{"token_type", "bearer"}, {"refresh_token", "r"}}), std::nullopt,
       "The saved sign-in has no access token"},
      {"a token that is no header value", R"({"type":"bearer","variable":"TOKEN"})", {{"TOKEN", "a\rb"}}, std::nullopt,
       std::nullopt, "Bad header value: failed to parse header value"},
  };
  for (const auto& c : cases) {
    HttpPlugin p;
    p.add(c.auth.empty() ? "" : R"(,"auth":)" + c.auth, R"([{"name":"TOKEN","secret":true}])");
    if (!c.values.empty()) {
      ASSERT_TRUE(set_variables(p.host, "demo", c.values).ok());
    }
    // The secret's key is "oauth:" followed by the server's name, here "main".
    if (c.record) p.host.set_secret("demo", "oauth:main", *c.record);
    if (c.sent && !c.sent->empty()) p.mcp->accept_token(*c.sent);
    // Read after the variables and the record are saved, so that the comparison at the end sees
    // only what connecting itself wrote.
    const std::string before = p.host.secrets_file();
    auto s = run_value(p.host.pool.server(p.host, "demo", "main"));
    if (!c.sent) {
      EXPECT_EQ(s.message(), c.error) << c.name;
      EXPECT_EQ(p.host.pool.size(), 0u) << c.name;
      EXPECT_EQ(p.host.status("demo")->label, c.error) << c.name;
    } else {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.message();
      const auto posts = p.posts();
      ASSERT_FALSE(posts.empty());
      EXPECT_EQ(posts[0].header("authorization"),
                c.sent->empty() ? std::nullopt : std::optional<std::string>("Bearer " + *c.sent))
          << c.name;
      // Only the device path sets an expiry. The row with device_flow as text has the same
      // expires_in of 3600 in its record, and still none is expected.
      if (std::string(c.name) == "fresh device record")
        EXPECT_EQ((*s)->expires_at, token_expires_at(fresh_device));
      else
        EXPECT_FALSE((*s)->expires_at) << c.name;
      EXPECT_FALSE((*s)->auth) << c.name;
    }
    // Nothing was renewed, so nothing was written.
    EXPECT_EQ(p.host.secrets_file(), before) << c.name;
  }
}

TEST(McpConnect, A401HandshakeAsksToSignInAgain) {
  HttpPlugin p;
  // From here on the endpoint answers any other token with 401.
  p.mcp->accept_token("the-right-one");
  p.add(R"(,"auth":{"type":"bearer","variable":"TOKEN"})", R"([{"name":"TOKEN","secret":true}])");
  ASSERT_TRUE(set_variables(p.host, "demo", {{"TOKEN", "a-wrong-one"}}).ok());
  auto s = pooled(p.host);
  EXPECT_EQ(s.message(), p.server.url("/mcp") + " refused the credentials. Sign in again.");
  // The message is shown to the user and kept as the plugin's status, so it must not contain the
  // token.
  EXPECT_EQ(s.message().find("a-wrong-one"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::plugins::mcp
