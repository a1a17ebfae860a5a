/*
 * Pins down how tool arguments are cleared of optional nulls, coerced and checked against a JSON
 * Schema, and what the caller is told when they fail. The first tests take coerce and
 * normalize_optional_nulls by themselves, the validate_tool_arguments tests run the joined path,
 * and the Validator tests build a schema and then apply it to values. Several tables ask both
 * is_valid and violations, because the two have to agree. Schemas are written as nested
 * initializer lists: a list made up of pairs with string keys becomes an object, other lists
 * become arrays.
 */
#include <gtest/gtest.h>

#include "agent/schema.hpp"

namespace {

using tavrin_agent::schema::Json;
using namespace tavrin_agent::schema;

// The required names are passed as a list even when there is one: {"r"} arrives as the array
// ["r"]. Left out, it is an empty array, which makes every property optional, and that decides
// whether a null may be dropped.
Json obj_schema(Json props, Json required = Json::array()) {
  return Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// A value that cannot be converted comes back unchanged instead of raising an error, so that
// validation can report what was really sent. Under "integer" this holds for "-", for "4.5" and
// for twenty nines, which do not fit 64 bits.
TEST(Coerce, Conversions) {
  struct Case {
    Json schema;
    Json in;
    Json want;
  };
  // With several types allowed, a value that already fits one of them is left alone: "5" stays
  // text under integer or string, while 7 under string or null has to become "7". An empty string
  // turns into null where null is allowed beside integer. In the positional form of "items" each
  // element follows its own schema, so the third element "3", which has none, stays a string.
  const Case cases[] = {
      {{{"type", "integer"}}, " 42 ", 42},
      {{{"type", "integer"}}, "+7", 7},
      {{{"type", "integer"}}, "-", "-"},
      {{{"type", "integer"}}, "99999999999999999999", "99999999999999999999"},
      {{{"type", "integer"}}, "4.5", "4.5"},
      {{{"type", "integer"}}, true, 1},
      {{{"type", "number"}}, "5", 5.0},
      {{{"type", "number"}}, "abc", "abc"},
      {{{"type", "number"}}, "inf", "inf"},
      {{{"type", "number"}}, nullptr, 0},
      {{{"type", "boolean"}}, "True", "True"},
      {{{"type", "boolean"}}, "true", true},
      {{{"type", "boolean"}}, 0, false},
      {{{"type", "boolean"}}, 2, 2},
      {{{"type", {"integer", "null"}}}, "", nullptr},
      {{{"type", {"string", "null"}}}, 7, "7"},
      {{{"type", {"integer", "string"}}}, "5", "5"},
      {{{"type", "string"}}, 2.5, "2.5"},
      {{{"type", "string"}}, false, "false"},
      {{{"type", "string"}}, nullptr, ""},
      {{{"type", "array"}, {"items", {{"type", "integer"}}}}, {"1", "2"}, {1, 2}},
      {{{"type", "array"}, {"items", {{{"type", "integer"}}, {{"type", "boolean"}}}}}, {"1", "true", "3"},
       {1, true, "3"}},
      {{{"anyOf", {{{"type", "integer"}}, {{"type", "boolean"}}}}}, "true", true},
      {{{"anyOf", {{{"type", "integer"}}, {{"type", "string"}}}}}, "5", "5"},
      {{{"allOf", {{{"type", "integer"}}}}}, "3", 3},
      {{{"description", "no type"}}, "3", "3"},
      {{{"type", "object"}, {"additionalProperties", {{"type", "integer"}}}}, {{"a", "1"}}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    Json got = coerce(c.in, c.schema);
    EXPECT_EQ(got, c.want) << c.schema << " " << c.in;
    // Equality alone is too weak here: the JSON library treats 5 and 5.0 as equal, so only the
    // type shows that "5" under "number" became a floating-point value and " 42 " an integer.
    EXPECT_EQ(got.type(), c.want.type()) << c.schema << " " << c.in;
  }
}

// A null is dropped only if the property is optional and its schema refuses null. Here "s" goes;
// "r" stays because it is required, "free" because an empty schema accepts anything, and "n" and
// "u" because null is one of their alternatives.
TEST(NormalizeNulls, RemovesOnlyOptionalNonNullable) {
  Json schema = obj_schema({{"s", {{"type", "string"}}},
                            {"r", {{"type", "string"}}},
                            {"free", Json::object()},
                            {"n", {{"type", {"string", "null"}}}},
                            {"u", {{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}}},
                            {"list", {{"type", "array"}, {"items", obj_schema({{"x", {{"type", "integer"}}}})}}}},
                           {"r"});
  Json v = {{"s", nullptr}, {"r", nullptr},  {"free", nullptr},
            {"n", nullptr}, {"u", nullptr},  {"list", {{{"x", nullptr}}, {{"x", 1}}}}};
  // Works in place on v and goes down into array elements, so the "x" inside "list" is judged by
  // the item schema.
  normalize_optional_nulls(v, schema);
  // The first list element loses its only member but stays as an empty object: properties are
  // removed, array elements are not, so indexes keep their meaning.
  EXPECT_EQ(v, (Json{{"r", nullptr}, {"free", nullptr}, {"n", nullptr}, {"u", nullptr}, {"list", {Json::object(), {{"x", 1}}}}}));
  EXPECT_TRUE(accepts_null(Json::object()));
  EXPECT_FALSE(accepts_null(Json{{"type", "string"}}));
  EXPECT_FALSE(accepts_null(Json{{"oneOf", {{{"type", "string"}}}}}));
  // Entries of a "type" list that are not strings are skipped, and a "type" that is neither a
  // string nor a list gives no types at all.
  EXPECT_EQ(schema_types(Json{{"type", {"a", 1, "b"}}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(schema_types(Json{{"type", 5}}).empty());
}

TEST(ValidateToolArguments, PassesCoercedArguments) {
  Json schema = obj_schema({{"count", {{"type", "integer"}}}, {"opt", {{"type", "string"}}}}, {"count"});
  // The optional null has to go before coercion runs. Coercion turns a null under "string" into
  // "", so in the other order "opt" would survive as an empty string.
  auto r = validate_tool_arguments("t", schema, Json{{"count", " 42 "}, {"opt", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"count", 42}}));
  // Comparing with 42 would also pass for 42.0, so the integer type is checked separately.
  EXPECT_TRUE((*r)["count"].is_number_integer());
}

TEST(ValidateToolArguments, MessageListsEveryViolation) {
  Json schema = obj_schema({{"path", {{"type", "string"}}},
                            {"n", {{"type", "number"}}},
                            {"options", obj_schema({{"name", {{"type", "string"}}}}, {"name"})}},
                           {"path", "req"});
  // The required path keeps its null, which coercion turns into "".
  Json args = {{"n", "abc"}, {"options", Json::object()}, {"path", nullptr}};
  auto r = validate_tool_arguments("read", schema, args);
  ASSERT_FALSE(r.ok());
  // The missing property of an object comes before the faults found inside its properties. It is
  // reported under its own name, "req" or "options.name", and not under the object that lacks it.
  // The arguments printed at the end are the ones received, so "path" still shows null there
  // although coercion made it "" for the check.
  const std::string expected =
      "Validation failed for tool \"read\":\n"
      "  - req: \"req\" is a required property\n"
      "  - n: \"abc\" is not of type \"number\"\n"
      "  - options.name: \"name\" is a required property\n"
      "\n"
      "Received arguments:\n" +
      tavrin_platform::to_pretty(args, 2);
  EXPECT_EQ(r.error(), expected);
}

// An empty path is printed as "root". The second half shows what happens when a schema does not
// compile: the call still succeeds and the arguments come back as they were.
TEST(ValidateToolArguments, RootAndUncompilableSchema) {
  auto r = validate_tool_arguments("t", Json{{"type", "object"}}, Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("  - root: [] is not of type \"object\""), std::string::npos) << r.error();
  // The unresolvable reference under "a" stops the whole schema from compiling, so "b" goes
  // unchecked as well and keeps its "x", although its own schema is sound.
  auto bad = validate_tool_arguments(
      "t", Json{{"type", "object"}, {"properties", {{"a", {{"$ref", "#/nowhere"}}}, {"b", {{"type", "integer"}}}}}},
      Json{{"a", 1}, {"b", "x"}});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, (Json{{"a", 1}, {"b", "x"}}));
}

TEST(ValidateToolArguments, PatternThatCannotRunLeavesTheRestChecked) {
  // A lookahead has no RE2 form: only that keyword goes unchecked, and the
  // tool's log says so once however often the tool is called.
  const Json schema = obj_schema(
      {{"id", {{"type", "string"}, {"pattern", "^(?!tmp)[a-z]+$"}}}, {"count", {{"type", "integer"}}}}, {"id"});
  // One capture spans both calls, so that a second log line from the second call would be seen.
  testing::internal::CaptureStderr();
  // "tmpfile" is just what the lookahead would refuse. No complaint about "id" therefore proves
  // that the pattern was skipped, while the one about "count" proves that the rest was checked.
  auto wrong = validate_tool_arguments("lookahead_tool", schema, Json{{"id", "tmpfile"}, {"count", "many"}});
  auto right = validate_tool_arguments("lookahead_tool", schema, Json{{"id", "tmpfile"}, {"count", "3"}});
  // The capture ends before the first ASSERT, because an early return would leave stderr captured
  // for the tests that follow.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("  - count: \"many\" is not of type \"integer\""), std::string::npos) << wrong.error();
  EXPECT_EQ(wrong.error().find("  - id:"), std::string::npos) << wrong.error();
  ASSERT_TRUE(right.ok()) << right.error();
  EXPECT_EQ(*right, (Json{{"id", "tmpfile"}, {"count", 3}}));
  const std::string line = "a pattern of the tool's schema is not checked tool=lookahead_tool";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from one past the first hit finds a repeated line; npos means it was logged
  // once.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("^(?!tmp)[a-z]+$"), std::string::npos) << log;
}

TEST(Validator, Keywords) {
  struct Case {
    Json schema;
    Json value;
    bool valid;
  };
  const Case cases[] = {
      {{{"type", "integer"}}, 1.0, true},
      {{{"type", "integer"}}, 1.5, false},
      {{{"enum", {"a", "b"}}}, "b", true},
      {{{"enum", {"a", "b"}}}, "c", false},
      {{{"const", 3}}, 3.0, true},
      {{{"minimum", 1}, {"maximum", 3}}, 3, true},
      {{{"exclusiveMaximum", 3}}, 3, false},
      {{{"minimum", 3}, {"exclusiveMinimum", true}}, 3, false},
      {{{"multipleOf", 0.5}}, 1.5, true},
      {{{"multipleOf", 2}}, 3, false},
      {{{"minLength", 2}}, "\u00e9", false},
      {{{"maxLength", 1}}, "\u00e9", true},
      {{{"pattern", "^a+$"}}, "aaa", true},
      {{{"pattern", "b"}}, "abc", true},
      {{{"pattern", "^b"}}, "abc", false},
      {{{"minItems", 1}}, Json::array(), false},
      {{{"maxItems", 1}}, {1, 2}, false},
      {{{"uniqueItems", true}}, {1, 1.0}, false},
      {{{"minProperties", 1}}, Json::object(), false},
      {{{"additionalProperties", false}, {"properties", {{"a", true}}}}, {{"a", 1}, {"b", 2}}, false},
      {{{"additionalProperties", false}, {"patternProperties", {{"^x-", true}}}}, {{"x-a", 1}}, true},
      {{{"oneOf", {{{"type", "integer"}}, {{"type", "number"}}}}}, 1, false},
      {{{"oneOf", {{{"type", "integer"}}, {{"type", "string"}}}}}, 1, true},
      {{{"anyOf", {{{"type", "integer"}}, {{"type", "string"}}}}}, true, false},
      {{{"not", {{"type", "string"}}}}, "x", false},
      {{{"allOf", {{{"minimum", 1}}, {{"maximum", 2}}}}}, 3, false},
      {{{"$defs", {{"pos", {{"type", "integer"}, {"minimum", 1}}}}}, {"$ref", "#/$defs/pos"}}, 0, false},
      {{{"definitions", {{"s", {{"type", "string"}}}}}, {"items", {{"$ref", "#/definitions/s"}}}}, {"a", 1}, false},
      {{{"unknownKeyword", 5}}, 1, true},
      {false, 1, false},
      {true, 1, true},
  };
  for (const auto& c : cases) {
    auto v = Validator::build(c.schema);
    // This has to be an ASSERT, since the lines below read the built validator. It also ends the
    // table at the first schema that does not build.
    ASSERT_TRUE(v.ok()) << c.schema << ": " << v.error();
    EXPECT_EQ(v->is_valid(c.value), c.valid) << c.schema << " " << c.value;
    // is_valid and violations are separate entry points; checking both keeps a value from being
    // refused without a reason or accepted with one.
    EXPECT_EQ(v->violations(c.value).empty(), c.valid) << c.schema << " " << c.value;
  }
}

TEST(Validator, RejectsInvalidSchemasAndSurvivesCycles) {
  // In turn: an unknown type name, a keyword value of the wrong type, a local reference to
  // nothing, a reference to another document, a "required" that is not a list, and a schema that
  // is neither an object nor a boolean.
  for (const Json& bad : {Json{{"type", "bogus"}}, Json{{"pattern", 5}}, Json{{"$ref", "#/nope"}},
                          Json{{"$ref", "http://example.com/s"}}, Json{{"required", "a"}}, Json(5)}) {
    EXPECT_FALSE(Validator::build(bad).ok()) << bad;
  }
  // A reference cycle must not recurse forever.
  auto cyc = Validator::build(Json{{"$defs", {{"a", {{"$ref", "#/$defs/b"}}}, {"b", {{"$ref", "#/$defs/a"}}}}},
                                   {"$ref", "#/$defs/a"}});
  ASSERT_TRUE(cyc.ok());
  // The two definitions only point at each other and set no condition, so the value is accepted
  // once the cycle is noticed.
  EXPECT_TRUE(cyc->is_valid(1));
  // A recursive tree schema walks a deep value without trouble.
  auto tree = Validator::build(Json{{"type", "object"},
                                    {"properties", {{"child", {{"$ref", "#"}}}, {"v", {{"type", "integer"}}}}}});
  ASSERT_TRUE(tree.ok());
  Json deep = {{"v", 1}};
  // Each round wraps the previous object, so the outermost "v" is 99 and "child" can be followed
  // 100 times down to the first object.
  for (int i = 0; i < 100; ++i) deep = Json{{"child", deep}, {"v", i}};
  EXPECT_TRUE(tree->is_valid(deep));
  Json inner = deep;
  Json* cur = &inner;
  // cur points into inner and moves down 50 levels, so the assignment that follows spoils one "v"
  // in the middle and leaves the levels above and below it valid. Exactly one violation must come
  // out.
  for (int i = 0; i < 50; ++i) cur = &(*cur)["child"];
  (*cur)["v"] = "x";
  auto vs = tree->violations(inner);
  ASSERT_EQ(vs.size(), 1u);
  // Twelve characters are two whole "child." segments, enough to show that the path is built from
  // the root downwards.
  EXPECT_EQ(error_path(vs[0]).substr(0, 12), "child.child.");
  std::string deep_schema;
  // Each "not" is valid taken alone, so the 200 levels of nesting are the only ground on which
  // build can refuse this schema.
  for (int i = 0; i < 200; ++i) deep_schema += "{\"not\":";
  deep_schema += "true" + std::string(200, '}');
  EXPECT_FALSE(Validator::build(tavrin_platform::parse_json(deep_schema, 1000)).ok());
}

TEST(Validator, PatternsReadAsEcmaScript) {
  struct Case {
    const char* pattern;
    const char* text;  // as JSON string content, escapes and all
    bool valid;
  };
  // Unassigned U+0378 belongs to Cn and through it to Other, while the control character U+0001 is
  // in Other but not in Cn. U+02B0 is a modifier letter, hence a letter without being a cased one.
  // In [^\P{Cn}] the two negations cancel out, leaving the unassigned characters, so "a" fails. An
  // empty class [] matches nothing, which makes a[] unmatchable, whereas [^] takes any character,
  // a line feed included.
  const Case cases[] = {
      // Property escapes by long names, aliases and key=value forms.
      {R"(^\p{Letter}+$)", R"(h\u00e9llo)", true},
      {R"(^\p{Letter}+$)", R"(h3llo)", false},
      {R"(\p{Lu})", R"(aBc)", true},
      {R"(\p{Lu})", R"(abc)", false},
      {R"(^\p{Uppercase_Letter})", R"(\u00c9t\u00e9)", true},
      {R"(^\p{General_Category=Decimal_Number}+$)", R"(\u0661\u0662\u0663)", true},
      {R"(^\p{gc=Nd}+$)", R"(12a)", false},
      {R"(^\p{digit}+$)", R"(42)", true},
      {R"(^\P{Letter}+$)", R"(123)", true},
      {R"(^\P{Letter}+$)", R"(1a)", false},
      {R"(^\p{Script=Greek}+$)", R"(\u03b1\u03b2\u03b3)", true},
      {R"(^\p{Script=Greek}+$)", R"(abc)", false},
      {R"(^\p{sc=Cyrl}+$)", R"(\u043f\u0440\u0438)", true},
      {R"(^\p{Script=Latn}+$)", R"(\u03b1)", false},
      {R"(^[\p{Letter}\d_]+$)", R"(a1_\u00e9)", true},
      {R"(^[\p{Letter}\d_]+$)", R"(a-b)", false},
      {R"(^\p{Cased_Letter}$)", R"(a)", true},
      {R"(^\p{Cased_Letter}$)", R"(\u02b0)", false},
      {R"(^\p{Other}$)", R"(\u0378)", true},
      {R"(^\p{Other}$)", R"(a)", false},
      {R"(^\p{Cn}$)", R"(\u0378)", true},
      {R"(^\p{Cn}$)", R"(\u0001)", false},
      {R"(^[^\P{Cn}]$)", R"(a)", false},
      // \d and \w are ASCII; \s is every white space and line terminator.
      {R"(^\d+$)", R"(123)", true},
      {R"(^\d+$)", R"(\u0663)", false},
      {R"(^[\D]$)", R"(\u0663)", true},
      {R"(^\w+$)", R"(a_Z9)", true},
      {R"(^\w+$)", R"(\u00e9)", false},
      {R"(^\W$)", R"(\u00e9)", true},
      {R"(^\s$)", R"(\u00a0)", true},
      {R"(^\s$)", R"(\u000b)", true},
      {R"(^\s$)", R"(\ufeff)", true},
      {R"(^\S+$)", R"(a\u2003b)", false},
      {R"(^[\S]+$)", R"(\u00e9\u00a1)", true},
      // Escapes and forms spelled differently.
      {R"(^\u00e9$)", R"(\u00e9)", true},
      {R"(^\u{1F600}$)", R"(\ud83d\ude00)", true},
      {R"(^\uD83D\uDE00$)", R"(\ud83d\ude00)", true},
      {R"(^\cJ$)", R"(\n)", true},
      {R"(^[\b]$)", R"(\b)", true},
      {R"(^.$)", R"(\r)", false},
      {R"(^.$)", R"(\ud83d\ude00)", true},
      {R"(^[^]$)", R"(\n)", true},
      {R"(a[])", R"(a)", false},
      {R"(^[[]$)", R"([)", true},
      {R"(^(?<year>\d{4})-\d\d$)", R"(2024-05)", true},
  };
  for (const auto& c : cases) {
    const Json schema = {{"pattern", c.pattern}};
    auto v = Validator::build(schema);
    ASSERT_TRUE(v.ok()) << c.pattern << ": " << v.error();
    // A pattern left unchecked would accept every text and let the rows marked true pass for
    // nothing, so each one must really run. The [0] in the message is evaluated only when the
    // expectation fails, that is, when there is an entry to read.
    EXPECT_TRUE(v->unchecked_patterns().empty()) << c.pattern << ": " << v->unchecked_patterns()[0].reason;
    // Quoting the text and parsing it as JSON turns its escapes into characters, so \b becomes a
    // backspace. The pattern goes in raw, and its escapes are left for the translation to read.
    const Json text = tavrin_platform::parse_json("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(v->is_valid(text), c.valid) << c.pattern << " " << c.text;
  }
}

TEST(Validator, PatternsRe2CannotRunAreTheOnlyKeywordsLeftOut) {
  struct Case {
    Json schema;
    Json value;
    bool valid;
  };
  // "abcd" does not start with x, so it passes only because the lookahead is skipped; "ab" still
  // fails the length and 5 the type.
  const Json strings = {{"type", "string"}, {"minLength", 3}, {"pattern", "^(?=x)"}};
  // With one name pattern unable to run, it cannot be told whether an unknown name would have
  // matched it. "additionalProperties" therefore lets "other" through, while "fixed" and names
  // starting with k_ are still checked by their own schemas.
  const Json names = {{"type", "object"},
                      {"properties", {{"fixed", {{"type", "boolean"}}}}},
                      {"patternProperties", {{"^(?!x)n_", {{"type", "integer"}}}, {"^k_", {{"type", "integer"}}}}},
                      {"additionalProperties", false}};
  const Case cases[] = {
      {strings, "abcd", true},
      {strings, "ab", false},
      {strings, 5, false},
      {{{"pattern", R"(\p{Alphabetic})"}, {"maxLength", 1}}, "ab", false},
      {{{"pattern", R"([\p{Other}x])"}, {"maxLength", 1}}, "a", true},
      {{{"pattern", R"((a)\1)"}, {"enum", {"aa"}}}, "ab", false},
      {names, {{"k_a", "text"}}, false},
      {names, {{"fixed", 1}}, false},
      {names, {{"k_a", 1}, {"other", "anything"}}, true},
  };
  for (const auto& c : cases) {
    auto v = Validator::build(c.schema);
    ASSERT_TRUE(v.ok()) << c.schema << ": " << v.error();
    // The schema with two name patterns also lists just one: the entry names the pattern that
    // cannot run, not the keyword or schema around it.
    ASSERT_EQ(v->unchecked_patterns().size(), 1u) << c.schema;
    EXPECT_FALSE(v->unchecked_patterns()[0].reason.empty());
    EXPECT_EQ(v->is_valid(c.value), c.valid) << c.schema << " " << c.value;
    EXPECT_EQ(v->violations(c.value).empty(), c.valid) << c.schema << " " << c.value;
  }
}

// Draft 7 and draft 2020-12 as "$schema" names them.
const Json kDraft7 = "http://json-schema.org/draft-07/schema#";
const Json kDraft2020 = "https://json-schema.org/draft/2020-12/schema";

TEST(Validator, ArraysOfEachDialect) {
  struct Case {
    Json schema;
    Json value;
    bool valid;
  };
  const Json tuple = {{"prefixItems", {{{"type", "integer"}}, {{"type", "string"}}}}};
  // Element 0 is checked by "prefixItems" and the elements after it by "items". In [1, "a", "b"]
  // the number is therefore no fault, but in [1, 2] the 2 is.
  const Json tuple_then_strings = {{"prefixItems", {{{"type", "integer"}}}}, {"items", {{"type", "string"}}}};
  // "items": false refuses whatever comes after the prefix. It closes the length at two without
  // demanding two elements.
  const Json closed_pair = {{"prefixItems", {Json::object(), Json::object()}}, {"items", false}};
  // The older spelling of the same idea: a list under "items" gives the positions and
  // "additionalItems" rules the rest.
  const Json old_tuple = {{"items", {{{"type", "integer"}}}}, {"additionalItems", false}};
  Json named_2020 = tuple_then_strings;
  named_2020["$schema"] = kDraft2020;
  // Draft 7 does not know "prefixItems", so here "items" covers element 0 too: ["a"] passes and
  // [1] fails, the reverse of what named_2020 does with a leading number.
  Json named_7 = tuple_then_strings;
  named_7["$schema"] = kDraft7;
  Json old_tuple_2019 = old_tuple;
  old_tuple_2019["$schema"] = "https://json-schema.org/draft/2019-09/schema";
  // A value written {1} is an array of one element. Arrays shorter than the prefix pass, the empty
  // one included. In the "allOf" rows the prefix sits in a subschema and does not shield element 0
  // from the "items" outside it: [3, 5] meets the inner minimum of 3 but fails the outer 5.
  const Case cases[] = {
      // No "$schema": "prefixItems" and "items" as 2020-12 reads them...
      {{{"prefixItems", {Json::object()}}, {"items", false}}, {nullptr}, true},
      {{{"prefixItems", {Json::object()}}, {"items", false}}, {nullptr, nullptr}, false},
      {tuple, {1, "a"}, true},
      {tuple, {"a", 1}, false},
      {tuple, {1}, true},
      {tuple, {1, "a", true}, true},
      {tuple_then_strings, {1, "a", "b"}, true},
      {tuple_then_strings, {1, 2}, false},
      {tuple_then_strings, Json::array(), true},
      {closed_pair, {1, "x"}, true},
      {closed_pair, {1, "x", 2}, false},
      {{{"items", {{"type", "integer"}}}}, {1, 2}, true},
      {{{"items", {{"type", "integer"}}}}, {1, "x"}, false},
      {{{"allOf", {{{"prefixItems", {{{"minimum", 3}}}}}}}, {"items", {{"minimum", 5}}}}, {5, 5}, true},
      {{{"allOf", {{{"prefixItems", {{{"minimum", 3}}}}}}}, {"items", {{"minimum", 5}}}}, {3, 5}, false},
      {{{"properties", {{"pair", closed_pair}}}}, {{"pair", {"a", 1}}}, true},
      // ...and the array form of "items" as draft 7 reads it.
      {old_tuple, {1}, true},
      {old_tuple, {1, 2}, false},
      {{{"items", {{{"type", "integer"}}}}, {"additionalItems", {{"type", "string"}}}}, {1, "a"}, true},
      {{{"items", {{{"type", "integer"}}}}, {"additionalItems", {{"type", "string"}}}}, {1, 2}, false},
      {{{"items", {{{"type", "integer"}}}}}, {1, 2}, true},
      // A named dialect is followed.
      {named_2020, {1, "a"}, true},
      {named_2020, {1, 2}, false},
      {named_7, {"a"}, true},
      {named_7, {1}, false},
      {{{"$schema", kDraft7}, {"prefixItems", {{{"type", "integer"}}}}}, {"x"}, true},
      {old_tuple_2019, {1, 2}, false},
      {old_tuple_2019, {1}, true},
  };
  for (const auto& c : cases) {
    auto v = Validator::build(c.schema);
    ASSERT_TRUE(v.ok()) << c.schema << ": " << v.error();
    EXPECT_EQ(v->is_valid(c.value), c.valid) << c.schema << " " << c.value;
    EXPECT_EQ(v->violations(c.value).empty(), c.valid) << c.schema << " " << c.value;
  }
  // Draft 4 is handled as Draft7, with or without the closing "#", and a schema that names no
  // dialect is read as Current.
  EXPECT_EQ(dialect_of(Json{{"$schema", kDraft7}}), Dialect::Draft7);
  EXPECT_EQ(dialect_of(Json{{"$schema", "http://json-schema.org/draft-04/schema"}}), Dialect::Draft7);
  EXPECT_EQ(dialect_of(Json{{"$schema", kDraft2020}}), Dialect::Current);
  EXPECT_EQ(dialect_of(Json::object()), Dialect::Current);
}

TEST(ValidateToolArguments, TupleElementsAreCoercedByTheirOwnSchemas) {
  const Json range = {{"type", "array"},
                      {"prefixItems", {{{"type", "string"}}, {{"type", "integer"}}}},
                      {"items", false}};
  const Json labels = {{"type", "array"}, {"prefixItems", {{{"type", "string"}}}}, {"items", {{"type", "integer"}}}};
  const Json schema = obj_schema({{"range", range}, {"labels", labels}});
  // Position decides the conversion: "5" and "7" stay text because their first element is a
  // string, "2" becomes a number by its own entry, and "8" and "9" by the "items" that covers the
  // rest.
  auto r = validate_tool_arguments("t", schema, Json{{"range", {"5", "2"}}, {"labels", {"7", "8", "9"}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"range", {"5", 2}}, {"labels", {"7", 8, 9}}}));
  auto long_range = validate_tool_arguments("t", schema, Json{{"range", {"a", 1, 2}}});
  ASSERT_FALSE(long_range.ok());
  // Array indexes in a path count from zero, so "range.2" is the third element, the one "items":
  // false turns away.
  EXPECT_NE(long_range.error().find("  - range.2: False schema does not allow 2"), std::string::npos)
      << long_range.error();
}

TEST(Validator, ADraft7RefStandsAlone) {
  struct Case {
    Json dialect;  // null: no "$schema"
    Json schema;
    Json value;
    bool valid;
  };
  // The reference and "maxItems" stand side by side on "foo". A list of three passes where the
  // reference hides its neighbours and fails where both count. The dialect is named at the root,
  // so it has to carry down to this subschema.
  const Json limited = {{"definitions", {{"list", {{"type", "array"}}}}},
                        {"properties", {{"foo", {{"$ref", "#/definitions/list"}, {"maxItems", 2}}}}}};
  // Read together, integer and string leave no value that passes, so 5 fails without a dialect;
  // under draft 7 only the reference counts and 5 is accepted.
  const Json at_root = {{"definitions", {{"int", {{"type", "integer"}}}}}, {"$ref", "#/definitions/int"},
                        {"type", "string"}};
  const Case cases[] = {
      {kDraft7, limited, {{"foo", {1, 2, 3}}}, true},
      {kDraft7, limited, {{"foo", "x"}}, false},
      {"http://json-schema.org/draft-04/schema#", limited, {{"foo", {1, 2, 3}}}, true},
      {nullptr, limited, {{"foo", {1, 2, 3}}}, false},
      {kDraft2020, limited, {{"foo", {1, 2, 3}}}, false},
      {kDraft7, at_root, 5, true},
      {kDraft7, at_root, "x", false},
      {nullptr, at_root, 5, false},
      // What stands beside the reference is not read at all.
      {kDraft7, {{"definitions", {{"any", true}}}, {"$ref", "#/definitions/any"}, {"type", "bogus"}}, 1, true},
  };
  for (const auto& c : cases) {
    Json schema = c.schema;
    if (!c.dialect.is_null()) schema["$schema"] = c.dialect;
    auto v = Validator::build(schema);
    ASSERT_TRUE(v.ok()) << schema << ": " << v.error();
    EXPECT_EQ(v->is_valid(c.value), c.valid) << schema << " " << c.value;
    EXPECT_EQ(v->violations(c.value).empty(), c.valid) << schema << " " << c.value;
  }
}

// A value nested `levels` arrays deep around `leaf`.
Json nested(int levels, Json leaf) {
  Json v = std::move(leaf);
  // Json::array says outright that v is to be wrapped, since plain braces around a single JSON
  // value can be taken as a copy of it. nested(2, 1) gives [[1]].
  for (int i = 0; i < levels; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(Validator, AlternativesOverARecursiveRefTakePolynomialTime) {
  // Every alternative walks the whole rest of the value before it is
  // decided: without remembering outcomes each level doubles the work.
  const Json walks = {{"type", "array"}, {"items", {{"$ref", "#"}}}};
  Json walks_then_fails = walks;
  // nested() puts exactly one element in each array, so "maxItems": 1 holds at every level and its
  // negation fails. This alternative therefore refuses each of those arrays, leaving plain walks
  // as the one that can accept.
  walks_then_fails["not"] = {{"maxItems", 1}};
  const Json integer = {{"type", "integer"}};
  const Json any_of = {{"anyOf", {walks_then_fails, walks_then_fails, walks, integer}}};
  const Json one_of = {{"oneOf", {walks_then_fails, walks, integer}}};
  // Both branches send every item back to the root, which gives two equal checks of the same
  // element per level.
  const Json all_of = {{"type", {"array", "integer"}},
                       {"allOf", {{{"items", {{"$ref", "#"}}}}, {{"items", {{"$ref", "#"}}}}}}};
  struct Case {
    const char* name;
    Json schema;
    int levels;
    Json leaf;
    bool valid;
  };
  // Three schema applications per level: past about 85 levels the
  // recursion limit decides, as it always did.
  const Case cases[] = {
      {"anyOf", any_of, 40, 1, true},      {"anyOf", any_of, 120, 1, false}, {"anyOf", any_of, 40, "x", false},
      {"oneOf", one_of, 40, 1, true},      {"oneOf", one_of, 120, 1, false}, {"allOf", all_of, 80, 1, true},
      {"allOf", all_of, 120, 1, false},
  };
  for (const auto& c : cases) {
    auto v = Validator::build(c.schema);
    ASSERT_TRUE(v.ok()) << c.name;
    const Json value = nested(c.levels, c.leaf);
    EXPECT_EQ(v->is_valid(value), c.valid) << c.name << " " << c.levels;
    const auto vs = v->violations(value);
    EXPECT_EQ(vs.empty(), c.valid) << c.name << " " << c.levels;
    // When no alternative fits, one violation at the outermost value stands for all that went
    // wrong below. "allOf" is left out because it passes on the violations of its branches
    // instead.
    if (!c.valid && std::string(c.name) != "allOf") {
      ASSERT_EQ(vs.size(), 1u) << c.name;
      EXPECT_EQ(vs[0].instance_path, "");
      EXPECT_NE(vs[0].message.find("is not valid under any of the given schemas"), std::string::npos);
    }
  }
  // Both allOf branches report the same leaf, so the list doubles with each
  // level; it is cut long before that matters, and every entry is the leaf's.
  auto v = Validator::build(all_of);
  ASSERT_TRUE(v.ok());
  // Unlimited, two reports per level over 80 levels would come to 2^80 entries for the single bad
  // leaf.
  const auto vs = v->violations(nested(80, "x"));
  ASSERT_FALSE(vs.empty());
  EXPECT_LE(vs.size(), 1000u);
  for (const auto& violation : vs) {
    // Each array level adds "/0" to the path, two characters, so a leaf 80 levels down has a path
    // of 160.
    EXPECT_EQ(violation.instance_path.size(), 160u);
    EXPECT_EQ(violation.message, "\"x\" is not of types \"array\", \"integer\"");
  }
}

// A missing property's name is appended to the path of its object, which at the root leaves the
// name alone. Empty segments are dropped and slashes become dots, but "~1" is kept as it stands
// and not turned back into a slash.
TEST(ErrorPath, Forms) {
  EXPECT_EQ(error_path(Violation{"", std::nullopt, "m"}), "root");
  EXPECT_EQ(error_path(Violation{"", "name", "m"}), "name");
  EXPECT_EQ(error_path(Violation{"//items/0//a~1b", std::nullopt, "m"}), "items.0.a~1b");
}

}  // namespace
