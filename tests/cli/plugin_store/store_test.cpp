// installed.json reading and writing, the store's files under a temporary
// home (content and modes), values, sign-in need and status.
#include "cli/plugin_store/store.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrin::plugins {
namespace {

namespace fs = std::filesystem;
namespace rec = tavrin_platform::record;

// Sets the umask for one test and restores it.
class UmaskGuard {
 public:
  // `umask` installs the new mask and returns the old one in the same call. The mask belongs to
  // the whole process, so leaving it changed would affect the tests that run later.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses `lstat`, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Manifest manifest_from(const std::string& json) { return rec::from_text<Manifest>(json); }

// Returns the message of a failed read, or an empty string when the text reads.
std::string reading_error(const std::string& text) {
  const auto r = read_installed(text);
  return r.ok() ? std::string() : r.message();
}

// A smallest valid manifest as a string literal. Being a macro, it joins the raw strings on either
// side of it at compile time.
#define M R"({"id":"a","name":"A"})"
// An object or an array may stand for a struct. As an array the fields go by position, so `[[]]`
// is a file with an empty plugin list, and `[M,"s",1]` is an entry with manifest, source and
// install time, the variables being optional. Unknown fields are skipped whatever they hold, while
// a known field given twice is an error. One bad entry fails the whole file.
TEST(InstalledReading, FollowsTheDocumentRules) {
  struct Case {
    std::string text;
    std::string error;  // prefix of the message; "" when it reads
    std::size_t count = 0;
  };
  const Case cases[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"plugins":[]})", ""},
      {R"([[]])", ""},
      {R"([[], 1])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct InstalledFile"},
      {R"({"plugins":[],"version":{"x":[1]}})", ""},
      {R"({"plugins":[],"plugins":[]})", "duplicate field `plugins`"},
      {R"({"plugins":{}})", "invalid type: map, expected a sequence"},
      {R"({"plugins":[{"manifest":)" M R"(,"source":"inline","installed_at":5}]})", "", 1},
      {R"({"plugins":[{"manifest":)" M R"(,"installed_at":5}]})", "missing field `source`"},
      {R"({"plugins":[{"manifest":)" M R"(,"source":"s"}]})", "missing field `installed_at`"},
      {R"({"plugins":[{"source":"s"}]})", "missing field `manifest`"},
      {R"({"plugins":[{"manifest":)" M R"(,"source":"s","installed_at":"5"}]})", "invalid type: string \"5\""},
      {R"({"plugins":[{"manifest":)" M R"(,"source":"s","source":"t","installed_at":1}]})", "duplicate field `source`"},
      {R"({"plugins":[{"manifest":)" M R"(,"source":"s","installed_at":1,"variables":{"X":null}}]})",
       "invalid type: null, expected a string"},
      {R"({"plugins":[{"manifest":)" M R"(,"source":"s","installed_at":1,"extra":[{}]}]})", "", 1},
      {R"({"plugins":[[)" M R"(,"s",1]]})", "", 1},
      {R"({"plugins":[[)" M R"(,"s"]]})", "invalid length 2, expected struct Installed with 4 elements"},
      {R"({"plugins":[[)" M R"(,"s",1,{},5]]})", "trailing characters"},
      {R"({"plugins":[5]})", "invalid type: integer `5`, expected struct Installed"},
      {R"({"plugins":[{"manifest":)" M R"(,"source":"s","installed_at":1},{"manifest":{"id":"b"},"source":"s","installed_at":1}]})",
       "missing field `name`"},
      {R"({"plugins":[{"manifest":{"id":"","name":""},"source":"s","installed_at":1}]})", "", 1},
      {"{} \n\t\r ", ""},
      {"{} x", "trailing characters"},
      {"{", "EOF while parsing an object"},
  };
  // Errors are compared by prefix because the message goes on with the position in the text, which
  // is checked separately by looking for " at line ".
  for (const auto& c : cases) {
    const auto r = read_installed(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(r->plugins.size(), c.count) << c.text;
    } else {
      EXPECT_EQ(reading_error(c.text).substr(0, c.error.size()), c.error) << c.text;
      EXPECT_NE(reading_error(c.text).find(" at line "), std::string::npos) << c.text;
    }
  }
}

