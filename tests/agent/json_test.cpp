/*
 * Checks JSON parsing for input that may be cut off or slightly malformed. The streaming parser
 * turns whatever has arrived into an object, empty if nothing can be used, while the partial
 * parser accepts other kinds of value and reports failure as nullopt. A separate repair step
 * escapes bad characters inside strings.
 */
#include <gtest/gtest.h>

#include "agent/json.hpp"

namespace {

using tavrin_agent::json::Json;
using namespace tavrin_agent::json;

// An unfinished member is dropped and those before it stay, so a cut-off tr leaves only a. An
// unfinished number keeps its valid start: 12e- becomes 12. A top level that is not an object
// gives {}.
TEST(PartialJson, StreamingCases) {
  struct Case {
    std::string in;
    Json want;
  };
  const Case cases[] = {
      {"", Json::object()},
      {" \n\t\u00a0", Json::object()},
      {R"({"a": 1})", Json{{"a", 1}}},
      {R"({"path": "src/ma)", Json{{"path", "src/ma"}}},
      {R"({"a": 1, "b":)", Json{{"a", 1}}},
      {R"({"a": 1, "b")", Json{{"a", 1}}},
      {R"({"a": 1, "b": tr)", Json{{"a", 1}}},
      {R"({"a": 1, "b": 12e-)", Json{{"a", 1}, {"b", 12}}},
      {R"({"a": 1.2.3, "b": 2})", Json::object()},
      {R"({"a": 01})", Json::object()},
      {R"({"a": [1 2,,3], "b": [true false null]})", Json{{"a", {1, 2, 3}}, {"b", {true, false, nullptr}}}},
      {R"([1, 2])", Json::object()},
      {R"("text")", Json::object()},
      {"42", Json::object()},
      {"{\"s\": \"line1\nline2\ttab\"}", Json{{"s", "line1\nline2\ttab"}}},
      {R"({"p": "C:\Users\x"})", Json{{"p", "C:\\Users\\x"}}},
      {R"({"s": "ab\ud83d\ude00)", Json{{"s", "ab"}}},
      {R"({"s": "\u00e9\u+041)", Json{{"s", "\u00e9A"}}},
      {R"({"s": "x\u12)", Json{{"s", "x"}}},
      {R"({"a": 1, "a": 2})", Json{{"a", 2}}},
      {R"({"a": {"b": [1, {"c": "d)", Json{{"a", {{"b", {1, {{"c", "d"}}}}}}}},
      {R"({"a": 1} trailing)", Json{{"a", 1}}},
      {R"({"q": "say \"hi\")", Json{{"q", "say \"hi\""}}},
      {R"({"x": nul)", Json::object()},
      {R"({"x": nope})", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_streaming_json(c.in), c.want) << c.in;
}

// The newline inside the string is escaped, the one after the brace is not. Repair does not
// complete cut-off text, so the last input still fails.
TEST(PartialJson, RepairEscapesOnlyInsideStrings) {
  EXPECT_EQ(repair_json("{\"a\":\"x\ny\"}\n"), "{\"a\":\"x\\ny\"}\n");
  EXPECT_EQ(repair_json("\"\x01\""), "\"\\u0001\"");
  EXPECT_EQ(repair_json(R"("a\qb\u12zz\u00e9\n")"), R"("a\\qb\\u12zz\u00e9\n")");
  EXPECT_EQ(repair_json("\"end\\"), "\"end\\\\");
  auto r = parse_json_with_repair("{\"a\": \"tab\there\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["a"], "tab\there");
  EXPECT_FALSE(parse_json_with_repair("{\"a\": ").ok());
}

// The streaming parser gives {} for an array anyway, so it is the nullopt check that shows the
// refusal. The limit lies between 50 and 200 levels.
TEST(PartialJson, RefusesDeepNesting) {
  std::string deep(100000, '[');
  EXPECT_EQ(parse_streaming_json(deep), Json::object());
  EXPECT_FALSE(parse_partial_json(deep));
  std::string obj;
  for (int i = 0; i < 200; ++i) obj += "{\"a\":";
  EXPECT_EQ(parse_streaming_json(obj), Json::object());
  std::string ok;
  for (int i = 0; i < 50; ++i) ok += "{\"a\":";
  EXPECT_TRUE(parse_streaming_json(ok).contains("a"));
}

TEST(PartialJson, PartialValueKinds) {
  EXPECT_EQ(parse_partial_json("  [1, \"a"), Json({1, "a"}));
  EXPECT_EQ(parse_partial_json("-"), std::nullopt);
  EXPECT_EQ(parse_partial_json("tru"), std::nullopt);
  EXPECT_EQ(parse_partial_json("true"), Json(true));
  EXPECT_EQ(parse_partial_json("x"), std::nullopt);
  EXPECT_EQ(parse_partial_json("\"a\\"), Json("a"));
  EXPECT_EQ(parse_partial_json("[1}"), Json({1}));
}

}  // namespace
