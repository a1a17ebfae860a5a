// Manifest reading on both input paths (a parsed value and document text),
// the install checks with their sentences, the writer's key order and
// omissions, and tool patterns.
#include "cli/plugin_store/manifest.hpp"

#include <gtest/gtest.h>

namespace tavrin::plugins {
namespace {

namespace rec = tavrin_platform::record;

// The reader's message on the value path, or "" when it reads.
std::string value_error(const std::string& text) {
  // The JSON is parsed into a value before the reader sees it, and a repeated key is folded into
  // one on the way. That is why a duplicate field can be reported on the text path alone.
  try {
    (void)rec::from_value<Manifest>(tavrin_platform::parse_json(text));
    return "";
  } catch (const rec::Error& e) {
    return e.message();
  }
}

// The reader's message (without its position) on the text path.
std::string text_error(const std::string& text) {
  // message() leaves the position out, so one expected string can serve both paths. The position
  // is part of what(), which TextErrorsCarryTheirPosition checks.
  try {
    (void)rec::from_text<Manifest>(text);
    return "";
  } catch (const rec::Error& e) {
    return e.message();
  }
}

// Text and Value mark inputs on which the two paths differ, such as a repeated id or an array with
// too many elements. Those inputs appear twice in the table, once for each path with its own
// message.
enum class Path { Both, Text, Value };

struct ReadCase {
  const char* json;
  const char* error;  // "" when the manifest reads
  Path path = Path::Both;
};

class ManifestReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReading, GivesTheMessageOnEachPath) {
  const auto& c = GetParam();
  if (c.path != Path::Value) {
    EXPECT_EQ(text_error(c.json), c.error) << "text path: " << c.json;
  }
  if (c.path != Path::Text) {
    EXPECT_EQ(value_error(c.json), c.error) << "value path: " << c.json;
  }
}

// In the array form a struct is read by position, and a tag in front is not counted:
// ["stdio","x",[],{},1] has length 4 against 3 expected. When a required element is absent, the
// length reported is that element's index, not the array's size: ["s"] as a skill gives 2, because
// description at index 1 has a default and content at index 2 has none. Null is accepted for
// homepage and auth, which are optional, but not for description, which merely has a default. An
// auth tag may be a number, 0 for oauth and 1 for bearer; a server tag may not.
const ReadCase kReadCases[] = {
    {R"({"id":"a","name":"A"})", ""},
    {R"({"name":"A"})", "missing field `id`"},
    {R"({})", "missing field `id`"},
    {R"({"name":5})", "invalid type: integer `5`, expected a string"},
    {R"({"id":"a","name":"A","description":null})", "invalid type: null, expected a string"},
    {R"({"id":"a","name":"A","homepage":null})", ""},
    {R"({"id":"a","name":"A","homepage":7})", "invalid type: integer `7`, expected a string"},
    {R"({"id":"a","name":"A","featured":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    {R"({"id":"a","name":"A","tags":"x"})", "invalid type: string \"x\", expected a sequence"},
    {R"({"id":"a","name":"A","tags":[1]})", "invalid type: integer `1`, expected a string"},
    {R"({"id":"a","name":"A","servers":[]})", "invalid type: sequence, expected a map"},
    {R"({"id":"a","name":"A","license":{"x":[1,2]}})", ""},
    {R"(5)", "invalid type: integer `5`, expected struct Manifest"},
    {R"("x")", "invalid type: string \"x\", expected struct Manifest"},
    {R"({"id":"a","id":"b","name":"N"})", "duplicate field `id`", Path::Text},
    {R"({"id":"a","id":"b","name":"N"})", "", Path::Value},
    // Servers: the tag anywhere, checked before the variant's values.
    {R"({"id":"a","name":"A","servers":{"s":{"command":"x","type":"stdio"}}})", ""},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"Stdio"}}})", "unknown variant `Stdio`, expected `stdio` or `http`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"sse"}}})", "unknown variant `sse`, expected `stdio` or `http`"},
    {R"({"id":"a","name":"A","servers":{"s":{"command":"x"}}})", "missing field `type`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":0}}})", "invalid type: integer `0`, expected variant identifier"},
    {R"({"id":"a","name":"A","servers":{"s":{"command":5,"type":"bad"}}})", "unknown variant `bad`, expected `stdio` or `http`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"stdio"}}})", "missing field `command`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http"}}})", "missing field `url`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"stdio","type":"stdio","command":"x"}}})", "duplicate field `type`", Path::Text},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"stdio","command":"x","command":"y"}}})", "duplicate field `command`", Path::Text},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"stdio","command":"x","env":{"K":1}}}})", "invalid type: integer `1`, expected a string"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"stdio","command":"x","notes":"n"}}})", ""},
    {R"({"id":"a","name":"A","servers":{"s":5}})", "invalid type: integer `5`, expected internally tagged enum ServerSpec"},
    {R"({"id":"a","name":"A","servers":{"s":[]}})", "missing field `type`"},
    {R"({"id":"a","name":"A","servers":{"s":["stdio","x"]}})", ""},
    {R"({"id":"a","name":"A","servers":{"s":["http"]}})", "invalid length 0, expected struct variant ServerSpec::Http with 3 elements"},
    {R"({"id":"a","name":"A","servers":{"s":["stdio","x",[],{},1]}})", "invalid length 4, expected 3 elements in sequence"},
    // Auth: named or numbered variants.
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":null}}})", ""},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":"oauth"}}}})", ""},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":"bearer"}}}})", "missing field `variable`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":1,"variable":"V"}}}})", ""},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":2}}}})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":-1}}}})", "invalid type: integer `-1`, expected variant identifier"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":1.5}}}})", "invalid type: floating point `1.5`, expected variant identifier"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":"basic"}}}})", "unknown variant `basic`, expected `oauth` or `bearer`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":[]}}})", "missing field `type`"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":"x"}}})", "invalid type: string \"x\", expected internally tagged enum AuthSpec"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":["bearer","V","W"]}}})", "invalid length 2, expected 1 element in sequence"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":["bearer"]}}})", "invalid length 0, expected struct variant AuthSpec::Bearer with 1 element"},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":"oauth","token_variable":null,"scopes":["a"]}}}})", ""},
    // Nested records.
    {R"({"id":"a","name":"A","variables":[{"description":"d"}]})", "missing field `name`"},
    {R"({"id":"a","name":"A","variables":[["N","d",true,false,1]]})", "trailing characters", Path::Text},
    {R"({"id":"a","name":"A","variables":[["N","d",true,false,1]]})", "invalid length 5, expected fewer elements in array", Path::Value},
    {R"({"id":"a","name":"A","variables":[7]})", "invalid type: integer `7`, expected struct VariableSpec"},
    {R"({"id":"a","name":"A","skills":[{"name":"s"}]})", "missing field `content`"},
    {R"({"id":"a","name":"A","skills":[["s"]]})", "invalid length 2, expected struct SkillSpec with 3 elements"},
    {R"({"id":"a","name":"A","tools":[]})", ""},
    {R"({"id":"a","name":"A","tools":5})", "invalid type: integer `5`, expected struct ToolHints"},
    // The array form.
    {R"(["a","A"])", ""},
    {R"(["a"])", "invalid length 1, expected struct Manifest with 14 elements"},
    {R"(["a","A","","","",null,"","",false,[],{},[],[],{},1])", "trailing characters", Path::Text},
    {R"(["a","A","","","",null,"","",false,[],{},[],[],{},1])", "invalid length 15, expected fewer elements in array", Path::Value},
};