// Variables are a map, not a struct, so a repeated name is no error and the last value wins,
// unlike the repeated `source` above. An install time written as the integer 17 reads as 17.0.
TEST(InstalledReading, NumbersAndRepeatedVariables) {
  const auto r = read_installed(R"({"plugins":[{"manifest":)" M R"(,"source":"s","installed_at":17,"variables":{"X":"1","X":"2"}}]})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->plugins[0].installed_at, 17.0);
  EXPECT_EQ(r->plugins[0].variables.at("X"), "2");
}
#undef M

// Fixes the exact bytes: two-space indent, no final newline, "é" unescaped, and the half second
// kept in the time. Fields the input left out are still written, as the empty description and
// headers show, and `${TEAM}` stays a placeholder with its value stored beside it. Reading the
// text back must give an equal file.
TEST(InstalledWriting, GoldenTextAndRoundTrip) {
  EXPECT_EQ(write_installed({}), "{\n  \"plugins\": []\n}");
  InstalledFile file;
  file.plugins.push_back(Installed{
      manifest_from(R"({"id":"demo","name":"Démo","version":"1.0","icon":"star","servers":{"api":{"type":"http","url":"https://x/${TEAM}"}}})"),
      "marketplace", 1700000000.5, {{"TEAM", "core"}}});
  const std::string golden = R"({
  "plugins": [
    {
      "manifest": {
        "id": "demo",
        "name": "Démo",
        "description": "",
        "version": "1.0",
        "icon": "star",
        "servers": {
          "api": {
            "type": "http",
            "url": "https://x/${TEAM}",
            "headers": {}
          }
        }
      },
      "source": "marketplace",
      "installed_at": 1700000000.5,
      "variables": {
        "TEAM": "core"
      }
    }
  ]
})";
  EXPECT_EQ(write_installed(file), golden);
  const auto back = read_installed(golden);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, file);
}

// Gives each test its own temporary home and a known umask.
class StoreFiles : public ::testing::Test {
 protected:
  tavrin_test::TempHome home;
  // With 022 a plainly created file would get 0644 and a folder 0755. The private modes the tests
  // expect must therefore come from the store, not from a strict umask in the environment.
  UmaskGuard umask{022};
  fs::path dir() const { return home.path() / "plugins"; }
};

// The id is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
// It is not checked here, which lets a test build entries with bad ids.
Installed entry(const std::string& id, const std::string& source = "inline") {
  return Installed{manifest_from(R"({"id":")" + id + R"(","name":"N","servers":{"s":{"type":"stdio","command":"x"}}})"), source, 1.0, {}};
}

TEST_F(StoreFiles, EmptyHomeLoadsEmptyAndFirstSaveCreatesPrivateFiles) {
  Store store = Store::load(home.path());
  EXPECT_TRUE(store.installed.empty());
  EXPECT_TRUE(store.secrets.empty());
  // Loading must leave the disk alone; the folder first appears with the save, which writes both
  // files even when there is nothing to store.
  EXPECT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(store.save(home.path()).ok());
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "installed.json"), 0600u);
  EXPECT_EQ(mode_of(dir() / "secrets.json"), 0600u);
  EXPECT_EQ(home.read("plugins/installed.json"), "{\n  \"plugins\": []\n}");
  EXPECT_EQ(home.read("plugins/secrets.json"), "{}");
}

TEST_F(StoreFiles, SaveTightensAnOpenFolderAndKeepsSecretsOutOfInstalled) {
  fs::create_directories(dir());
  // The folder already exists with an open mode, so creating it privately is not enough: the save
  // has to change the mode of what it finds.
  fs::permissions(dir(), fs::perms(0755));
  Store store;
  store.installed.push_back(entry("a"));
  store.installed[0].variables["PLAIN"] = "visible";
  store.set_secret("a", "TOKEN", Json("s3cret"));
  store.set_secret("b", "X", Json("y"));
  // Setting a secret to nothing removes the key but keeps the plugin's map, which is why "b" is
  // written as an empty object below.
  store.set_secret("b", "X", std::nullopt);
  ASSERT_TRUE(store.save(home.path()).ok());
  EXPECT_EQ(mode_of(dir()), 0700u);
  const std::string installed = home.read("plugins/installed.json");
  // The secret's value must not reach installed.json, whereas an ordinary variable is written
  // there in the clear.
  EXPECT_EQ(installed.find("s3cret"), std::string::npos);
  EXPECT_NE(installed.find("visible"), std::string::npos);
  EXPECT_EQ(home.read("plugins/secrets.json"), "{\n  \"a\": {\n    \"TOKEN\": \"s3cret\"\n  },\n  \"b\": {}\n}");

  const Store again = Store::load(home.path());
  EXPECT_EQ(again.installed, store.installed);
  EXPECT_EQ(again.secrets, store.secrets);
}

