// The credential record: credentials.json, merge by change time, statuses
// and masking.
#include "cli/config/credentials.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "platform/record.hpp"
#include "platform/unicode.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::credentials {
namespace {

namespace rec = tavrin_platform::record;

ApiKeyCredential key(std::string k, std::optional<std::string> base = std::nullopt) {
  return ApiKeyCredential{std::move(k), std::move(base), 1700000000};
}

GrokTokens grok_tokens(std::optional<std::string> email = std::nullopt) {
  GrokTokens t;
  t.access_token = "ga";
  t.refresh_token = "gr";
  t.email = std::move(email);
  t.expires_at = 42;
  return t;
}

ChatGptTokens chatgpt_tokens() {
  ChatGptTokens t;
  t.access_token = "ca";
  t.refresh_token = "cr";
  t.account_id = "acct";
  t.email = "me@example.com";
  t.expires_at = 7;
  return t;
}

std::string read(const std::filesystem::path& p) { return *config::read_file(p); }

TEST(Credentials, NoFileGivesSixDisconnectedStatusesAndWritesNothing) {
  tavrin_test::TempDir dir;
  const Credentials c = Credentials::load(dir.path());
  EXPECT_EQ(c, Credentials{});
  const auto statuses = c.statuses();
  ASSERT_EQ(statuses.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(statuses[i].kind, PROVIDER_KINDS[i]);
    EXPECT_FALSE(statuses[i].is_connected);
    EXPECT_EQ(statuses[i].detail, "Not connected");
    EXPECT_FALSE(statuses[i].base_url);
  }
  EXPECT_TRUE(c.connected_kinds().empty());
  EXPECT_FALSE(std::filesystem::exists(Credentials::path_in(dir.path())));
}

TEST(Credentials, FileLayoutAndRoundTrip) {
  Credentials c;
  c.anthropic = key("sk-ant", "https://proxy.example");
  c.opencode_go = key("sk-go");
  c.grok = grok_tokens();
  c.changed_at = {{"grok", 1.5}, {"anthropic", 1700000000.25}, {"opencode-go", 2}, {"zz-unknown", 3.0}};
  EXPECT_EQ(rec::to_text(c),
            R"({"deepseek":null,"anthropic":{"api_key":"sk-ant","base_url":"https://proxy.example","connected_at":1700000000},)"
            R"("opencode":null,"opencode_go":{"api_key":"sk-go","connected_at":1700000000},"chatgpt":null,)"
            R"("grok":{"access_token":"ga","refresh_token":"gr","id_token":null,"account_id":null,"email":null,"expires_at":42},)"
            R"("changed_at":{"anthropic":1700000000.25,"grok":1.5,"opencode-go":2.0,"zz-unknown":3.0}})");
  tavrin_test::TempDir dir;
  ASSERT_TRUE(config::write_json_private(Credentials::path_in(dir.path()), c).ok());
  struct stat st{};
  ASSERT_EQ(::stat(Credentials::path_in(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Credentials::load(dir.path()), c);
}

TEST(Credentials, Reading) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"changed_at":{"deepseek":1},"opencode-go":{"api_key":"x"},"extra":1})", true},
      {R"({"deepseek":{"api_key":"k","connected_at":1,"base_url":null,"other":true}})", true},
      {R"({"deepseek":{"api_key":"k"}})", false},
      {R"({"changed_at":null})", false},
      {R"({"changed_at":{"a":1,"a":2}})", false},
      {R"({"grok":null,"grok":null})", false},
      {R"({"chatgpt":{"access_token":"a","refresh_token":"r","expires_at":1}})", false},
      {R"({"changed_at":{"grok":"x"}})", false},
      {R"({} x)", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rec::try_from_text<Credentials>(c.text).has_value(), c.valid) << c.text;
  }
  const auto read_back = rec::try_from_text<Credentials>(R"({"changed_at":{"deepseek":1},"opencode-go":{}})");
  ASSERT_TRUE(read_back);
  EXPECT_FALSE(read_back->opencode_go);
  EXPECT_EQ(rec::to_text(*read_back).find("opencode-go"), std::string::npos);
}

