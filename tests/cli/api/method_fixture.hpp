// A real App on a temporary home with an identity, driven through the
// dispatcher as the app would, with the events it emitted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/app/app.hpp"
#include "platform/record.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/env_guard.hpp"

namespace tavrin_test {

class MethodTest : public ::testing::Test {
 protected:
  using Json = tavrin_platform::Json;

  void SetUp() override {
    env.unset("TAVRIN_RELAY_URL").unset("TAVRIN_DEFAULT_RELAY_URL").unset("TAVRIN_DEV");
    write_machine(dir.path());
    app = load_app(dir.path());
    ASSERT_TRUE(app);
    app->push_machine_blob_if_changed();  // this Device joins the Device list
    rx.emplace(app->subscribe());
  }

  // The reply as the app sees it: the result, or {"error": message}.
  Json call(const std::string& method, Json params = nullptr) {
    auto outcome = run_boxed(tavrin::api::dispatch(app, method, std::move(params)));
    if (!outcome.ok()) return Json{{"error", outcome.message()}};
    return *outcome;
  }
  static Json error(const std::string& text) { return Json{{"error", text}}; }

  // The names of the events emitted since the last call of this.
  std::vector<std::string> events() { return names(drain(*rx)); }
  std::vector<tavrin::events::Event> event_values() { return drain(*rx); }

  std::string device_id() { return app->this_device_id().value_or(""); }

  // A bot made through "bots.create"; its id and direct chat's id.
  std::pair<std::string, std::string> make_bot(const std::string& name, const std::string& description = "") {
    Json params = {{"name", name}, {"runner_id", device_id()}};
    if (!description.empty()) params["description"] = description;
    const Json reply = call("bots.create", params);
    EXPECT_TRUE(reply.contains("bot")) << reply.dump();
    events();
    return {reply["bot"]["id"].get<std::string>(), reply["chat_id"].get<std::string>()};
  }

  std::string make_group(const std::vector<std::string>& bot_ids, const std::string& title = "") {
    Json params = {{"bot_ids", bot_ids}};
    if (!title.empty()) params["title"] = title;
    const Json reply = call("chats.create", params);
    EXPECT_TRUE(reply.contains("chat")) << reply.dump();
    events();
    return reply["chat"]["id"].get<std::string>();
  }

  model::Chat chat(const std::string& id) {
    auto c = app->chat(id);
    EXPECT_TRUE(c.has_value()) << id;
    return c.value_or(model::Chat{});
  }

  EnvGuard env;
  TempDir dir;
  std::shared_ptr<app::App> app;
  std::optional<app::EventReceiver> rx;
};

}  // namespace tavrin_test
