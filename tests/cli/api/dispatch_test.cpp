#include "cli/api/dispatch.hpp"

#include <set>

#include <gtest/gtest.h>

#include "cli/api/params.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"

namespace {

using tavrin::api::Outcome;
using tavrin_platform::Json;

// The application operations, recorded.
class FakeApp final : public tavrin::api::AppApi {
 public:
  bool identity = false;
  std::optional<std::string> device_id;
  std::optional<std::string> env_relay;  // outranks the setting, like TAVRIN_RELAY_URL
  std::optional<std::string> setting;
  std::optional<std::string> watched = "chat-0";
  std::optional<std::string> save_error;
  std::vector<std::string> calls;

  bool has_identity() const override { return identity; }
  bool is_identity_device() const override { return identity; }
  std::optional<std::string> this_device_id() const override { return device_id; }
  std::optional<std::string> relay_url() const override { return env_relay ? env_relay : setting; }
  bool relay_connected() const override { return false; }
  bool relay_update_required() const override { return false; }
  Json relay_error() const override { return nullptr; }
  void prime_names() override { calls.push_back("prime_names"); }
  Json snapshot() override {
    calls.push_back("snapshot");
    return Json{{"bots", Json::array()}};
  }
  void wake_sync() override { calls.push_back("wake_sync"); }
  tavrin_platform::Result<void> set_relay_url(std::optional<std::string> url) override {
    calls.push_back("set_relay_url " + url.value_or("(none)"));
    setting = url;
    if (save_error) return tavrin_platform::make_error(*save_error);
    return {};
  }
  void set_watched_chat(std::optional<std::string> chat_id) override { watched = chat_id; }
  tavrin_platform::Result<void> rename_device(const std::string& name) override {
    calls.push_back("rename_device " + name);
    if (!identity) return tavrin_platform::make_error("No identity on this Device");
    return {};
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // The reply as the app would see it: the result, or {"error": message}.
  Json call(const std::string& method, Json params = nullptr) {
    Outcome outcome = tavrin_test::run_boxed(tavrin::api::dispatch(app, method, std::move(params)));
    if (!outcome.ok()) return Json{{"error", outcome.message()}};
    return *outcome;
  }
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

TEST_F(DispatchTest, NamesAreMatchedExactly) {
  for (const std::string name : {"Hello", "hello ", "chats", "", "chats.send", "identity.create"}) {
    EXPECT_EQ(call(name), (Json{{"error", "unknown method " + name}})) << name;
  }
}

TEST_F(DispatchTest, EveryHandledMethodIsInTheVocabulary) {
  const std::set<std::string_view> names(tavrin::api::method_names().begin(), tavrin::api::method_names().end());
  EXPECT_EQ(names.size(), 62u);
  for (const auto& [name, handler] : tavrin::api::method_table()) EXPECT_TRUE(names.count(name)) << name;
}

TEST_F(DispatchTest, HelloReportsTheDevice) {
  EXPECT_EQ(call("hello").dump(),
            R"({"device_id":null,"has_identity":false,"is_identity_device":false,"relay_connected":false,)"
            R"("relay_error":null,"relay_update_required":false,"relay_url":null,"version":"0.1.7"})");
  app->identity = true;
  app->device_id = "dev-1";
  app->setting = "https://relay.example";
  const Json hello = call("hello", Json::array());
  EXPECT_EQ(hello["device_id"], "dev-1");
  EXPECT_EQ(hello["relay_url"], "https://relay.example");
  EXPECT_TRUE(app->calls.empty());
}

TEST_F(DispatchTest, BootstrapRefreshesNamesThenSnapshots) {
  EXPECT_EQ(call("bootstrap"), (Json{{"bots", Json::array()}}));
  EXPECT_EQ(app->calls, (std::vector<std::string>{"prime_names", "snapshot"}));
  EXPECT_TRUE(call("sync.wake").is_null());
  EXPECT_EQ(app->calls.back(), "wake_sync");
}

TEST_F(DispatchTest, ConfigSetChangesOnlyWhenTheKeyIsPresent) {
  app->setting = "https://old.example";
  EXPECT_EQ(call("config.set", Json::object()), (Json{{"relay_url", "https://old.example"}}));
  EXPECT_TRUE(app->calls.empty());
  EXPECT_EQ(call("config.set", Json{{"relay_url", "https://new.example"}}), (Json{{"relay_url", "https://new.example"}}));
  EXPECT_EQ(call("config.set", Json{{"relay_url", nullptr}}), (Json{{"relay_url", nullptr}}));
  EXPECT_EQ(call("config.set", Json{{"relay_url", 5}}), (Json{{"relay_url", nullptr}}));
  EXPECT_EQ(app->calls, (std::vector<std::string>{"set_relay_url https://new.example", "set_relay_url (none)",
                                                  "set_relay_url (none)"}));
  // The URL in force is answered, not the one sent.
  app->env_relay = "https://env.example";
  EXPECT_EQ(call("config.set", Json{{"relay_url", "https://new.example"}}), (Json{{"relay_url", "https://env.example"}}));
  app->save_error = "Permission denied";
  EXPECT_EQ(call("config.set", Json{{"relay_url", "x"}}), (Json{{"error", "Permission denied"}}));
}

TEST_F(DispatchTest, UiWatchingSetsOrClearsTheChat) {
  EXPECT_TRUE(call("ui.watching", Json{{"chat_id", "chat-1"}}).is_null());
  EXPECT_EQ(app->watched, "chat-1");
  for (const Json& params : {Json{{"chat_id", ""}}, Json::object(), Json{{"chat_id", 3}}, Json(nullptr)}) {
    app->watched = "chat-1";
    EXPECT_TRUE(call("ui.watching", params).is_null());
    EXPECT_EQ(app->watched, std::nullopt) << params.dump();
  }
}

TEST_F(DispatchTest, DeviceRenameReadsTheNameFirst) {
  for (const Json& params : {Json(nullptr), Json::array(), Json(5), Json{{"name", ""}}, Json{{"name", 1}}}) {
    EXPECT_EQ(call("device.rename", params), (Json{{"error", "missing name"}})) << params.dump();
  }
  EXPECT_TRUE(app->calls.empty());
  EXPECT_EQ(call("device.rename", Json{{"name", "Desk"}}), (Json{{"error", "No identity on this Device"}}));
  app->identity = true;
  EXPECT_EQ(call("device.rename", Json{{"name", "Desk"}}), (Json{{"name", "Desk"}}));
}

TEST(ApiParams, RequiredAndOptionalStrings) {
  const Json params = {{"s", "x"}, {"e", ""}, {"n", 1}, {"z", nullptr}};
  EXPECT_EQ(*tavrin::api::string(params, "s"), "x");
  for (const char* key : {"e", "n", "z", "absent"}) {
    EXPECT_EQ(tavrin::api::string(params, key).message(), std::string("missing ") + key);
    EXPECT_EQ(tavrin::api::opt_string(params, key), std::nullopt);
  }
  EXPECT_EQ(tavrin::api::string(Json::array({"s"}), "s").message(), "missing s");
  EXPECT_EQ(tavrin::api::opt_string(params, "s"), "x");
  EXPECT_TRUE(tavrin::api::has_key(params, "z"));
  EXPECT_FALSE(tavrin::api::has_key(Json(3), "z"));
}

}  // namespace
