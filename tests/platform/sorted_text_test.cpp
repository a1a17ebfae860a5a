/*
 * Checks that append_sorted_keys reorders the object keys of a JSON text without changing anything
 * else, by comparing its result with what written_back makes of the same text. The input is either
 * a record written by to_text or a literal, and malformed text must throw.
 */
#include "platform/sorted_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/json.hpp"
#include "platform/record.hpp"
#include "written_back.hpp"

namespace rec = tavrin_platform::record;
using tavrin_platform::Json;

namespace {

std::string sorted(std::string_view text) {
  std::string out;
  // The call appends, so out starts empty; an exception passes through to the caller, which the
  // refusal test needs.
  rec::append_sorted_keys(out, text);
  return out;
}

using tavrin_test::written_back;

struct Leaf {
  std::string zeta;
  double alpha = 0;
  static const rec::Spec<Leaf>& record_spec() {
    // The spec is built on the first call and never deleted, so the reference stays valid even
    // while other statics are destroyed at exit.
    static const auto& spec = *new auto(rec::Spec<Leaf>::record("Leaf").required("zeta", &Leaf::zeta).required("alpha", &Leaf::alpha));
    return spec;
  }
};

struct Tree {
  std::string name;
  std::vector<Leaf> leaves;
  Json extra;
  std::optional<Leaf> best;
  std::uint64_t count = 0;
  static const rec::Spec<Tree>& record_spec() {
    static const auto& spec = *new auto(rec::Spec<Tree>::record("Tree")
                                            .required("name", &Tree::name)
                                            .required("leaves", &Tree::leaves)
                                            .required("extra", &Tree::extra)
                                            .optional("best", &Tree::best)
                                            .required("count", &Tree::count));
    return spec;
  }
};

TEST(SortedText, PutsEveryObjectsKeysInTheOrderAJsonKeeps) {
  Tree t;
  // Braces, quotes and backslashes inside a string must not be taken for structure.
  t.name = "caf\u00e9 \"q\" {not an object} \\ \x01 \U0001F600";
  t.leaves = {{"z", 1.5}, {"", -0.0}};
  t.extra = Json{{"b", {{"y", 1}, {"x", Json::array({Json::object(), Json{{"k", "v"}}})}}}, {"a", nullptr}};
  t.best = Leaf{"[\"]", 1e300};
  t.count = 18446744073709551615u;
  const auto text = rec::to_text(t);
  EXPECT_EQ(sorted(text), written_back(text));
  // This pins the order without written_back: best moves ahead of name, and within it alpha moves
  // ahead of zeta.
  EXPECT_EQ(sorted(text).substr(0, 16), "{\"best\":{\"alpha\"");
}

TEST(SortedText, MatchesTheJsonOnHandWrittenShapes) {
  for (const std::string_view text : {
           R"({})",
           R"([])",
           R"("just a string")",
           R"(12.5)",
           R"(null)",
           R"([{"b":1,"a":2},[{"d":[],"c":{}}],"{\"z\":1,\"y\":2}"])",
           R"({"b":"x\"}","a":"\\"})",
           R"({"a\"":1,"a":2,"a!":3,"a\\":4})",
           R"({"\u0001":1,"\u0000":2," ":3})",
           "{\"\u00e9\":1,\"z\":2,\"\U0001F600\":3}",
           R"({"k":1,"j":2,"k":3})",
           R"({"outer":{"k":{"z":1},"k":{"y":2}}})",
       }) {
    EXPECT_EQ(sorted(text), written_back(text)) << text;
  }
}

TEST(SortedText, RefusesTextThatIsNotOneCompactValue) {
  // "{\"a\" :1}" is valid JSON and is refused only for its space.
  for (const std::string_view text : {"", "{", "[", "{\"a\":1", "{\"a\":1}x", "[1]x", "\"open", "{\"a\" :1}",
                                      "{a:1}", "{\"a\":}", "{}{}", "[{\"a\":1},]"}) {
    EXPECT_THROW(sorted(text), std::invalid_argument) << text;
  }
}

}  // namespace
