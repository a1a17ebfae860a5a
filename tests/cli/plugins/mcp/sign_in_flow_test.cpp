// Sign-in cards and the device-code sign-in on a real App: the loopback
// issuer answers the code and token requests, the App's sign-in clock is
// moved by the test, and every card change is seen as the app sees it.
#include "cli/plugins/mcp/sign_in_flow.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cli/plugins/mcp/browser_sign_in.hpp"
#include "cli/plugins/mcp/device_sign_in.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/plugins/mcp/sign_in_clock.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/requests/runner_requests.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/run_value.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/cli/plugins/mcp/question_fixtures.hpp"
#include "tests/cli/turns/turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace mcp = tavrin::plugins::mcp;
namespace plugins = tavrin::plugins;
using mcp::Decision;
using tavrin_platform::Json;
using tavrin_platform::Task;

// Every wait returns at once, moving the clock on by what was asked; the
// browser's long wait parks until the test ends it. `on_wait` runs at each
// wait, before the clock moves.
struct ManualClock {
  // The installed callbacks and the test share this state through a shared_ptr. The mutex is
  // needed because the sign-in task calls the callbacks on its own while the test thread reads the
  // waits or changes the hook.
  struct Shared {
    std::mutex mu;
    tavrin_platform::Clock::time_point now = tavrin_platform::Clock::time_point{} + std::chrono::hours(1);
    // The seconds asked for, one entry per wait in order. Waits of kBrowserWait or longer are not
    // recorded here.
    std::vector<long long> waits;
    std::function<void()> on_wait;
    tavrin_platform::Sender<int> park_tx;
    tavrin_platform::Receiver<int> park_rx;
  };
  std::shared_ptr<Shared> s = [] {
    auto shared = std::make_shared<Shared>();
    auto [tx, rx] = tavrin_platform::unbounded_channel<int>();
    shared->park_tx = std::move(tx);
    shared->park_rx = std::move(rx);
    return shared;
  }();

  void install(tavrin::app::App& app) {
    // The callbacks capture a copy of the shared_ptr instead of this, so the App can still call
    // them after the ManualClock is destroyed.
    mcp::sign_in_clock(app).sleep = [s = s](std::chrono::seconds d) -> Task<void> {
      // Length alone tells the browser's wait from a poll wait. A device test whose poll wait
      // reached kBrowserWait would park here, leave no entry in waits and never move the clock.
      if (d >= mcp::kBrowserWait) {
        // Never fires: the browser sign-ins of these tests end by callback.
        tavrin_platform::Receiver<int> never;
        // Each call gets a channel of its own that nobody sends on. The sender stays in keep
        // across the co_await, so the channel is not closed while recv waits on it.
        auto [tx, rx] = tavrin_platform::unbounded_channel<int>();
        never = std::move(rx);
        auto keep = std::move(tx);
        co_await never.recv();
        co_return;
      }
      // The hook is copied out under the lock and run after it is released. The mutex is not
      // recursive, so a hook that called waits() or on_wait() with the lock held would deadlock.
      std::function<void()> hook;
      {
        std::lock_guard g(s->mu);
        s->waits.push_back(d.count());
        hook = s->on_wait;
      }
      if (hook) hook();
      // The clock moves by exactly the time asked for, so the time a sign-in sees pass is the sum
      // of its recorded waits, apart from the browser's.
      std::lock_guard g(s->mu);
      s->now += d;
    };
    mcp::sign_in_clock(app).now = [s = s] {
      std::lock_guard g(s->mu);
      return s->now;
    };
  }
  std::vector<long long> waits() {
    std::lock_guard g(s->mu);
    return s->waits;
  }
  void on_wait(std::function<void()> f) {
    std::lock_guard g(s->mu);
    s->on_wait = std::move(f);
  }
};

// This arrives with an error status, yet it means "not yet": the poll loop has to go on instead of
// failing the sign-in.
ScriptedResponse pending() { return ScriptedResponse::json(400, R"({"error":"authorization_pending"})"); }
// The answer leaves out expires_in on purpose of the record checks: a missing token key must turn
// up as null in the stored record.
ScriptedResponse granted() {
  return ScriptedResponse::json(200, R"({"access_token":"dev-1","token_type":"Bearer","refresh_token":"r-1"})");
}