INSTANTIATE_TEST_SUITE_P(Cases, ManifestReading, ::testing::ValuesIn(kReadCases));

// A plain TEST can share the name of the parameterized fixture because the instantiated suite runs
// as Cases/ManifestReading. Under one suite name, gtest would reject two different fixture
// classes.
TEST(ManifestReading, TextErrorsCarryTheirPosition) {
  try {
    (void)rec::from_text<Manifest>("{\"id\": \"a\",\n \"id\": \"b\", \"name\": \"N\"}");
    FAIL();
  } catch (const rec::Error& e) {
    // The second line of the text starts with a space, so its key occupies columns 2 to 5. The
    // position is the closing quote of the repeated key, the point at which the name is known.
    EXPECT_EQ(std::string(e.what()), "duplicate field `id` at line 2 column 5");
  }
}

TEST(ManifestReading, DefaultsAndTheLaterOfTwoServers) {
  // Server names are map keys, not fields, so a repeated one is no error even on the text path:
  // the http entry replaces the stdio entry under "s", and the size stays 1. Both paths have to
  // agree on which one wins.
  for (const bool from_text : {true, false}) {
    const std::string text =
        R"({"id":"a","name":"A","servers":{"s":{"type":"stdio","command":"one"},"s":{"type":"http","url":"http://x"}}})";
    const Manifest m = from_text ? rec::from_text<Manifest>(text) : rec::from_value<Manifest>(tavrin_platform::parse_json(text));
    ASSERT_EQ(m.servers.size(), 1u);
    ASSERT_NE(m.servers.at("s").http(), nullptr);
    EXPECT_EQ(m.servers.at("s").http()->url, "http://x");
    EXPECT_TRUE(m.description.empty());
    EXPECT_FALSE(m.homepage);
    EXPECT_FALSE(m.featured);
    EXPECT_TRUE(m.tools.empty());
  }
}

