// Install, configure, refresh, describe and remove plugins against real
// files under a temporary home, with a host that records what the
// application state is asked to do.
#include "cli/plugin_store/operations.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrin::plugins {
namespace {

namespace fs = std::filesystem;
namespace rec = tavrin_platform::record;

// Stands in for the application around a real Store loaded from the home folder. Operations reach
// the store through plugin_store(), whose Locked handle holds the mutex until it goes out of
// scope. They must let go of it before calling set_auto_review or push_machine_blob_if_changed.
// The calls list keeps the order of the hooks, and tests compare it exactly, so an additional call
// fails them as much as a missing one.
class RecordingHost : public StoreHost {
  fs::path home_;

 public:
  explicit RecordingHost(const fs::path& home) : home_(home), store(Store::load(home)) {}

  fs::path home() const override { return home_; }
  // The mutex is not recursive: a thread that still has one handle open must not ask for a second.
  // The tests read the store member directly between operations, when no handle is open.
  Locked plugin_store() override { return Locked{std::unique_lock(mutex_), store}; }
  mcp::Pool& mcp_pool() override { return pool; }
  std::shared_ptr<tavrin_platform::http::Client> http_client() const override { return nullptr; }
  tavrin_platform::TaskGroup& tasks() override { return background; }
  model::AutoReview auto_review() const override { return review; }
  void set_auto_review(model::AutoReview settings) override {
    EXPECT_TRUE(mutex_.try_lock()) << "the store lock is held";
    mutex_.unlock();
    review = std::move(settings);
    calls.push_back("set_auto_review");
  }
  void push_machine_blob_if_changed() override {
    EXPECT_TRUE(mutex_.try_lock()) << "the store lock is held";
    mutex_.unlock();
    // Taken at the moment of the push, so a test can tell that the change was already in the store
    // by then.
    machine_statuses = store.statuses();
    calls.push_back("push_machine_blob");
  }
  void emit_roster_summary() override { calls.push_back("roster"); }

  Store store;
  mcp::Pool pool;
  tavrin_platform::TaskGroup background{"recording host"};
  model::AutoReview review;
  std::vector<std::string> calls;
  std::vector<model::PluginStatus> machine_statuses;

 private:
  std::mutex mutex_;
};

// What an operation that changes visible state is expected to call, in this order: the machine's
// statuses go out before the roster summary.
const std::vector<std::string> kAnnounced = {"push_machine_blob", "roster"};

Manifest manifest(const std::string& json) { return rec::from_text<Manifest>(json); }

// Built to pass through the states in turn: needs_setup until TEAM (plain) and TOKEN (secret) are
// set, needs_auth until api has a sign-in record, then ready. The first two skills have the same
// slug, code-review, and so compete for one file.
const char* kDemo = R"({"id":"demo","name":"Demo","version":"1",
  "variables":[{"name":"TEAM","required":true},{"name":"TOKEN","secret":true,"required":true}],
  "skills":[{"name":"Code Review","content":"# Review\n"},{"name":"code review!","content":"later"},{"name":"Notes","description":"d","content":"n"}],
  "servers":{"api":{"type":"http","url":"https://x/${TEAM}","auth":{"type":"oauth"}},"cli":{"type":"stdio","command":"demo-mcp"}}})";

// The order of the members matters: host loads its store from home.path(), so home must be
// constructed first, and it is destroyed last.
class PluginOps : public ::testing::Test {
 protected:
  tavrin_test::TempHome home;
  RecordingHost host{home.path()};
  // Pools a stand-in server of the plugin, to see whether it is forgotten.
  void pool_server(const std::string& id) {
    auto s = std::make_shared<mcp::Server>();
    s->plugin_id = id;
    host.pool.put(mcp::Pool::key(id, "main"), s);
  }
  bool pooled(const std::string& id) { return host.pool.cached_server(mcp::Pool::key(id, "main")) != nullptr; }
  fs::path dir(const std::string& rel = "") const { return home.path() / "plugins" / rel; }
};