// Member order matters here. The issuer must exist before mcp_url, which is taken from it, and the
// event subscription is made before a test can post a card, so follow() misses no change.
struct SignIns : TurnFixture {
  EnvGuard env;
  ManualClock clock;
  FakeOAuthIssuer issuer{FakeOAuthIssuer::Paths::Grok};
  // No scripted token answer grants this token. A test that wants to connect after its sign-in
  // must first make the server accept the granted one, as AllowADeviceCodeSignIn does with
  // "dev-1".
  std::string mcp_url = issuer.serve_mcp("never-issued");
  app::EventReceiver events = app->subscribe();

  SignIns() {
    env.set("TAVRIN_OAUTH_NO_BROWSER", "1");
    tavrin::runtime::use_executor(runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
    clock.install(*app);
  }
  // A sign-in task holds the App until it has written its card's last
  // change; the test ends after that, not while it still writes.
  ~SignIns() {
    // The loop ends once the fixture holds the only reference to the App. It measures real time,
    // since the manual clock moves only when something waits on it, and after 30 seconds it gives
    // up without failing the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app.use_count() > 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Plugin "wiki" ("Wiki") with its one OAuth server "main"; `auth` holds
  // the extra members of the auth entry.
  void install(const std::string& auth = "", const std::string& extra_servers = "") {
    // The JSON is joined from text, so the commas are the caller's job: auth must begin with one
    // and extra_servers must end with one. The four closing braces end the auth entry, the server,
    // the servers object and the manifest.
    const std::string manifest = R"({"id":"wiki","name":"Wiki","version":"1","servers":{)" + extra_servers +
                                 R"("main":{"type":"http","url":")" + mcp_url +
                                 R"(","auth":{"type":"oauth","scopes":["read"])" + auth + "}}}}";
    auto parsed = plugins::Manifest::parse(tavrin_platform::parse_json(manifest));
    // A fatal assertion in a helper returns from the helper only. The test body goes on, so a bad
    // manifest is followed by further failures in the test itself.
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    ASSERT_TRUE(plugins::install(*app, std::move(*parsed), "inline").ok());
  }
  // The device endpoints and a client id, with the token answers in order.
  void install_device(ScriptedResponse code, std::vector<ScriptedResponse> polls) {
    // The issuer has to be scripted first, because its device endpoint address goes into the
    // manifest. The last quote added below closes the token_endpoint value, and install() closes
    // the object around it.
    const std::string device = issuer.offer_device_flow(std::move(code), std::move(polls));
    install(R"(,"client_id":"cid","device_authorization_endpoint":")" + device + R"(","token_endpoint":")" +
            issuer.server().url(issuer.token_path()) + "\"");
  }
  // Without extra the answer has neither interval nor expires_in, so the defaults of 5 and 900
  // seconds apply. Extra members must start with a comma.
  ScriptedResponse code_answer(const std::string& extra = "") {
    return ScriptedResponse::json(
        200, R"({"device_code":"dc-1","user_code":"WXYZ-1234","verification_uri":"https://issuer.example/device")" +
                 extra + "}");
  }

  // Runs the flow directly and blocks until it ends. The endpoints, client id and scopes come from
  // these arguments, so a plain install() is enough, and the scopes differ from the manifest's
  // single "read".
  tavrin_platform::Result<Json> device(std::optional<mcp::CardRef> card = std::nullopt) {
    return run_value(mcp::device_sign_in(*app, "wiki", "main", issuer.server().url("/oauth2/device"),
                                         issuer.server().url(issuer.token_path()), mcp_url, {"read", "write"}, "Wiki",
                                         "cid", std::move(card)));
  }
  // An empty result means the plugin has no override at all, which is how the tests recognise that
  // a finished sign-in has cleared its "connecting" status.
  std::optional<plugins::StatusOverride> status() {
    return app->with_plugins([](const plugins::Store& s) -> std::optional<plugins::StatusOverride> {
      auto it = s.overrides.find("wiki");
      if (it == s.overrides.end()) return std::nullopt;
      return it->second;
    });
  }
  // Sign-in records are kept per server: the key is "oauth:" followed by the server's name.
  std::optional<Json> record() {
    return app->with_plugins([](const plugins::Store& s) { return s.secret("wiki", "oauth:main"); });
  }
  // std::get throws when the message holds another kind of body, so this is for permission cards
  // only.
  model::Body::Permission card_body(const model::Message& m) { return std::get<model::Body::Permission>(m.body.value); }
  // The card's updates until it reaches a final state.
  std::vector<model::Body::Permission> follow(const std::string& id) {
    std::vector<model::Body::Permission> seen;
    for (;;) {
      auto m = run(next_message(events, [&](const model::Message& m) { return m.id == id; }));
      if (card_body(m).decision == "pending") continue;  // the card as it was posted
      seen.push_back(card_body(m));
      const auto& d = seen.back().decision;
      // "allowed" is not in this list because the card passes through it while the sign-in is
      // still running. The final state is included in the returned updates.
      if (d == "connected" || d == "failed" || d == "denied") return seen;
    }
  }
  // Empty when the App has no device id or does not know the device. The callers then expect a
  // fallback wording, "its Runner" on the posted card and "the Runner" in the browser step.
  std::string device_label() {
    const auto me = app->this_device_id();
    const auto d = me ? app->device(*me) : std::nullopt;
    return d ? d->name : "";
  }
};

