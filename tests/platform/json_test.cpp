/*
 * Checks the JSON wrapper's nesting limit, its handling of broken UTF-8 on output, and its key
 * orders: to_compact keeps an OrderedJson's insertion order, while to_sorted_compact sorts at each
 * level.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

using namespace tavrin_platform;

TEST(Json, DepthLimitRefusesDeepNesting) {
  // 128 open brackets are the deepest input accepted, 129 the first refused.
  std::string ok(128, '['), bad(129, '[');
  ok += std::string(128, ']');
  bad += std::string(129, ']');
  EXPECT_NO_THROW(parse_json(ok));
  EXPECT_THROW(parse_json(bad), JsonError);
  EXPECT_TRUE(try_parse_json(bad).is_discarded());
  EXPECT_THROW(parse_json("{\"a\":1} x"), JsonError);
}

TEST(Json, WritingNeverThrowsOnInvalidUtf8) {
  // The literal is split because \xff would otherwise take the b as another hex digit.
  Json j = {{"k", std::string("a\xff" "b")}};
  EXPECT_EQ(to_compact(j), "{\"k\":\"a\xef\xbf\xbd" "b\"}");
}

TEST(Json, SortedOutputUsesByteOrder) {
  OrderedJson j = OrderedJson::object();
  j["b"] = 1;
  j["B"] = 2;
  // By bytes, B (42) sorts before a (61), and the two-byte key starting with c3 after z (7a).
  j["a"] = OrderedJson::object({{"z", 1}, {"\xc3\xa9", 2}, {"y", 3}});
  EXPECT_EQ(to_compact(j), "{\"b\":1,\"B\":2,\"a\":{\"z\":1,\"\xc3\xa9\":2,\"y\":3}}");
  EXPECT_EQ(to_sorted_compact(j), "{\"B\":2,\"a\":{\"y\":3,\"z\":1,\"\xc3\xa9\":2},\"b\":1}");
  EXPECT_EQ(to_compact(to_ordered(to_sorted(j))), to_sorted_compact(j));
}
