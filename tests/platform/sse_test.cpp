#include <gtest/gtest.h>

#include <random>

#include "platform/sse.hpp"
#include "sse_by_position.hpp"

namespace {

using tavrin_platform::sse::SseEvent;
using tavrin_platform::sse::SseParser;

std::vector<SseEvent> feed(const std::string& s) {
  SseParser p;
  return p.push(s);
}

TEST(SseParser, Cases) {
  struct Case {
    std::string in;
    std::vector<SseEvent> want;
  };
  const Case cases[] = {
      {"data: a\r\ndata: b\r\n\r\n", {{std::nullopt, "a\nb"}}},
      {"data:a\n\n", {{std::nullopt, "a"}}},
      {"data:  a\n\n", {{std::nullopt, " a"}}},
      {"data\ndata\n\n", {{std::nullopt, "\n"}}},
      {"event: ping\n\n", {{"ping", ""}}},
      {": comment\n\n", {}},
      {"id: 5\nretry: 10\n\n", {}},
      {"Data: x\n\n", {}},
      {"event: a\nevent: b\ndata: d\n\n", {{"b", "d"}}},
      {"data: a\r\n\n", {{std::nullopt, "a"}}},
      {"data: last", {}},
      {"data: \xff\n\n", {{std::nullopt, "\xEF\xBF\xBD"}}},
      {"event: x\ndata: 1\n\ndata: 2\n\n", {{"x", "1"}, {std::nullopt, "2"}}},
      {"data: a\r\r\n\n", {{std::nullopt, "a\r"}}},
      {"data: a\r\r\ndata: b\n\n", {{std::nullopt, "a\nb"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.in), c.want) << c.in;
}

TEST(SseParser, KeepsIncompleteBlockAcrossPushes) {
  SseParser p;
  auto first = p.push("data: a\n\ndata: b");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].data, "a");
  EXPECT_TRUE(p.push("\n").empty());
  auto second = p.push("\n");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].data, "b");
}

TEST(SseParser, BoundarySplitAcrossPushes) {
  SseParser p;
  EXPECT_TRUE(p.push("data: a\r").empty());
  EXPECT_TRUE(p.push("\n\r").empty());
  auto out = p.push("\ndata: b\n\n");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, "a");
  EXPECT_EQ(out[1].data, "b");
}

TEST(SseParser, RandomChunkingGivesSameEvents) {
  std::string stream;
  std::vector<SseEvent> want;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string data = "{\"n\":" + std::to_string(i) + ",\"t\":\"\xF0\x9F\x98\x80 caf\xC3\xA9\"}";
    const bool crlf = i % 3 == 0;
    const std::string nl = crlf ? "\r\n" : "\n";
    if (i % 5 == 0) {
      stream += "event: delta" + nl;
      want.push_back({"delta", data + "\nmore"});
      stream += "data: " + data + nl + "data: more" + nl + nl;
    } else {
      want.push_back({std::nullopt, data});
      stream += ": keep-alive" + nl + "data: " + data + nl + nl;
    }
  }
  for (int round = 0; round < 20; ++round) {
    SseParser p;
    std::vector<SseEvent> got;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, round == 0 ? 1 : 64)(rng);
      n = std::min(n, stream.size() - pos);
      for (auto& e : p.push(std::string_view(stream).substr(pos, n))) got.push_back(std::move(e));
      pos += n;
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST(SseParser, LargeEventInSmallPushesStaysLinear) {
  // 8 MB in 1 KB pushes: rescanning the buffer on every push would take
  // minutes; a remembered scan position keeps this well under a second.
  SseParser p;
  const std::string chunk(1024, 'x');
  EXPECT_TRUE(p.push("data: ").empty());
  for (int i = 0; i < 8 * 1024; ++i) ASSERT_TRUE(p.push(chunk).empty());
  auto out = p.push("\n\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), 8u * 1024 * 1024);
  // The room it needed is given back; the stream goes on.
  EXPECT_TRUE(p.push("data: b\n").empty());
  EXPECT_EQ(p.push("\n"), (std::vector<SseEvent>{{std::nullopt, "b"}}));
}

// Streams built of every piece a boundary can be made or broken from, cut
// into pushes of every size: the events, and how they fall into pushes,
// are those of the reading one position at a time.
TEST(SseParser, AnswersAsTheReadingOnePositionAtATime) {
  const std::string pieces[] = {"\n", "\r", "\r\n", "\n\n", "\r\n\r\n", "\r\r\n", "\n\r\n", "data: ", "data:",
                                "event: e", "event:", ": c", "x", "\xC3\xA9", "\xFF", "\xE2\x82", "id: 1", "data",
                                std::string(40, 'y')};
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string stream;
    const std::size_t n = rng() % 30;
    for (std::size_t i = 0; i < n; ++i) stream += pieces[rng() % std::size(pieces)];
    SseParser fast;
    tavrin_test::SseParserByPosition reference;
    const std::size_t most = 1 + rng() % 12;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t k = std::min<std::size_t>(1 + rng() % most, stream.size() - pos);
      const auto piece = std::string_view(stream).substr(pos, k);
      ASSERT_EQ(fast.push(piece), reference.push(piece)) << testing::PrintToString(stream) << " at " << pos;
      pos += k;
    }
  }
}

}  // namespace