TEST(ManifestReading, NumberedAuthTagsPickTheVariant) {
  // Server "o" has a numbered tag in an object. Server "b" is in array form throughout: the tag
  // "http", then url, headers and auth, where [1,"V"] is the bearer tag followed by its variable.
  const auto m = rec::from_text<Manifest>(
      R"({"id":"a","name":"A","servers":{"o":{"type":"http","url":"u","auth":{"type":0}},"b":["http","u",{},[1,"V"]]}})");
  EXPECT_TRUE(m.servers.at("o").is_oauth());
  const auto* bearer = std::get_if<BearerAuth>(&m.servers.at("b").http()->auth->value);
  ASSERT_NE(bearer, nullptr);
  EXPECT_EQ(bearer->variable, "V");
}

struct CheckCase {
  const char* json;
  const char* error;
};

class ManifestCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ManifestCheck, GivesTheSentence) {
  // parse joins two stages: reading the value, then the install checks. A reader's error does not
  // escape as an exception here; it comes back as a failed result, with "Not a plugin manifest: "
  // before the message.
  const auto r = Manifest::parse(tavrin_platform::parse_json(GetParam().json));
  EXPECT_EQ(r.ok() ? std::string() : r.message(), GetParam().error) << GetParam().json;
}

// One valid server, so that a case about the id or the name is not stopped by the server checks.
// It is pasted between string literals, which the compiler joins: the text before it ends in a
// comma and "}" closes the object.
#define SRV R"("servers":{"s":{"type":"stdio","command":"x"}})"
const CheckCase kCheckCases[] = {
    {R"({"id":"demo","name":"Demo"})", "Demo declares no MCP server."},
    {R"({"name":"Demo"})", "Not a plugin manifest: missing field `id`"},
    {R"({"id":"Demo","name":"Demo",)" SRV "}", "A plugin id is lowercase letters, digits, and dashes; \"Demo\" is not."},
    {R"({"id":"","name":"Demo",)" SRV "}", "A plugin id is lowercase letters, digits, and dashes; \"\" is not."},
    {R"({"id":"my_plugin","name":"D",)" SRV "}", "A plugin id is lowercase letters, digits, and dashes; \"my_plugin\" is not."},
    {R"({"id":"my plugin","name":"D",)" SRV "}", "A plugin id is lowercase letters, digits, and dashes; \"my plugin\" is not."},
    {R"({"id":"../x\"","name":"D",)" SRV "}", "A plugin id is lowercase letters, digits, and dashes; \"../x\\\"\" is not."},
    {R"({"id":"caf\u00e9","name":"D",)" SRV "}", "A plugin id is lowercase letters, digits, and dashes; \"caf\xC3\xA9\" is not."},
    {R"({"id":"my-plugin-2","name":"D",)" SRV "}", ""},
    {R"({"id":"-","name":"D",)" SRV "}", ""},
    {R"({"id":"2","name":"D",)" SRV "}", ""},
    {R"({"id":"a","name":"   ",)" SRV "}", "The plugin has no name."},
    {R"({"id":"a","name":"A","servers":{"":{"type":"stdio","command":"x"}}})", "A server needs a name."},
    {R"({"id":"a","name":"A","servers":{" ":{"type":"stdio","command":"x"}}})", ""},
    {R"({"id":"a","name":"A","servers":{"s":{"type":"stdio","command":"  "}}})", "Server s has no command."},
    {R"({"id":"a","name":"A","servers":{"api":{"type":"http","url":"HTTPS://x"}}})", "Server api has no http(s) URL."},
    {R"({"id":"a","name":"A","servers":{"api":{"type":"http","url":" https://x"}}})", "Server api has no http(s) URL."},
    {R"({"id":"a","name":"A","servers":{"api":{"type":"http","url":"http://"}}})", ""},
    {R"({"id":"a","name":"A","servers":{"b":{"type":"stdio","command":""},"a":{"type":"http","url":"x"}}})", "Server a has no http(s) URL."},
};
#undef SRV

INSTANTIATE_TEST_SUITE_P(Cases, ManifestCheck, ::testing::ValuesIn(kCheckCases));

TEST(ManifestWriting, LeavesOutDefaultsAndKeepsTableOrder) {
  // The input is out of order on purpose; the output has the fixed key order, the tag first in
  // each server, and servers sorted by name. Not every default is left out: empty description,
  // version, icon, headers, args and env are written, while a false featured, empty lists of tags,
  // variables and skills, empty tools and a null auth are not. The unknown key notes is dropped.
  const auto m = rec::from_text<Manifest>(
      R"({"tools":{"readonly":[],"hide":[]},"servers":{"b":{"command":"x","type":"stdio"},"a":{"type":"http","url":"http://h","auth":null}},"name":"A","id":"a","notes":1})");
  EXPECT_EQ(rec::to_text(m),
            R"({"id":"a","name":"A","description":"","version":"","icon":"","servers":{"a":{"type":"http","url":"http://h","headers":{}},"b":{"type":"stdio","command":"x","args":[],"env":{}}}})");
  // The two writers must give the same bytes, key order included, so either form can be compared
  // with the other as text.
  EXPECT_EQ(to_json(m).dump(), rec::to_text(m));
}

TEST(ManifestWriting, WritesEveryPresentKeyAndReadsBack) {
  const std::string full =
      R"({"id":"a","name":"A","description":"d","version":"1","icon":"i","homepage":"h","author":"au","category":"c","featured":true,"tags":["t"],)"
      R"("servers":{"s":{"type":"http","url":"http://h","headers":{"H":"${T}"},"auth":{"type":"oauth","scopes":["x"],"token_variable":"T","client_id":"c","token_endpoint":"e"}}},)"
      R"("variables":[{"name":"T","description":"","secret":true,"required":false}],"skills":[{"name":"S","description":"","content":"body"}],"tools":{"hide":["x*"]}})";
  const auto m = rec::from_text<Manifest>(full);
  EXPECT_EQ(rec::to_text(m), full);
  EXPECT_EQ(rec::from_text<Manifest>(rec::to_pretty_text(m)), m);
  // Within oauth, scopes is written even when empty, while the three optional strings disappear
  // when they have no value.
  EXPECT_EQ(rec::to_text(rec::from_text<Manifest>(R"({"id":"a","name":"A","servers":{"s":{"type":"http","url":"u","auth":{"type":"oauth"}}}})")),
            R"({"id":"a","name":"A","description":"","version":"","icon":"","servers":{"s":{"type":"http","url":"u","headers":{},"auth":{"type":"oauth","scopes":[]}}}})");
}

TEST(ManifestWriting, HintsWithOnlyHideWriteHideAlone) {
  ToolHints h;
  h.hide = {"x"};
  EXPECT_EQ(rec::to_text(h), R"({"hide":["x"]})");
  EXPECT_EQ(rec::to_text(ToolHints{}), "{}");
}

TEST(ToolPatterns, MatchPrefixesAndExactNames) {
  struct Case {
    const char* pattern;
    const char* tool;
    bool match;
  };
  // A star at the end stands for zero or more characters, so "get_*" matches "get_" itself and "*"
  // matches the empty name. Without a star the whole name must be equal, which makes the empty
  // pattern match nothing but the empty name. Case counts.
  const Case cases[] = {{"get_*", "get_issue", true}, {"get_*", "get_", true},   {"get_*", "Get_issue", false},
                        {"get", "get", true},         {"get", "get_issue", false}, {"*", "anything", true},
                        {"*", "", true},              {"", "", true},           {"", "x", false}};
  for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.tool), c.match) << c.pattern << " " << c.tool;
  EXPECT_TRUE(any_pattern_matches({"a", "b*"}, "bc"));
  EXPECT_FALSE(any_pattern_matches({}, "bc"));
}

TEST(ToolPatterns, OrderMattersForEquality) {
  // The pattern lists are compared element by element, so the same patterns in another order make
  // two hints unequal, even where they would match the same tools.
  ToolHints a{{"x", "y"}, {}};
  ToolHints b{{"y", "x"}, {}};
  EXPECT_NE(a, b);
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, and the
  // commas inside would split the macro's arguments.
  EXPECT_EQ(a, (ToolHints{{"x", "y"}, {}}));
}

TEST(OauthServer, IsTheFirstHttpOauthServerByName) {
  // "a" sorts first but uses a bearer token, so it is passed over; "b" then comes before "z",
  // although "z" is written first. The result points at a map entry, which is why the name is read
  // from first.
  const auto m = rec::from_text<Manifest>(
      R"({"id":"a","name":"A","servers":{"z":{"type":"http","url":"u","auth":{"type":"oauth"}},"b":{"type":"http","url":"u","auth":{"type":"oauth"}},"a":{"type":"http","url":"u","auth":{"type":"bearer","variable":"V"}}}})");
  ASSERT_NE(m.oauth_server(), nullptr);
  EXPECT_EQ(m.oauth_server()->first, "b");
  EXPECT_EQ(rec::from_text<Manifest>(R"({"id":"a","name":"A"})").oauth_server(), nullptr);
}

}  // namespace
}  // namespace tavrin::plugins