TEST(DeviceCode, ValueRules) {
  // An interval of 0 is raised to 1, while 2.5 and -3 are not usable and fall back to 5. A
  // lifetime of 1800 is cut to 900, and the string "600" is ignored, which also gives 900. The
  // complete address wins as the link, and stands in as the address to show only if the plain one
  // is missing.
  const struct {
    std::string answer;
    std::uint64_t interval, lifetime;
    std::string link, address;
  } cases[] = {
      {R"({"device_code":"d","interval":0})", 1, 900, "", ""},
      {R"({"device_code":"d","interval":1,"expires_in":1800})", 1, 900, "", ""},
      {R"({"device_code":"d","interval":2.5,"expires_in":600})", 5, 600, "", ""},
      {R"({"device_code":"d","interval":-3,"expires_in":"600"})", 5, 900, "", ""},
      {R"({"device_code":"d","verification_uri_complete":"https://x/c?u=1"})", 5, 900, "https://x/c?u=1",
       "https://x/c?u=1"},
      {R"({"device_code":"d","verification_uri":"https://x/v","verification_uri_complete":"https://x/c"})", 5, 900,
       "https://x/c", "https://x/v"},
  };
  for (const auto& c : cases) {
    auto code = mcp::read_device_code(tavrin_platform::parse_json(c.answer));
    ASSERT_TRUE(code) << c.answer;
    EXPECT_EQ(code->interval_secs, c.interval) << c.answer;
    EXPECT_EQ(code->lifetime_secs, c.lifetime) << c.answer;
    EXPECT_EQ(code->link, c.link) << c.answer;
    EXPECT_EQ(code->verification_address, c.address) << c.answer;
  }
  // The device code must be a string; a number makes the whole answer unusable.
  EXPECT_FALSE(mcp::read_device_code(Json{{"device_code", 5}}));
  // The shown host is in lower case and has no port, path or query. Text that is not an address
  // with a host comes back unchanged.
  EXPECT_EQ(mcp::shown_host("https://Issuer.Example:8443/device?x"), "issuer.example");
  EXPECT_EQ(mcp::shown_host("go to the website"), "go to the website");
  EXPECT_EQ(mcp::shown_host("mailto:someone"), "mailto:someone");
}

TEST(DeviceCode, RecordKeepsAllSixTokenKeys) {
  // Comparing the dumped text pins the null entries as well: absent token keys are written as
  // null, token_type falls back to "bearer", and the unknown member "other" is dropped.
  const Json r = mcp::device_record("cid", Json{{"access_token", "a"}, {"other", 1}}, 12.5);
  EXPECT_EQ(r.dump(),
            R"({"client_id":"cid","device_flow":true,"signed_in_at":12.5,"tokens":{"access_token":"a","expires_in":null,)"
            R"("refresh_token":null,"refresh_token_expires_in":null,"scope":null,"token_type":"bearer"}})");
  // An expires_in sent as a string is stored as it came, not turned into a number.
  EXPECT_EQ(mcp::device_record("c", Json{{"access_token", "a"}, {"token_type", "MAC"}, {"expires_in", "3600"}}, 0)
                .at("tokens")
                .at("expires_in"),
            "3600");
}