// Following the link would write the store's files into a folder outside the home. The save has to
// fail, and it must do so before anything is written to the target.
TEST_F(StoreFiles, RefusesAPluginsFolderThatIsALink) {
  tavrin_test::TempDir elsewhere;
  fs::create_directories(home.path());
  fs::create_directory_symlink(elsewhere.path(), dir());
  Store store;
  const auto r = store.save(home.path());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere.path() / "installed.json"));
}

// Two kinds of damage: the first file is cut off in the middle, the second is valid JSON in which
// a plugin's secrets are a string instead of a map. Both load as empty, so the next save would
// overwrite the user's data if the old files were not first moved or copied to another name.
TEST_F(StoreFiles, AnUnreadableFileIsKeptAsideBeforeTheNextSave) {
  home.write("plugins/installed.json", "{\"plugins\": [ broken");
  home.write("plugins/secrets.json", "{\"a\": \"not a map: hunter2\"}");
  Store store = Store::load(home.path());
  EXPECT_TRUE(store.installed.empty());
  EXPECT_TRUE(store.secrets.empty());
  store.installed.push_back(entry("fresh"));
  ASSERT_TRUE(store.save(home.path()).ok());

  std::vector<std::string> kept;
  // The end of the kept name varies, so the files are found by the ".corrupt-" part.
  for (const auto& e : fs::directory_iterator(dir())) {
    const std::string name = e.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos) {
      kept.push_back(name);
      // The kept copy can hold secrets too, so it needs the same private mode as the file it came
      // from.
      EXPECT_EQ(mode_of(e.path()), 0600u) << name;
    }
  }
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& name : kept) {
    const std::string content = home.read("plugins/" + name);
    if (name.starts_with("installed.json.corrupt-")) {
      EXPECT_EQ(content, "{\"plugins\": [ broken");
    } else {
      EXPECT_TRUE(name.starts_with("secrets.json.corrupt-")) << name;
      EXPECT_EQ(content, "{\"a\": \"not a map: hunter2\"}");
    }
  }
  // The fresh content must be under the usual name and readable again.
  const Store again = Store::load(home.path());
  ASSERT_EQ(again.installed.size(), 1u);
  EXPECT_EQ(again.installed[0].manifest.id, "fresh");

  // Once written fresh, later saves keep nothing more aside.
  Store third = Store::load(home.path());
  ASSERT_TRUE(third.save(home.path()).ok());
  std::size_t count = 0;
  // Adds 1 for each name containing the marker. The count staying at 2 shows that the third save,
  // made after a clean load, set nothing aside.
  for (const auto& e : fs::directory_iterator(dir())) count += e.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(count, 2u);
}

// Writing does not check ids, so all four entries reach the disk. Loading drops the three bad ones
// and keeps the good one instead of rejecting the file.
TEST_F(StoreFiles, SkipsEntriesWhoseIdIsNotAPluginId) {
  InstalledFile file;
  file.plugins = {entry("good"), entry("../../outside"), entry("Bad"), entry("")};
  home.write("plugins/installed.json", write_installed(file));
  const Store store = Store::load(home.path());
  ASSERT_EQ(store.installed.size(), 1u);
  EXPECT_EQ(store.installed[0].manifest.id, "good");
}

// The id becomes a folder name under "plugins", so separators and dot names, which could lead out
// of it, are refused. So are capitals, spaces and the empty id.
TEST(PluginDir, OnlyAPluginIdBecomesAPath) {
  EXPECT_EQ(*plugin_dir("/h", "my-plugin"), fs::path("/h/plugins/my-plugin"));
  for (const char* bad : {"", "..", ".", "a/b", "../x", "A", "a b"}) EXPECT_FALSE(plugin_dir("/h", bad).ok()) << bad;
}

// A store with one plugin built from the manifest text.
Store store_with(const std::string& manifest_json) {
  Store s;
  s.installed.push_back(Installed{manifest_from(manifest_json), "inline", 1.0, {}});
  return s;
}

