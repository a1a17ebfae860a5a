/*
 * Calls API methods through the dispatcher on an App loaded from a temporary directory and
 * compares the JSON that comes back. The fixture folds a result and a failure into one Json value,
 * so a single equality checks either. Two tests take the method names from the code under test, so
 * a method added there is checked without an edit here. Others pin single methods, and load the
 * App again from the same directory to see what was saved or to pick up a machine file. The last
 * test calls the parameter readers directly, without an App.
 */
#include "cli/api/dispatch.hpp"

#include <re2/re2.h>

#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"

namespace {

using tavrin::api::Outcome;
using tavrin_platform::Json;

// The App is loaded while the fixture is built, before SetUp runs. Members are destroyed in
// reverse order, so the fixture lets go of the App before its directory.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { env.unset("TAVRIN_RELAY_URL").unset("TAVRIN_DEFAULT_RELAY_URL").unset("TAVRIN_DEV"); }

  // The reply as the app would see it: the result, or {"error": message}.
  Json call(const std::string& method, Json params = nullptr) {
    Outcome outcome = tavrin_test::run_boxed(tavrin::api::dispatch(app, method, std::move(params)));
    if (!outcome.ok()) return Json{{"error", outcome.message()}};
    return *outcome;
  }
  void reload() {
    // The old App is released before a new one opens the same directory; this holds while no test
    // keeps its own pointer to it.
    app.reset();
    app = tavrin_test::load_app(dir.path());
  }
  tavrin_test::EnvGuard env;
  tavrin_test::TempDir dir;
  std::shared_ptr<tavrin::app::App> app = tavrin_test::load_app(dir.path());
};

// The error echoes the name as it was sent: "hello " keeps its space, and "chats" alone is refused
// although "chats.create" is a method.
TEST_F(DispatchTest, NamesAreMatchedExactly) {
  for (const std::string name : {"Hello", "hello ", "chats", "", "no.such.method"}) {
    EXPECT_EQ(call(name), (Json{{"error", "unknown method " + name}})) << name;
  }
}

// Near misses of every real name (another case, a space after, a letter
// short, a family alone) are no methods: each answers the unknown-method
// error without reaching a handler.
TEST_F(DispatchTest, NearMissesOfEveryNameAreUnknown) {
  const auto names = tavrin::api::method_names();
  const std::set<std::string_view> known(names.begin(), names.end());
  for (const std::string_view real : names) {
    std::string upper(real);
    // The sum turns 'h' into 'H' and is right only for a first letter from a to z.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    std::vector<std::string> misses = {upper, std::string(real) + " ", " " + std::string(real),
                                       std::string(real.substr(0, real.size() - 1))};
    // Cuts at the last dot, so "bots.memory.write" yields "bots.memory", which is itself a method
    // and is skipped below.
    if (const auto dot = real.rfind('.'); dot != std::string_view::npos) misses.emplace_back(real.substr(0, dot));
    for (const std::string& miss : misses) {
      if (known.count(miss)) continue;
      EXPECT_EQ(call(miss), (Json{{"error", "unknown method " + miss}})) << miss;
    }
  }
}

// The vocabulary and the table agree: each name once and well formed, each
// with a handler. A handler serves more than one name only when they are
// the whole of one family (it reads the method to tell the verbs apart), so
// a name wired to a neighbour's handler shows.
TEST_F(DispatchTest, EveryNameOfTheVocabularyHasItsHandler) {
  const auto names = tavrin::api::method_names();
  const auto& table = tavrin::api::method_table();
  // With an empty vocabulary the loop below would check nothing and still pass.
  ASSERT_FALSE(names.empty());
  std::set<std::string_view> seen;
  for (const std::string_view name : names) {
    EXPECT_TRUE(seen.insert(name).second) << "named twice: " << name;
    EXPECT_TRUE(RE2::FullMatch(re2::StringPiece(name.data(), name.size()), "[a-z_]+(\\.[a-z_]+)*")) << name;
    const auto it = table.find(name);
    // Stops the test here, because the next line would otherwise dereference the end iterator.
    ASSERT_NE(it, table.end()) << "no handler: " << name;
    EXPECT_NE(it->second, nullptr) << name;
  }
  // Drops the last part: "bots.memory.write" belongs to "bots.memory", but "bots.memory" belongs
  // to "bots". A name without a dot comes back whole, so both users of this check for a dot first.
  const auto family = [](std::string_view name) { return name.substr(0, name.rfind('.')); };
  std::map<tavrin::api::Handler, std::set<std::string_view>> served;
  std::map<std::string_view, std::set<std::string_view>> families;
  for (const auto& [name, handler] : table) {
    EXPECT_TRUE(seen.count(name)) << "not in the vocabulary: " << name;
    served[handler].insert(name);
    if (name.find('.') != std::string_view::npos) families[family(name)].insert(name);
  }
  for (const auto& [handler, its_names] : served) {
    if (its_names.size() < 2) continue;
    const std::string_view first = *its_names.begin();
    // Names from two families fail too, since the family of the first name cannot equal the mixed
    // set. A handler serving two of a family's three names fails for the same reason.
    const bool whole_family = first.find('.') != std::string_view::npos && families[family(first)] == its_names;
    EXPECT_TRUE(whole_family) << testing::PrintToString(its_names) << " share a handler";
  }
}

