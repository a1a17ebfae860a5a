#include <gtest/gtest.h>

#include <random>

#include "platform/sse.hpp"
#include "sse_reference.hpp"

namespace {

using namespace std::string_literals;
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
      // A CR alone ends no line, and "\n\r\n" is no blank line.
      {"data: a\rdata: b\n\n", {{std::nullopt, "a\rdata: b"}}},
      {"data: a\n\r\ndata: b\n\n", {{std::nullopt, "a\nb"}}},
      // The first blank line of either kind ends the block.
      {"data: a\n\r\n\r\ndata: b\n\n", {{std::nullopt, "a"}, {std::nullopt, "b"}}},
      {"data: x\r\n\r\n\r\n\r\ndata: y\r\n\r\n", {{std::nullopt, "x"}, {std::nullopt, "y"}}},
      {"data:\n\n", {{std::nullopt, ""}}},
      {"data:a:b\n\n", {{std::nullopt, "a:b"}}},
      {"event\n\n", {{"", ""}}},
      {":\n\n", {}},
      {" data: x\n\n", {}},
      {"retry: 10\ndata: x\n\n", {{std::nullopt, "x"}}},
      {"id: a\0b\ndata: x\n\n"s, {{std::nullopt, "x"}}},
      {"data: a\0b\n\n"s, {{std::nullopt, "a\0b"s}}},
      // Each ill-formed subpart of the text is one U+FFFD.
      {"data: \xE2\x82\n\n", {{std::nullopt, "\xEF\xBF\xBD"}}},
      {"data: \xED\xA0\x80\n\n", {{std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"data: \xC0\xAF\n\n", {{std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"data: \xF4\x90\x80\x80\n\n", {{std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"data: \xF0\x9F\x98\x80\n\n", {{std::nullopt, "\xF0\x9F\x98\x80"}}},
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

// A stream of multi-byte characters and both kinds of blank line, cut in
// two at every byte: the events of both pushes are those of the whole.
TEST(SseParser, EveryCutGivesTheEventsOfTheWhole) {
  const std::string stream =
      "event: caf\xC3\xA9\r\ndata: \xF0\x9F\x98\x80 \xE2\x82\xAC\r\n\r\n: c\ndata: \xC3\xA9\n\ndata: x\r\n\r\n";
  const std::vector<SseEvent> whole = {{"caf\xC3\xA9", "\xF0\x9F\x98\x80 \xE2\x82\xAC"}, {std::nullopt, "\xC3\xA9"},
                                       {std::nullopt, "x"}};
  ASSERT_EQ(feed(stream), whole);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseParser p;
    auto got = p.push(std::string_view(stream).substr(0, cut));
    for (auto& e : p.push(std::string_view(stream).substr(cut))) got.push_back(std::move(e));
    EXPECT_EQ(got, whole) << "cut at " << cut;
  }
}

// Streams built of every piece a boundary can be made or broken from, cut
// into pushes of every size: after each push, the events so far are those
// the plain reading finds in the bytes so far.
TEST(SseParser, AnswersAsThePlainReadingOfTheBytesSoFar) {
  const std::string pieces[] = {"\n", "\r", "\r\n", "\n\n", "\r\n\r\n", "\r\r\n", "\n\r\n", "data: ", "data:",
                                "event: e", "event:", ": c", "x", "\xC3\xA9", "\xFF", "\xE2\x82", "id: 1", "data",
                                "retry: 5", "\xF0\x9F", "\x98\x80", "\xED\xA0\x80", "\xEF\xBB\xBF", "\0"s, " ",
                                std::string(40, 'y')};
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string stream;
    const std::size_t n = rng() % 30;
    for (std::size_t i = 0; i < n; ++i) stream += pieces[rng() % std::size(pieces)];
    SseParser parser;
    std::vector<SseEvent> so_far;
    const std::size_t most = 1 + rng() % 12;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t k = std::min<std::size_t>(1 + rng() % most, stream.size() - pos);
      for (auto& e : parser.push(std::string_view(stream).substr(pos, k))) so_far.push_back(std::move(e));
      pos += k;
      ASSERT_EQ(so_far, tavrin_test::reference_sse_events(std::string_view(stream).substr(0, pos)))
          << testing::PrintToString(stream) << " after " << pos;
    }
  }
}

}  // namespace