// A plugin's values are its variables with its string secrets laid over them: TOKEN is "plain" in
// one and "secret" in the other, and "secret" wins. The sign-in record is an object stored among
// the secrets, and it must not appear as a value. An unknown plugin gives empty results, not an
// error.
TEST(StoreValues, SecretStringsWinAndSignInRecordsStayOut) {
  Store s = store_with(R"({"id":"p","name":"P"})");
  s.installed[0].variables = {{"TOKEN", "plain"}, {"OTHER", "o"}};
  s.set_secret("p", "TOKEN", Json("secret"));
  s.set_secret("p", "oauth:api", Json{{"tokens", {{"access_token", "x"}}}});
  const Values v = s.values("p");
  EXPECT_EQ(v, (Values{{"OTHER", "o"}, {"TOKEN", "secret"}}));
  EXPECT_TRUE(s.values("missing").empty());
  EXPECT_FALSE(s.secret("missing", "TOKEN"));
  EXPECT_EQ(*s.secret("p", "TOKEN"), Json("secret"));
}

// An override replaces whatever would be worked out, even when required variables are missing.
// Without one, missing variables give "needs_setup", an OAuth server without a sign-in gives
// "needs_auth", and anything else is ready.
TEST(StoreStatus, FollowsTheOrderOfItsRules) {
  // A is declared twice on purpose: the detail lists missing names in declaration order without
  // merging repeats, hence "Needs A, B, A".
  const std::string two_required =
      R"({"id":"p","name":"P","description":"d","version":"1","icon":"i","variables":[{"name":"A","required":true},{"name":"B","required":true},{"name":"A","required":true}],"servers":{"s":{"type":"stdio","command":"x"}}})";
  // Either of two things satisfies this server: a value for its token variable, or a record stored
  // under "oauth:" followed by the server's name. A record for "other" does not count for "api".
  const std::string one_oauth = R"({"id":"p","name":"P","servers":{"api":{"type":"http","url":"u","auth":{"type":"oauth","token_variable":"TOK"}}}})";
  // With more than one server the detail names the one to sign in to. Only "a" uses OAuth, so the
  // text is "Sign in to a", where a single server gives just "Sign in".
  const std::string two_servers =
      R"({"id":"p","name":"P","servers":{"b":{"type":"stdio","command":"x"},"a":{"type":"http","url":"u","auth":{"type":"oauth"}}}})";
  // V has no value here and is not declared as a required variable, so the plugin still counts as
  // ready.
  const std::string bearer = R"({"id":"p","name":"P","servers":{"a":{"type":"http","url":"u","auth":{"type":"bearer","variable":"V"}}}})";

  struct Case {
    std::string name;
    std::string manifest;
    std::function<void(Store&)> setup;
    std::string state;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"neither set", two_required, [](Store&) {}, "needs_setup", "Needs A, B, A"},
      {"B set", two_required, [](Store& s) { s.installed[0].variables["B"] = "x"; }, "needs_setup", "Needs A, A"},
      {"empty text counts as set", two_required,
       [](Store& s) {
         // What counts is that a value is present, not what it holds. A is filled from the
         // variables and B from the secrets, so either place will do.
         s.installed[0].variables["A"] = "";
         s.set_secret("p", "B", Json("x"));
       },
       "ready", "Ready"},
      {"override wins", two_required, [](Store& s) { s.overrides["p"] = {"connecting", "Connecting…"}; }, "connecting",
       "Connecting…"},
      {"one oauth server", one_oauth, [](Store&) {}, "needs_auth", "Sign in"},
      {"token variable", one_oauth, [](Store& s) { s.set_secret("p", "TOK", Json("t")); }, "ready", "Ready"},
      {"sign-in record", one_oauth, [](Store& s) { s.set_secret("p", "oauth:api", Json::object()); }, "ready", "Ready"},
      {"record of another server", one_oauth, [](Store& s) { s.set_secret("p", "oauth:other", Json::object()); },
       "needs_auth", "Sign in"},
      {"two servers", two_servers, [](Store&) {}, "needs_auth", "Sign in to a"},
      {"bearer needs none", bearer, [](Store&) {}, "ready", "Ready"},
  };
  // Each case gets a new store, so one setup cannot leak into the next.
  for (const auto& c : cases) {
    Store s = store_with(c.manifest);
    c.setup(s);
    const auto status = s.status_of(s.installed[0]);
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.detail, c.detail) << c.name;
    EXPECT_EQ(status.id, "p");
    EXPECT_EQ(status.name, "P");
  }
  // Compares the whole record once, including the description, version and icon copied from the
  // manifest, which the loop above does not check.
  Store s = store_with(two_required);
  const auto st = s.statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], (model::PluginStatus{"p", "P", "d", "1", "i", "needs_setup", "Needs A, B, A"}));
}

}  // namespace
}  // namespace tavrin::plugins