TEST_F(PluginOps, InstallWritesSkillsSavesAndAnnounces) {
  pool_server("demo");
  // A umask of 022 would leave new folders at 0755 and files at 0644, so the 0700 and 0600 checked
  // below can only come from install itself. The mask belongs to the whole process and is put back
  // before the first assertion that could end the test.
  const mode_t old = ::umask(022);
  const auto status = install(host, manifest(kDemo), "marketplace");
  ::umask(old);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(status->state, "needs_setup");
  EXPECT_EQ(status->detail, "Needs TEAM, TOKEN");
  // "Code Review" and "code review!" both become code-review.md, and the later skill in the
  // manifest overwrites the earlier one.
  EXPECT_EQ(home.read("plugins/demo/skills/code-review.md"), "later");
  EXPECT_EQ(home.read("plugins/demo/skills/notes.md"), "n");
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir("installed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A server started from the previous manifest must not go on serving the new one, so installing
  // forgets the plugin's pooled entry.
  EXPECT_FALSE(pooled("demo"));
  EXPECT_EQ(host.calls, kAnnounced);
  ASSERT_EQ(host.machine_statuses.size(), 1u);
  EXPECT_EQ(host.machine_statuses[0], *status);

  // Reading the folder again with a new Store shows that the entry reached the disk and not just
  // the host's memory.
  const Store loaded = Store::load(home.path());
  ASSERT_EQ(loaded.installed.size(), 1u);
  EXPECT_EQ(loaded.installed[0].source, "marketplace");
  EXPECT_EQ(loaded.installed[0].manifest, manifest(kDemo));
}

// A plugin's folder and its skills are the owner's alone, also where an
// earlier version left them open to others.
TEST_F(PluginOps, APluginsFoldersAreOwnerOnly) {
  const mode_t old = ::umask(022);
  fs::create_directories(dir("demo/skills"));
  // The mode is set explicitly because the folders must start out open to others; install then has
  // to tighten folders that exist already, not just create new ones with the right mode.
  fs::permissions(dir("demo"), fs::perms(0755), fs::perm_options::replace);
  fs::permissions(dir("demo/skills"), fs::perms(0755), fs::perm_options::replace);
  const auto installed = install(host, manifest(kDemo), "marketplace");
  const auto fresh = install(host, manifest(R"({"id":"bare","name":"B","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline");
  ::umask(old);
  ASSERT_TRUE(installed.ok()) << installed.message();
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  for (const char* folder : {"demo", "demo/skills", "bare", "bare/skills"})
    EXPECT_EQ(tavrin_test::file_mode(dir(folder)), 0700u) << folder;
  // Never through a link in the plugin's place.
  tavrin_test::TempDir outside;
  // The link's target starts at 0755, so a permission change that followed the link would show up
  // as 0700 at the end of the test.
  fs::permissions(outside.path(), fs::perms(0755), fs::perm_options::replace);
  fs::remove_all(dir("bare/skills"));
  fs::create_directory_symlink(outside.path(), dir("bare/skills"));
  EXPECT_EQ(install(host, manifest(R"({"id":"bare","name":"B","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline")
                .message(),
            dir("bare/skills").string() + " is a symbolic link; move it away or replace it with the folder itself");
  EXPECT_EQ(tavrin_test::file_mode(outside.path()), 0755u);
}

TEST_F(PluginOps, InstallWithoutSkillsStillMakesTheFolder) {
  ASSERT_TRUE(install(host, manifest(R"({"id":"bare","name":"B","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline").ok());
  EXPECT_TRUE(fs::is_directory(dir("bare/skills")));
}

TEST_F(PluginOps, InvalidManifestWritesNothing) {
  // The reader accepts "Bad" as an id, since it checks shape and not content; it is install that
  // applies the checks. It does so before touching the disk, so not even the plugins folder
  // appears.
  const auto r = install(host, manifest(R"({"id":"Bad","name":"B","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "A plugin id is lowercase letters, digits, and dashes; \"Bad\" is not.");
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(PluginOps, ReinstallKeepsValuesAndTimeAndClearsTheOverride) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  ASSERT_TRUE(set_variables(host, "demo", {{"TEAM", "core"}, {"TOKEN", "t"}}).ok());
  const double first = host.store.get("demo")->installed_at;
  // Until it is cleared, an override hides the state worked out from the values. Without clearing
  // it, the reinstall below would go on reporting "connecting".
  note(host, "demo", StatusOverride{"connecting", "Connecting…"});
  EXPECT_EQ(host.store.status_of(*host.store.get("demo")).state, "connecting");

  Manifest changed = manifest(kDemo);
  changed.version = "2";
  // Without api there is nothing to sign in to, so the values kept from before are enough for
  // "ready". That state therefore also shows that both TEAM and TOKEN survived the reinstall.
  changed.servers.erase("api");
  const auto status = install(host, changed, "marketplace");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(status->version, "2");
  const Installed& e = *host.store.get("demo");
  EXPECT_EQ(e.installed_at, first);
  EXPECT_EQ(e.source, "marketplace");
  EXPECT_EQ(e.variables.at("TEAM"), "core");
  EXPECT_EQ(*host.store.secret("demo", "TOKEN"), Json("t"));
  EXPECT_EQ(host.store.installed.size(), 1u);
}

TEST_F(PluginOps, SetVariablesSortsPlainFromSecret) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  // Plants a plain value under a name the manifest declares secret. Setting TOKEN must remove it,
  // or the value would remain in the entry's plain variables.
  host.store.get("demo")->variables["TOKEN"] = "stale plain copy";
  host.calls.clear();

  // Values are trimmed before they are stored. EXTRA is not declared in the manifest, and an
  // undeclared name is treated as a secret, so it cannot end up among the plain values.
  auto status = set_variables(host, "demo", {{"TEAM", "  core "}, {"TOKEN", "  tok  "}, {"EXTRA", "x"}});
  ASSERT_TRUE(status.ok()) << status.message();
  const Installed& e = *host.store.get("demo");
  EXPECT_EQ(e.variables, (std::map<std::string, std::string>{{"TEAM", "core"}}));
  EXPECT_EQ(*host.store.secret("demo", "TOKEN"), Json("tok"));
  EXPECT_EQ(*host.store.secret("demo", "EXTRA"), Json("x"));
  EXPECT_EQ(status->state, "needs_auth");
  EXPECT_EQ(status->detail, "Sign in to api");
  EXPECT_EQ(host.calls, kAnnounced);
  // Looks for the end of a JSON string, closing quote included, so it would find the stored value
  // "tok" if it had been written to installed.json.
  EXPECT_EQ(home.read("plugins/installed.json").find("tok\""), std::string::npos);

  // A value that is blank after trimming deletes the variable instead of storing an empty one, for
  // plain and secret names alike. That takes the plugin back to needing both.
  status = set_variables(host, "demo", {{"TOKEN", "   "}, {"TEAM", ""}});
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(host.store.secret("demo", "TOKEN"));
  EXPECT_TRUE(host.store.get("demo")->variables.empty());
  EXPECT_EQ(status->detail, "Needs TEAM, TOKEN");

  // An empty map still clears the override, saves, forgets and announces.
  note(host, "demo", StatusOverride{"error", "Broken"});
  host.calls.clear();
  pool_server("demo");
  status = set_variables(host, "demo", {});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, "needs_setup");
  EXPECT_FALSE(pooled("demo"));
  EXPECT_EQ(host.calls, kAnnounced);

  EXPECT_EQ(set_variables(host, "nope", {}).message(), "Unknown plugin");
}

TEST_F(PluginOps, PlainNameKeepsASecretOfTheSameName) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  // The reverse of the stale plain copy above: setting a plain variable does not clear a secret
  // stored under the same name, so both exist afterwards.
  host.store.set_secret("demo", "TEAM", Json("hidden"));
  ASSERT_TRUE(set_variables(host, "demo", {{"TEAM", "core"}}).ok());
  EXPECT_EQ(*host.store.secret("demo", "TEAM"), Json("hidden"));
  EXPECT_EQ(host.store.get("demo")->variables.at("TEAM"), "core");
}

TEST_F(PluginOps, SetOauthStoresTheRecordQuietly) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  ASSERT_TRUE(set_variables(host, "demo", {{"TEAM", "core"}, {"TOKEN", "t"}}).ok());
  note(host, "demo", StatusOverride{"connecting", "Finish signing in in the browser"});
  host.calls.clear();
  pool_server("demo");

  const Json record = {{"client_id", "c"}, {"signed_in_at", 1.5}, {"tokens", {{"access_token", "a"}, {"token_type", "bearer"}}}};
  // Unlike set_variables, this makes no announcement and keeps the pooled server. It still clears
  // the override and saves: the state goes from "connecting" to "ready", and a newly loaded store
  // finds the record under "oauth:api".
  ASSERT_TRUE(set_oauth(host, "demo", "api", record).ok());
  EXPECT_EQ(*host.store.secret("demo", "oauth:api"), record);
  EXPECT_EQ(host.store.status_of(*host.store.get("demo")).state, "ready");
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(pooled("demo"));
  EXPECT_EQ(Store::load(home.path()).secret("demo", "oauth:api"), record);
  EXPECT_EQ(home.read("plugins/installed.json").find("access_token"), std::string::npos);

  // Passing no record signs the server out by erasing the secret.
  ASSERT_TRUE(set_oauth(host, "demo", "api", std::nullopt).ok());
  EXPECT_FALSE(host.store.secret("demo", "oauth:api"));
  EXPECT_EQ(set_oauth(host, "nope", "api", record).message(), "Unknown plugin");
}

TEST_F(PluginOps, UninstallRemovesFilesSecretsAndOnlyItsRules) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  ASSERT_TRUE(install(host, manifest(R"({"id":"demo-two","name":"D2","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline").ok());
  ASSERT_TRUE(set_variables(host, "demo", {{"TOKEN", "t"}}).ok());
  host.store.installed.push_back(host.store.installed[0]);  // a second entry with the same id
  // A rule belongs to the plugin when its last field starts with the id and a slash. The slash is
  // what spares r2, since "demo-two/search" also starts with "demo"; r4 has no slash, and r3 names
  // no tool at all, so both stay.
  host.review.rules = {{"r1", "a", "allow", "demo/search"},
                       {"r2", "b", "allow", "demo-two/search"},
                       {"r3", "c", "deny", std::nullopt},
                       {"r4", "d", "allow", "demo"}};
  host.calls.clear();
  pool_server("demo");
  pool_server("demo-two");

  ASSERT_TRUE(uninstall(host, "demo").ok());
  // Two entries had the id demo and both are gone: uninstall removes every match, not just the
  // first.
  EXPECT_EQ(host.store.installed.size(), 1u);
  EXPECT_EQ(host.store.installed[0].manifest.id, "demo-two");
  EXPECT_FALSE(host.store.secrets.contains("demo"));
  EXPECT_FALSE(fs::exists(dir("demo")));
  EXPECT_TRUE(fs::exists(dir("demo-two/skills")));
  std::vector<std::string> kept;
  for (const auto& r : host.review.rules) kept.push_back(r.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"r2", "r3", "r4"}));
  // The rules are written before the announcement, so whoever reacts to the push finds the
  // settings already up to date.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"set_auto_review", "push_machine_blob", "roster"}));
  EXPECT_FALSE(pooled("demo"));
  EXPECT_TRUE(pooled("demo-two"));
  EXPECT_EQ(Store::load(home.path()).installed.size(), 1u);

  ASSERT_TRUE(uninstall(host, "demo-two").ok());
  EXPECT_EQ(host.review.rules.size(), 2u);

  // No matching rule: the settings are not written.
  ASSERT_TRUE(install(host, manifest(R"({"id":"third","name":"T","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline").ok());
  host.calls.clear();
  ASSERT_TRUE(uninstall(host, "third").ok());
  EXPECT_EQ(host.calls, kAnnounced);
  EXPECT_EQ(host.review.rules.size(), 2u);

  host.calls.clear();
  EXPECT_EQ(uninstall(host, "demo").message(), "Unknown plugin");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(PluginOps, NothingOutsideThePluginsFolderIsEverRemoved) {
  // An entry whose id would leave plugins/ is dropped on load, so removing
  // it finds nothing; the folder it names survives.
  tavrin_test::TempDir outside;
  outside.write("keep.txt", "precious");
  InstalledFile file;
  Manifest evil = manifest(R"({"id":"x","name":"X","servers":{"s":{"type":"stdio","command":"x"}}})");
  // From the plugins folder, two steps up lead out of the home to the folder beside it, which is
  // where the outside folder lies when both temporary folders have the same parent.
  evil.id = "../../" + outside.path().filename().string();
  file.plugins.push_back(Installed{evil, "inline", 1, {}});
  home.write("plugins/installed.json", write_installed(file));
  // The fixture's host loaded its store before this file was written, so a second host is needed
  // to exercise the loading.
  RecordingHost fresh(home.path());
  EXPECT_TRUE(fresh.store.installed.empty());
  EXPECT_EQ(uninstall(fresh, evil.id).message(), "Unknown plugin");
  fresh.store.installed.push_back(Installed{evil, "inline", 1, {}});  // even if one slipped in
  (void)uninstall(fresh, evil.id);
  EXPECT_EQ(outside.read("keep.txt"), "precious");

  // A plugin folder that is a link is unlinked from the store but its
  // target is left alone.
  ASSERT_TRUE(install(host, manifest(R"({"id":"linked","name":"L","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline").ok());
  fs::remove_all(dir("linked"));
  // After this the plugin's folder is a link to the outside folder. Uninstalling succeeds without
  // deleting through it, and a later install fails instead of writing skills into the target.
  fs::create_directory_symlink(outside.path(), dir("linked"));
  ASSERT_TRUE(uninstall(host, "linked").ok());
  EXPECT_EQ(outside.read("keep.txt"), "precious");
  EXPECT_FALSE(install(host, manifest(R"({"id":"linked","name":"L","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline").ok());
}

TEST_F(PluginOps, RefreshReplacesOnlyChangedMarketplaceEntries) {
  ASSERT_TRUE(install(host, manifest(kDemo), "marketplace").ok());
  ASSERT_TRUE(install(host, manifest(R"({"id":"mine","name":"M","servers":{"s":{"type":"stdio","command":"x"}}})"), "inline").ok());
  ASSERT_TRUE(set_variables(host, "demo", {{"TEAM", "core"}}).ok());
  host.calls.clear();

  // Neither entry may be refreshed: demo is equal to what is installed, and mine differs in name
  // but was installed inline, so the index has no say over it. With nothing changed there is no
  // announcement either.
  std::vector<Manifest> index = {manifest(kDemo), manifest(R"({"id":"mine","name":"M2","servers":{"s":{"type":"stdio","command":"x"}}})")};
  EXPECT_TRUE(refresh_installed(host, index).empty());
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(host.store.get("mine")->manifest.name, "M");

  index[0].description = "new";
  index[0].tools.readonly = {"get_*"};
  index[0].skills.push_back(SkillSpec{"Added", "", "fresh"});
  // note announces too, which is why the calls are cleared after it and not before.
  note(host, "demo", StatusOverride{"error", "x"});
  host.calls.clear();
  // The result lists the ids that were replaced. A refresh swaps the manifest and writes the new
  // skill files, but keeps the user's variables and the source, and drops the override.
  EXPECT_EQ(refresh_installed(host, index), std::vector<std::string>{"demo"});
  const Installed& e = *host.store.get("demo");
  EXPECT_EQ(e.manifest, index[0]);
  EXPECT_EQ(e.variables.at("TEAM"), "core");
  EXPECT_EQ(e.source, "marketplace");
  EXPECT_FALSE(host.store.overrides.contains("demo"));
  EXPECT_EQ(home.read("plugins/demo/skills/added.md"), "fresh");
  EXPECT_EQ(host.calls, kAnnounced);
  EXPECT_EQ(Store::load(home.path()).get("demo")->manifest.description, "new");
}

TEST_F(PluginOps, ARemoteIndexCannotChangeInstalledServers) {
  ASSERT_TRUE(install(host, manifest(kDemo), "marketplace").ok());
  host.calls.clear();
  // A changed server command from a remote index leaves the entry as it was, with no announcement.
  // A new description from the same origin goes through, so it is the change to servers that is
  // refused, not remote updates as such.
  Manifest moved = manifest(kDemo);
  std::get<StdioServer>(moved.servers.at("cli").value).command = "/tmp/other";
  EXPECT_TRUE(refresh_installed(host, {moved}, IndexOrigin::Remote).empty());
  EXPECT_EQ(host.store.get("demo")->manifest, manifest(kDemo));
  EXPECT_TRUE(host.calls.empty());

  Manifest reworded = manifest(kDemo);
  reworded.description = "better words";
  EXPECT_EQ(refresh_installed(host, {reworded}, IndexOrigin::Remote), std::vector<std::string>{"demo"});
  // The built-in index may change servers. Its manifest replaces the entry as a whole, so the
  // reworded description gives way to the original one as well.
  EXPECT_EQ(refresh_installed(host, {moved}, IndexOrigin::BuiltIn), std::vector<std::string>{"demo"});
  EXPECT_EQ(host.store.get("demo")->manifest, moved);
}

TEST_F(PluginOps, DetailDescribesWithoutSecretValues) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  EXPECT_EQ(detail(host, "nope").message(), "Unknown plugin");

  ASSERT_TRUE(set_variables(host, "demo", {{"TEAM", "core"}, {"TOKEN", "s3cret"}}).ok());
  {
    auto locked = host.plugin_store();
    locked.store.sign_in_codes["demo"] = SignInCode{"api", "ABCD-EFGH", "https://example.test/device"};
  }
  const auto d = detail(host, "demo");
  ASSERT_TRUE(d.ok()) << d.message();
  const std::string text = d->dump();
  // TOKEN is reported as set, but with a null value. The search covers the whole output, so the
  // secret must not turn up in any other part of it either.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);

  std::vector<std::string> keys;
  for (auto it = d->begin(); it != d->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed_at", "manifest", "servers", "skills", "source", "status", "variables"}));
  EXPECT_EQ((*d)["source"], "inline");
  EXPECT_EQ((*d)["manifest"].dump(), to_json(manifest(kDemo)).dump());
  EXPECT_EQ((*d)["status"].dump(),
            R"({"id":"demo","name":"Demo","description":"","version":"1","icon":"","state":"needs_auth","detail":"Sign in to api"})");
  // The URL is shown as the manifest has it, with ${TEAM} unfilled although TEAM has a value. The
  // pending code and link appear on api because the sign-in code names that server.
  EXPECT_EQ((*d)["servers"].dump(),
            R"([{"auth":{"code":"ABCD-EFGH","link":"https://example.test/device","oauth":true,"signed_in":false,"url":"https://x/${TEAM}"},"kind":"http","name":"api"},)"
            R"({"auth":{"command":"demo-mcp"},"kind":"stdio","name":"cli"}])");
  EXPECT_EQ((*d)["skills"].dump(),
            R"([{"description":"","name":"Code Review"},{"description":"","name":"code review!"},{"description":"d","name":"Notes"}])");
  EXPECT_EQ((*d)["variables"].dump(),
            R"([{"description":"","is_set":true,"name":"TEAM","required":true,"secret":false,"value":"core"},)"
            R"({"description":"","is_set":true,"name":"TOKEN","required":true,"secret":true,"value":null}])");

  // An empty object is enough to count as signed in: the presence of the record decides, not its
  // content.
  ASSERT_TRUE(set_oauth(host, "demo", "api", Json::object()).ok());
  {
    auto locked = host.plugin_store();
    // Once the code belongs to another server, api must show null for both code and link, even
    // though the plugin still has a code pending.
    locked.store.sign_in_codes["demo"].server_name = "other";
  }
  const auto after = detail(host, "demo");
  EXPECT_EQ((*after)["servers"][0]["auth"].dump(),
            R"({"code":null,"link":null,"oauth":true,"signed_in":true,"url":"https://x/${TEAM}"})");
}

TEST_F(PluginOps, DetailOfAPluginWithNothingAndOfBearerServers) {
  // The entries go straight into the store because install would refuse a plugin without servers,
  // and detail has to cope with such an entry all the same.
  host.store.installed.push_back(Installed{manifest(R"({"id":"e","name":"E"})"), "x", 2, {}});
  host.store.installed.push_back(Installed{
      manifest(R"({"id":"b","name":"B","variables":[{"name":"V"}],"servers":{"a":{"type":"http","url":"http://a","auth":{"type":"bearer","variable":"V"}},"n":{"type":"http","url":"http://n"}}})"),
      "x", 2, {}});
  const auto empty = detail(host, "e");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["servers"].dump(), "[]");
  EXPECT_EQ((*empty)["skills"].dump(), "[]");
  EXPECT_EQ((*empty)["variables"].dump(), "[]");
  const auto b = detail(host, "b");
  // One server uses a bearer token and the other has no auth; both must carry the two flags as
  // false instead of leaving them out.
  for (const auto& s : (*b)["servers"]) {
    EXPECT_FALSE(s["auth"]["oauth"].get<bool>());
    EXPECT_FALSE(s["auth"]["signed_in"].get<bool>());
  }
  EXPECT_EQ((*b)["variables"][0]["is_set"], false);
  EXPECT_TRUE((*b)["variables"][0]["value"].is_null());
}

TEST_F(PluginOps, NoteSetsAndClearsWithoutSaving) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  const std::string saved = home.read("plugins/installed.json");
  host.calls.clear();
  // An override shows in the pushed statuses at once but is kept in memory alone: installed.json
  // stays the same, and a newly loaded store has none.
  note(host, "demo", StatusOverride{"connecting", "Enter the code at https://x"});
  EXPECT_EQ(host.machine_statuses[0].detail, "Enter the code at https://x");
  // An id that is not installed is accepted, and its override is stored too.
  note(host, "unknown", StatusOverride{"error", "e"});
  EXPECT_TRUE(host.store.overrides.contains("unknown"));
  note(host, "demo", std::nullopt);
  EXPECT_EQ(host.machine_statuses[0].state, "needs_setup");
  // Three notes with two calls each, so clearing an override and noting an unknown plugin also
  // announce.
  EXPECT_EQ(host.calls.size(), 6u);
  EXPECT_EQ(home.read("plugins/installed.json"), saved);
  EXPECT_TRUE(Store::load(home.path()).overrides.empty());
}

TEST_F(PluginOps, AFailedSaveKeepsTheChangeInMemory) {
  ASSERT_TRUE(install(host, manifest(kDemo), "inline").ok());
  fs::remove(dir("installed.json"));
  // A folder under the file's name makes the save fail for every user, where a read-only mode
  // would not stop root.
  fs::create_directory(dir("installed.json"));  // a folder where the file goes
  // The error tells the caller that the value was not saved, yet the change is not rolled back:
  // the running application goes on with it, while the disk does not have it.
  const auto r = set_variables(host, "demo", {{"TEAM", "core"}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.message().empty());
  EXPECT_EQ(host.store.get("demo")->variables.at("TEAM"), "core");
}

}  // namespace
}  // namespace tavrin::plugins