TEST_F(DispatchTest, HelloReportsTheDevice) {
  // Comparing the text also pins the key order and that unset values are null instead of absent.
  // The version is a literal, so it must change together with the reported one.
  EXPECT_EQ(call("hello").dump(),
            R"({"device_id":null,"has_identity":false,"is_identity_device":false,"relay_connected":false,)"
            R"("relay_error":null,"relay_update_required":false,"relay_url":null,"version":"0.1.7"})");
  tavrin_test::write_machine(dir.path());
  reload();
  // Sent with a trailing slash, which the reply to "hello" below no longer has.
  ASSERT_TRUE(call("config.set", Json{{"relay_url", "https://relay.example/"}}).is_object());
  const Json hello = call("hello", Json::array());
  EXPECT_EQ(hello["device_id"], *app->this_device_id());
  EXPECT_EQ(hello["has_identity"], true);
  EXPECT_EQ(hello["is_identity_device"], false);
  EXPECT_EQ(hello["relay_url"], "https://relay.example");
}

TEST_F(DispatchTest, BootstrapAnswersTheSnapshot) {
  EXPECT_EQ(call("bootstrap"), app->snapshot());
  const auto generation = app->sync_generation();
  EXPECT_TRUE(call("sync.wake").is_null());
  EXPECT_GT(app->sync_generation(), generation);
}

TEST_F(DispatchTest, ConfigSetChangesOnlyWhenTheKeyIsPresent) {
  EXPECT_EQ(call("config.set", Json{{"relay_url", "https://old.example"}}), (Json{{"relay_url", "https://old.example"}}));
  EXPECT_EQ(call("config.set", Json::object()), (Json{{"relay_url", "https://old.example"}}));
  EXPECT_EQ(call("config.set", Json{{"relay_url", "https://new.example"}}), (Json{{"relay_url", "https://new.example"}}));
  reload();  // the setting was saved
  EXPECT_EQ(call("config.set", Json::object()), (Json{{"relay_url", "https://new.example"}}));
  // A null or a number clears the setting, while an absent key leaves it. The URL is set again on
  // each pass, so the null cannot be left over from the pass before.
  for (const Json& cleared : {Json(nullptr), Json(5)}) {
    ASSERT_TRUE(call("config.set", Json{{"relay_url", "https://new.example"}}).is_object());
    EXPECT_EQ(call("config.set", Json{{"relay_url", cleared}}), (Json{{"relay_url", nullptr}})) << cleared.dump();
  }
  // The URL in force is answered, not the one sent.
  env.set("TAVRIN_RELAY_URL", "https://env.example");
  EXPECT_EQ(call("config.set", Json{{"relay_url", "https://new.example"}}), (Json{{"relay_url", "https://env.example"}}));
}

TEST_F(DispatchTest, UiWatchingSetsOrClearsTheChat) {
  EXPECT_TRUE(call("ui.watching", Json{{"chat_id", "chat-1"}}).is_null());
  EXPECT_TRUE(app->is_watching("chat-1"));
  for (const Json& params : {Json{{"chat_id", ""}}, Json::object(), Json{{"chat_id", 3}}, Json(nullptr)}) {
    // Watching is turned on again for each case, so the false below is the work of that one call.
    ASSERT_TRUE(call("ui.watching", Json{{"chat_id", "chat-1"}}).is_null());
    EXPECT_TRUE(call("ui.watching", params).is_null());
    EXPECT_FALSE(app->is_watching("chat-1")) << params.dump();
  }
}

TEST_F(DispatchTest, DeviceRenameReadsTheNameFirst) {
  for (const Json& params : {Json(nullptr), Json::array(), Json(5), Json{{"name", ""}}, Json{{"name", 1}}}) {
    EXPECT_EQ(call("device.rename", params), (Json{{"error", "missing name"}})) << params.dump();
  }
  // A good name gets past the name check and fails on the identity instead, which shows the order
  // of the two checks.
  EXPECT_EQ(call("device.rename", Json{{"name", "Desk"}}), (Json{{"error", "No identity on this Device"}}));
  tavrin_test::write_machine(dir.path());
  reload();
  EXPECT_EQ(call("device.rename", Json{{"name", "Desk"}}), (Json{{"name", "Desk"}}));
  EXPECT_EQ(app->machine_file()->name, "Desk");
}

TEST(ApiParams, RequiredAndOptionalStrings) {
  const Json params = {{"s", "x"}, {"e", ""}, {"n", 1}, {"z", nullptr}};
  EXPECT_EQ(*tavrin::api::string(params, "s"), "x");
  for (const char* key : {"e", "n", "z", "absent"}) {
    EXPECT_EQ(tavrin::api::string(params, key).message(), std::string("missing ") + key);
    EXPECT_EQ(tavrin::api::opt_string(params, key), std::nullopt);
  }
  // An array that contains "s" as an element has no key "s".
  EXPECT_EQ(tavrin::api::string(Json::array({"s"}), "s").message(), "missing s");
  EXPECT_EQ(tavrin::api::opt_string(params, "s"), "x");
  // A key that holds null counts as present, so a caller can tell null from absent, which
  // opt_string cannot.
  EXPECT_TRUE(tavrin::api::has_key(params, "z"));
  EXPECT_FALSE(tavrin::api::has_key(Json(3), "z"));
}

}  // namespace