TEST(DeviceSignIn, PollsOnTheIntervalAndSlowsDown) {
  SignIns f;
  f.issuer.offer_device_flow(f.code_answer(R"(,"interval":5)"),
                             {pending(), ScriptedResponse::json(400, R"({"error":"slow_down"})"),
                              ScriptedResponse::json(400, R"({"error":"slow_down"})"),
                              ScriptedResponse::json(400, R"({"error":"slow_down"})"), pending(), granted()});
  std::optional<plugins::StatusOverride> shown;
  std::optional<plugins::SignInCode> code;
  // The hook runs while the sign-in is waiting, the only time when the status and code can be
  // seen. It keeps the first sighting, and its references to locals stay valid because device()
  // blocks until the flow has ended.
  f.clock.on_wait([&] {
    if (shown) return;
    shown = f.status();
    code = f.app->with_plugins([](const plugins::Store& s) { return s.sign_in_codes.at("wiki"); });
  });
  f.install();
  auto r = f.device();
  ASSERT_TRUE(r.ok()) << r.message();
  // A wait comes before each poll, the first one included. Pending after 5 keeps 5, then the three
  // slow_down answers raise it to 10, 15 and 20, and the next pending keeps 20 for the poll that
  // is granted.
  EXPECT_EQ(f.clock.waits(), (std::vector<long long>{5, 5, 10, 15, 20, 20}));
  EXPECT_EQ(shown, (plugins::StatusOverride{"connecting", "Enter the code at issuer.example"}));
  EXPECT_EQ(code, (plugins::SignInCode{"main", "WXYZ-1234", "https://issuer.example/device"}));
  // The code must be gone once the sign-in has ended, or the app would go on showing a used one.
  EXPECT_TRUE(f.app->with_plugins([](const plugins::Store& s) { return s.sign_in_codes.empty(); }));
  const auto forms = f.issuer.device_forms();
  // Six polls share one code request: slowing down must not ask for a new code.
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0], (std::map<std::string, std::string>{{"client_id", "cid"}, {"scope", "read write"}}));
  const auto token_form = f.issuer.token_forms().back();
  // The whole map is compared, so an additional form field would fail the test too.
  EXPECT_EQ(token_form, (std::map<std::string, std::string>{{"client_id", "cid"},
                                                              {"device_code", "dc-1"},
                                                              {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
  // The issuer's own spelling is kept; the lower-case "bearer" is only the default for a missing
  // type.
  EXPECT_EQ(r->at("tokens").at("token_type"), "Bearer");
  EXPECT_EQ(r->at("tokens").at("expires_in"), nullptr);
  EXPECT_EQ(r->at("device_flow"), true);
}

TEST(DeviceSignIn, TheLifetimeBoundsEveryWait) {
  // The waits must add up to exactly the lifetime, so the last one is cut to what is left. With
  // 1800 and 200 the lifetime is capped at 900, giving four waits of 200 and one of 100; with 7
  // and 100000 there is a single wait of 7.
  const struct {
    std::string extra;
    long long total;
  } cases[] = {{R"(,"expires_in":600,"interval":60)", 600}, {R"(,"expires_in":1800,"interval":200)", 900},
               {R"(,"expires_in":7,"interval":100000)", 7}, {"", 900}};
  for (const auto& c : cases) {
    SignIns f;
    // One scripted pending answer has to serve every poll of the case.
    f.issuer.offer_device_flow(f.code_answer(c.extra), {pending()});
    f.install();
    EXPECT_EQ(f.device().message(), "The code expired before it was entered.") << c.extra;
    long long total = 0;
    for (auto w : f.clock.waits()) total += w;
    EXPECT_EQ(total, c.total) << c.extra;
  }
}

TEST(DeviceSignIn, EveryErrorText) {
  // An error_description is preferred to the bare error code when both are sent. A 200 answer is
  // still a refusal if it lacks the device code or the access token.
  const struct {
    ScriptedResponse code;
    ScriptedResponse poll;
    std::string error;
  } cases[] = {
      {ScriptedResponse::text(200, "nope"), pending(), "Wiki sent an unreadable code response: "},
      {ScriptedResponse::json(400, R"({"error":"invalid_client"})"), pending(), "Wiki refused the sign-in: invalid_client"},
      {ScriptedResponse::json(400, R"({"error":"x","error_description":"Bad client"})"), pending(),
       "Wiki refused the sign-in: Bad client"},
      {ScriptedResponse::json(200, "{}"), pending(), "Wiki refused the sign-in: no device code"},
      {ScriptedResponse::json(200, R"({"device_code":"d"})"), ScriptedResponse::json(400, R"({"error":"expired_token"})"),
       "The code expired before it was entered."},
      {ScriptedResponse::json(200, R"({"device_code":"d"})"), ScriptedResponse::json(400, R"({"error":"access_denied"})"),
       "The sign-in was denied."},
      {ScriptedResponse::json(200, R"({"device_code":"d"})"),
       ScriptedResponse::json(400, R"({"error":"invalid_grant","error_description":"Gone"})"),
       "Wiki refused the sign-in: Gone"},
      {ScriptedResponse::json(200, R"({"device_code":"d"})"), ScriptedResponse::json(200, "{}"),
       "Wiki refused the sign-in: "},
      {ScriptedResponse::json(200, R"({"device_code":"d"})"), ScriptedResponse::text(200, "<html>"),
       "Wiki sent an unreadable token response: "},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps the scripted answers and the plugin's status from
    // carrying over.
    SignIns f;
    f.issuer.offer_device_flow(c.code, {c.poll});
    f.install();
    const auto r = f.device();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.message().starts_with(c.error)) << r.message();
    // Expected texts that end in ": " are only prefixes, with varying detail after them. The
    // others must match in full.
    if (c.error.ends_with(": ")) continue;
    EXPECT_EQ(r.message(), c.error);
  }
  SignIns f;
  f.install();
  // Plain http is allowed on loopback, so this call gets past the address check and fails at the
  // connection, with a different message from the refusal below.
  auto r = run_value(mcp::device_sign_in(*f.app, "wiki", "main", "http://127.0.0.1:1/device", "http://127.0.0.1:1/token",
                                         f.mcp_url, {}, "Wiki", "cid", std::nullopt));
  EXPECT_TRUE(r.message().starts_with("Wiki did not answer the code request: ")) << r.message();
  // A plain-http endpoint elsewhere is never asked for a code.
  r = run_value(mcp::device_sign_in(*f.app, "wiki", "main", "http://issuer.example/device", "https://issuer.example/token",
                                    "https://wiki.example/mcp", {}, "Wiki", "cid", std::nullopt));
  EXPECT_EQ(r.message(),
            "Wiki cannot be asked for a sign-in code: http://issuer.example/device is refused because it does not use https");
}

TEST(DeviceSignIn, ANewerCodeOfTheSamePluginStays) {
  SignIns f;
  f.issuer.offer_device_flow(f.code_answer(), {granted()});
  f.install();
  // This stands for a second sign-in that replaces the code while the first is waiting. When the
  // first one finishes, it may remove only its own code, so "NEWER" has to survive.
  f.clock.on_wait([&] {
    f.app->with_plugins([](plugins::Store& s) { s.sign_in_codes["wiki"] = plugins::SignInCode{"main", "NEWER", "l"}; });
  });
  ASSERT_TRUE(f.device().ok());
  EXPECT_EQ(f.app->with_plugins([](plugins::Store& s) { return s.sign_in_codes.at("wiki").user_code; }), "NEWER");
}

TEST(SignInCards, PostAndDeny) {
  SignIns f;
  f.install();
  auto card = mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki");
  ASSERT_TRUE(card.ok()) << card.message();
  const auto body = f.card_body(*card);
  const std::string label = f.device_label().empty() ? "its Runner" : f.device_label();
  EXPECT_EQ(body.summary, "Sign in to Wiki; the browser opens on " + label + ".");
  EXPECT_EQ(body.tool, "connect");
  EXPECT_EQ(body.decision, "pending");
  EXPECT_EQ(body.plugin_name, "Wiki");
  EXPECT_TRUE(body.arguments.is_null());
  EXPECT_TRUE(std::holds_alternative<model::Author::Bot>(card->author.value));

  auto answered = mcp::answer_sign_in(*f.app, f.chat.id, card->id, Decision::Deny);
  ASSERT_TRUE(answered.ok());
  // The result holds a bool: true means a waiting sign-in card took this answer, and false means
  // there was none for it.
  EXPECT_TRUE(*answered);
  const auto denied = f.card_body(*f.app->message(f.chat.id, card->id));
  EXPECT_EQ(denied.decision, "denied");
  EXPECT_EQ(denied.summary, body.summary);
  EXPECT_FALSE(denied.link);
  EXPECT_FALSE(denied.code);
  // A card can be answered once. An Allow after the Deny is not taken, and an unknown message id
  // likewise gives false, not an error.
  EXPECT_FALSE(*mcp::answer_sign_in(*f.app, f.chat.id, card->id, Decision::Allow));
  EXPECT_FALSE(*mcp::answer_sign_in(*f.app, f.chat.id, "msg-none", Decision::Allow));
}

TEST(SignInCards, AllowADeviceCodeSignIn) {
  SignIns f;
  f.install_device(f.code_answer(R"(,"verification_uri_complete":"https://issuer.example/device?c=1")"),
                   {pending(), granted()});
  auto card = mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki");
  ASSERT_TRUE(card.ok());
  // For a sign-in card Always starts the sign-in just as Allow does.
  ASSERT_TRUE(*mcp::answer_sign_in(*f.app, f.chat.id, card->id, Decision::Always));
  const auto seen = f.follow(card->id);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].decision, "allowed");
  EXPECT_EQ(seen[0].summary, "Getting a code…");
  // The text names the plain address, where the user types the code, while the link carries the
  // complete address. Both link and code are taken off the card when the sign-in ends.
  EXPECT_EQ(seen[1].summary, "Enter the code WXYZ-1234 at https://issuer.example/device.");
  EXPECT_EQ(seen[1].link, "https://issuer.example/device?c=1");
  EXPECT_EQ(seen[1].code, "WXYZ-1234");
  EXPECT_EQ(seen[2].decision, "connected");
  EXPECT_EQ(seen[2].summary, "Signed in to Wiki.");
  EXPECT_FALSE(seen[2].link);
  EXPECT_FALSE(seen[2].code);
  // These checks run straight after the final card change, without waiting. The record must
  // therefore be stored and the status cleared before the card says "connected".
  ASSERT_TRUE(f.record());
  EXPECT_EQ(f.record()->at("device_flow"), true);
  EXPECT_FALSE(f.status());
  // The next connect uses the stored token.
  f.issuer.mcp()->accept_token("dev-1");
  auto server = run_value(f.app->mcp_pool().server(*f.app, "wiki", "main"));
  EXPECT_TRUE(server.ok()) << server.message();
}

TEST(SignInCards, AllowABrowserSignIn) {
  SignIns f;
  // The manifest names no client id, so the browser sign-in has to register for one; the issuer's
  // answer shows up below as "dyn-1".
  f.issuer.offer_registration();
  // Device endpoints without any client id sign in through the browser.
  f.install(R"(,"device_authorization_endpoint":"https://x.example/d","token_endpoint":"https://x.example/t")");
  auto card = mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki");
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(*mcp::answer_sign_in(*f.app, f.chat.id, card->id, Decision::Allow));
  const auto seen = f.follow(card->id);
  // There is no code step here, so the card goes from the browser notice directly to its final
  // state.
  ASSERT_EQ(seen.size(), 2u);
  const std::string label = f.device_label().empty() ? "the Runner" : f.device_label();
  EXPECT_EQ(seen[0].summary, "Finish signing in in the browser on " + label + ".");
  EXPECT_EQ(seen[1].decision, "connected");
  ASSERT_TRUE(f.record());
  EXPECT_EQ(f.record()->at("client_id"), "dyn-1");
  // A browser sign-in leaves the device_flow key out entirely instead of storing false.
  EXPECT_FALSE(f.record()->contains("device_flow"));
  EXPECT_FALSE(f.status());
}

TEST(SignInCards, AFailedSignInEndsTheCardAndTheStatus) {
  SignIns f;
  f.install_device(f.code_answer(), {ScriptedResponse::json(400, R"({"error":"access_denied"})")});
  auto card = mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki");
  ASSERT_TRUE(*mcp::answer_sign_in(*f.app, f.chat.id, card->id, Decision::Allow));
  const auto seen = f.follow(card->id);
  EXPECT_EQ(seen.back().decision, "failed");
  EXPECT_EQ(seen.back().summary, "Sign-in failed: The sign-in was denied.");
  // The status carries the bare reason, while the card puts "Sign-in failed: " in front of it. No
  // record is stored.
  EXPECT_EQ(f.status(), (plugins::StatusOverride{"error", "The sign-in was denied."}));
  EXPECT_FALSE(f.record());
  // A plugin whose status is an error still gets a card.
  EXPECT_TRUE(mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki").ok());
}

// Waits until `done` holds (the sign-in task runs on its own).
template <class Done>
bool eventually(Done done) {
  // The limit is in real time, because the manual clock says nothing about how long a background
  // task takes. The condition is tested before the first sleep, so one that already holds returns
  // at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SignInCards, ADeletedCardStillStoresTheSignIn) {
  SignIns f;
  f.install_device(f.code_answer(), {pending(), granted()});
  auto card = mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki");
  // The card disappears during the first poll wait, while the sign-in still has two answers to
  // fetch. The hook runs again at the second wait, when the message is already gone.
  f.clock.on_wait([&] { f.app->remove_message(f.chat.id, card->id, false); });
  ASSERT_TRUE(*mcp::answer_sign_in(*f.app, f.chat.id, card->id, Decision::Allow));
  // With the card deleted, follow() would have no final state to wait for. Both conditions are
  // needed, since the record and the status are separate changes.
  ASSERT_TRUE(eventually([&] { return f.record().has_value() && !f.status(); }));
  // Later card updates must not bring the deleted message back.
  EXPECT_FALSE(f.app->message(f.chat.id, card->id));
}

TEST(SignInCards, ConnectWithoutACard) {
  SignIns f;
  f.install_device(f.code_answer(), {pending(), granted()});
  // Compared with the count at the end, this shows that connecting by request posts no message in
  // the chat.
  const std::size_t before = f.messages().size();
  std::optional<plugins::StatusOverride> shown;
  f.clock.on_wait([&] {
    if (!shown) shown = f.status();
  });
  auto reply = plugins::serve_request(*f.app, "plugins.connect", Json{{"plugin_id", "wiki"}});
  ASSERT_TRUE(reply.ok()) << reply.message();
  // The reply comes while the sign-in is still running, so the outcome has to be waited for
  // separately.
  EXPECT_EQ(*reply, (Json{{"message", "Getting a Wiki sign-in code."}}));
  ASSERT_TRUE(eventually([&] { return f.record().has_value() && !f.status(); }));
  EXPECT_EQ(shown, (plugins::StatusOverride{"connecting", "Enter the code at issuer.example"}));
  EXPECT_EQ(f.messages().size(), before);
}

TEST(SignInCards, TheFirstOAuthServerIsSignedIn) {
  SignIns f;
  // Three servers are declared: "alpha" and "main" use OAuth and "local" does not. An empty scopes
  // list still counts as an OAuth server.
  f.install("", R"("alpha":{"type":"http","url":"https://a.example/mcp","auth":{"type":"oauth","scopes":[]}},)"
                R"("local":{"type":"stdio","command":"true"},)");
  EXPECT_EQ(mcp::oauth_server(*f.app, "wiki"), "alpha");
  EXPECT_FALSE(mcp::oauth_server(*f.app, "nothing"));
}

TEST(SignInCards, Refusals) {
  SignIns f;
  f.install("", R"("local":{"type":"stdio","command":"true"},)");
  EXPECT_EQ(mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "nothing").message(),
            "nothing is not installed on this Runner");
  // The checks go from the plugin to the server to its kind of sign-in, each with a message of its
  // own. Nothing is started in any of these cases.
  EXPECT_EQ(mcp::connect_oauth_for_card(*f.app, "nothing", "main", std::nullopt).message(), "Unknown plugin");
  EXPECT_EQ(mcp::connect_oauth_for_card(*f.app, "wiki", "other", std::nullopt).message(), "Wiki has no server other");
  EXPECT_EQ(mcp::connect_oauth_for_card(*f.app, "wiki", "local", std::nullopt).message(),
            "local does not sign in with OAuth.");
  EXPECT_EQ(plugins::serve_request(*f.app, "plugins.connect", Json{{"plugin_id", "wiki"}, {"server", "local"}}).message(),
            "local does not sign in with OAuth.");

  // A card whose plugin went away keeps waiting.
  auto card = mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki");
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(plugins::uninstall(*f.app, "wiki").ok());
  // This is an error result, unlike the false given for a message that is no sign-in card, so the
  // caller can tell the user why nothing happened.
  EXPECT_EQ(mcp::answer_sign_in(*f.app, f.chat.id, card->id, Decision::Allow).message(), "Nothing to sign in to");
  EXPECT_EQ(f.card_body(*f.app->message(f.chat.id, card->id)).decision, "pending");
  // A plain permission question is no sign-in card.
  auto other = model::Message::create(f.chat.id, model::Author::bot(f.bot.id), model::Body{model::Body::Permission{
                                                                                    .plugin_id = "wiki",
                                                                                    .tool = "bash",
                                                                                    .decision = "pending"}});
  f.app->upsert_message(other, false);
  // The message is pending and names the same plugin, but its tool is "bash" where a sign-in card
  // has "connect", so the answer is left for others to handle.
  EXPECT_FALSE(*mcp::answer_sign_in(*f.app, f.chat.id, other.id, Decision::Allow));

  SignIns g;
  g.install("", R"("local":{"type":"stdio","command":"true"},)");
  // Removing "main" from the stored manifest leaves only the stdio server, so the plugin is
  // installed but has no OAuth server. A new fixture is used because the first one has uninstalled
  // the plugin.
  g.app->with_plugins([](plugins::Store& s) { s.installed[0].manifest.servers.erase("main"); });
  EXPECT_EQ(mcp::post_sign_in_card(*g.app, g.chat.id, g.bot.id, "wiki").message(), "Wiki has nothing to sign in to.");
}

TEST(SignInCards, ASignedInPluginGetsNoCard) {
  SignIns f;
  f.install_device(f.code_answer(), {granted()});
  // The record is stored directly, without running a sign-in, so no card or code is involved.
  ASSERT_TRUE(plugins::set_oauth(*f.app, "wiki", "main", mcp::device_record("cid", Json{{"access_token", "a"}}, 1)).ok());
  const auto state = f.app->with_plugins([](plugins::Store& s) { return s.status_of(*s.get("wiki")).state; });
  // The refusal is expected only for a "ready" plugin. Any other state fails the test and names
  // the state found, which says more than a mismatched message would.
  if (state == "ready") {
    EXPECT_EQ(mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki").message(), "Wiki is already signed in.");
  } else {
    ADD_FAILURE() << "status " << state;
  }
}

TEST(SignInCards, PermissionAnswerReachesTheCard) {
  SignIns f;
  f.install();
  auto card = mcp::post_sign_in_card(*f.app, f.chat.id, f.bot.id, "wiki");
  // The same denial as in PostAndDeny, but sent as the JSON request for permission questions, with
  // the decision as text. It must be passed on to the sign-in card and reported as answered.
  auto r = mcp::answer_request(*f.app, Json{{"message_id", card->id}, {"decision", "deny"}, {"chat_id", f.chat.id}});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (Json{{"answered", true}}));
  EXPECT_EQ(f.card_body(*f.app->message(f.chat.id, card->id)).decision, "denied");
}

}  // namespace
}  // namespace tavrin_test
