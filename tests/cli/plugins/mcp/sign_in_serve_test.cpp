// A real `tavrin serve`: the app's allow on a sign-in card runs the browser
// sign-in on this Runner (the page fetch plays the browser) and the card
// ends connected; "plugins.connect" starts one without a card.
#include <signal.h>

#include <gtest/gtest.h>

#include "cli/plugins/mcp/sign_in_flow.hpp"
#include "cli/plugin_store/operations.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace {

using tavrin_platform::Json;

TEST(SignInServe, AllowOnTheCardThenConnectWithoutOne) {
  tavrin_test::FakeOAuthIssuer issuer(tavrin_test::FakeOAuthIssuer::Paths::Grok);
  const std::string mcp_url = issuer.serve_mcp("never-issued");
  issuer.offer_registration();
  tavrin_test::TempHome home;
  tavrin_test::write_machine(home.path());
  std::string device_id, chat_id, card_id;
  {
    auto app = tavrin_test::load_app(home.path());
    device_id = *app->this_device_id();
    auto manifest = tavrin::plugins::Manifest::parse(tavrin_platform::parse_json(
        R"({"id":"wiki","name":"Wiki","version":"1","servers":{"main":{"type":"http","url":")" + mcp_url +
        R"(","auth":{"type":"oauth","scopes":[]}}}})"));
    ASSERT_TRUE(manifest.ok()) << manifest.message();
    ASSERT_TRUE(tavrin::plugins::install(*app, *manifest, "inline").ok());
    const auto bot = tavrin_test::new_bot(*app, "Ada");
    for (const auto& c : app->with_state([](tavrin::app::State& s) { return s.chats; }))
      if (c.bot_ids == std::vector<std::string>{bot.id}) chat_id = c.id;
    auto card = tavrin::plugins::mcp::post_sign_in_card(*app, chat_id, bot.id, "wiki");
    ASSERT_TRUE(card.ok()) << card.message();
    card_id = card->id;
  }

  tavrin_test::ProcessOptions options;
  options.env.push_back({"TAVRIN_OAUTH_NO_BROWSER", "1"});
  tavrin_test::TavrinProcess serve(tavrin_test::serve_args(home.path(), "0"), options);
  const auto port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  auto client = tavrin_test::WsClient::connect(port);
  std::vector<Json> seen;
  const Json answered = tavrin_test::request(
      *client, 1, "chats.permission", Json{{"chat_id", chat_id}, {"message_id", card_id}, {"decision", "allow"}}, seen);
  EXPECT_EQ(answered["result"], (Json{{"answered", true}})) << answered.dump();
  const Json connected = tavrin_test::wait_event(*client, seen, [&](const Json& e) {
    return e["event"] == "message.updated" && e["data"]["message"]["id"] == card_id &&
           e["data"]["message"]["body"]["decision"] == "connected";
  });
  EXPECT_EQ(connected["data"]["message"]["body"]["summary"], "Signed in to Wiki.");
  const Json secrets = tavrin_platform::parse_json(home.read("plugins/secrets.json"));
  EXPECT_EQ(secrets["wiki"]["oauth:main"]["client_id"], "dyn-1");

  // Counted before the connect: its sign-in may reach the issuer before the
  // answer reaches this client.
  const auto before_connect = issuer.server().request_count();
  const Json started =
      tavrin_test::request(*client, 2, "plugins.connect", Json{{"runner_id", device_id}, {"plugin_id", "wiki"}}, seen);
  EXPECT_EQ(started["result"], (Json{{"message", "Opened the Wiki sign-in page in the browser on this Runner."}}))
      << started.dump();
  // The second sign-in registers again and ends with a stored record.
  ASSERT_TRUE(issuer.server().wait_for_requests(before_connect + 1));
  serve.child->signal(SIGTERM);
  serve.wait();
}

}  // namespace