// A damaged file reads as no keys, but its text is kept aside, owner-only,
// before anything can write a new file in its place; a second damaged file
// keeps its own copy beside the first.
TEST(Credentials, AnInvalidFileIsSetAsideNotWrittenOver) {
  tavrin_test::TempDir dir;
  const auto path = Credentials::path_in(dir.path());
  const std::string texts[] = {R"({"deepseek":{"api_key":"k"},"grok":null})", "{not json"};
  for (const auto& text : texts) {
    ASSERT_TRUE(config::write_private_text(path, text).ok());
    const Credentials c = Credentials::load(dir.path());
    EXPECT_TRUE(c.connected_kinds().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("credentials.json.damaged-")) continue;
    struct stat st{};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    kept.push_back(read(entry.path()));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want(std::begin(texts), std::end(texts));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
}

TEST(Credentials, LoadStampsUnstampedKindsOnce) {
  tavrin_test::TempDir dir;
  const auto path = Credentials::path_in(dir.path());
  ASSERT_TRUE(config::write_private_text(path, R"({"anthropic":{"api_key":"k","connected_at":5}})").ok());
  const double before = config::now_secs();
  const Credentials first = Credentials::load(dir.path());
  ASSERT_EQ(first.changed_at.count("anthropic"), 1u);
  EXPECT_GE(first.changed_at.at("anthropic"), before);
  EXPECT_EQ(Credentials::load(dir.path()), first);
  const auto written = std::filesystem::last_write_time(path);
  const Credentials second = Credentials::load(dir.path());
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  EXPECT_EQ(second, first);
}

TEST(Credentials, MergeTable) {
  struct Case {
    const char* name;
    std::map<std::string, double> mine, theirs;
    bool mine_has_grok, theirs_has_grok;
    std::vector<std::string> taken;
    bool local_newer;
    bool grok_after;
  };
  const Case cases[] = {
      {"equal times keep local", {{"grok", 5}}, {{"grok", 5}}, true, false, {}, false, true},
      {"newer removal wins", {{"grok", 5}}, {{"grok", 6}}, true, false, {"grok"}, false, false},
      {"newer entry taken", {{"grok", 5}}, {{"grok", 6}}, false, true, {"grok"}, false, true},
      {"older incoming", {{"grok", 7}}, {{"grok", 6}}, false, true, {}, true, false},
      {"theirs has no time", {{"grok", 7}}, {}, true, false, {}, true, true},
      {"mine has no time", {}, {{"grok", 1}}, true, false, {"grok"}, false, false},
      {"neither has times", {}, {}, true, true, {}, false, true},
      {"unknown keys never compared", {{"other", 1}}, {{"other", 9}}, false, false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials mine, theirs;
    mine.changed_at = c.mine;
    theirs.changed_at = c.theirs;
    if (c.mine_has_grok) mine.grok = grok_tokens("mine@example.com");
    if (c.theirs_has_grok) theirs.grok = grok_tokens("theirs@example.com");
    const Merge m = mine.merge(theirs);
    EXPECT_EQ(m.taken, c.taken);
    EXPECT_EQ(m.local_newer, c.local_newer);
    EXPECT_EQ(mine.grok.has_value(), c.grok_after);
    if (!c.taken.empty()) { EXPECT_EQ(mine.changed_at.at("grok"), c.theirs.at("grok")); }
    if (c.name == std::string("newer entry taken")) { EXPECT_EQ(mine.grok->email, "theirs@example.com"); }
    if (c.name == std::string("equal times keep local")) { EXPECT_EQ(mine.grok->email, "mine@example.com"); }
  }
}

TEST(Credentials, MergeWalksKindsInOrder) {
  Credentials mine, theirs;
  theirs.grok = grok_tokens();
  theirs.deepseek = key("d");
  theirs.opencode_go = key("g");
  theirs.changed_at = {{"grok", 2}, {"deepseek", 2}, {"opencode-go", 2}};
  mine.anthropic = key("a");
  mine.changed_at = {{"anthropic", 1}};
  const Merge m = mine.merge(theirs);
  EXPECT_EQ(m.taken, (std::vector<std::string>{"deepseek", "opencode-go", "grok"}));
  EXPECT_TRUE(m.local_newer);
  EXPECT_EQ(mine.opencode_go, theirs.opencode_go);
  EXPECT_TRUE(mine.anthropic);
}

TEST(Credentials, StatusesAndKeys) {
  Credentials c;
  c.deepseek = key("  sk-1234567890  ");
  c.anthropic = key("sk-ant-abcdef", "https://proxy.example");
  c.opencode_go = key("short");
  c.grok = grok_tokens();
  c.chatgpt = chatgpt_tokens();
  const auto s = c.statuses();
  EXPECT_EQ(s[0].detail, "sk-\u20267890");
  EXPECT_EQ(s[1].detail, "sk-\u2026cdef \u00b7 https://proxy.example");
  EXPECT_EQ(s[1].base_url, "https://proxy.example");
  EXPECT_EQ(s[2].detail, "Not connected");
  EXPECT_EQ(s[3].detail, "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(s[4].detail, "me@example.com");
  EXPECT_FALSE(s[4].base_url);
  EXPECT_EQ(s[5].detail, "Signed in");
  EXPECT_EQ(c.connected_kinds(), (std::vector<std::string>{"deepseek", "anthropic", "opencode-go", "chatgpt", "grok"}));
  EXPECT_EQ(c.api_key("opencode-go"), c.opencode_go);
  EXPECT_FALSE(c.api_key("opencode_go"));
  EXPECT_FALSE(c.api_key("grok"));
  EXPECT_FALSE(c.api_key("chatgpt"));
  EXPECT_EQ(c.api_key("deepseek")->api_key, "  sk-1234567890  ");
}

TEST(Credentials, MaskKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\u2022\u2022\u2022\u2022"},
      {"12345678", "\u2022\u2022\u2022\u2022"},
      {"  12345678\t\n", "\u2022\u2022\u2022\u2022"},
      {"123456789", "123\u20266789"},
      {"\u00a0123456789\u3000", "123\u20266789"},
      // Cuts never split a character: "ab\u00e9" keeps "ab", "\u00e9xyz" keeps "xyz".
      {"ab\u00e9-middle-\u00e9xyz", "ab\u2026xyz"},
      {"\u20ac\u20ac\u20ac\u20ac", "\u20ac\u2026\u20ac"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(mask_key(in), out) << in;
    EXPECT_TRUE(tavrin_platform::unicode::is_valid_utf8(mask_key(in)));
  }
}

TEST(Credentials, TouchAndCopy) {
  Credentials c;
  c.touch("grok");
  const double first = c.changed_at.at("grok");
  c.touch("grok");
  EXPECT_GE(c.changed_at.at("grok"), first);
  Credentials copy = c.copy();
  copy.grok = grok_tokens();
  EXPECT_FALSE(c.grok);
}

}  // namespace
}  // namespace tavrin::credentials
