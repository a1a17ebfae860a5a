/*
 * Pins how text is cut to a line limit and a byte limit, from the head or from the tail, and the
 * counters and flags that describe the cut. Many cases give both functions the same text, so the
 * difference between keeping the first and the last lines shows directly. The later tests cover
 * the JSON form, the formatting of sizes, the shortening of a single line, and path resolution,
 * which depends on HOME.
 */
#include "agent/tools/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/tools/paths.hpp"

using namespace tavrin_agent::tools;
using namespace tavrin_agent::tools::truncate;

namespace {
std::string lines_upto(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}
}  // namespace

TEST(Truncate, NothingCutKeepsTheTextWithItsFinalLineFeed) {
  // Both functions are called through one pointer type, so they must share a signature. Default
  // arguments do not apply through a pointer, hence the explicit {}.
  for (auto* f : {&truncate_head, &truncate_tail}) {
    auto r = (*f)("a\nb\n", {});
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.content, "a\nb\n");
    // A final line feed ends a line and does not open an empty one: "a\nb\n" is 2 lines in 4
    // bytes.
    EXPECT_EQ(r.total_lines, 2u);
    EXPECT_EQ(r.total_bytes, 4u);
    EXPECT_EQ(r.output_lines, 2u);
    EXPECT_FALSE(r.truncated_by);

    auto empty = (*f)("", {});
    EXPECT_FALSE(empty.truncated);
    EXPECT_EQ(empty.total_lines, 0u);
    EXPECT_EQ(empty.output_bytes, 0u);

    // A lone feed is one empty line, whereas the empty text above has no line at all.
    auto lf = (*f)("\n", {});
    EXPECT_FALSE(lf.truncated);
    EXPECT_EQ(lf.total_lines, 1u);
    EXPECT_EQ(lf.content, "\n");
  }
}

TEST(Truncate, LineLimitKeepsHeadOrTail) {
  // One line more than the default limit of 2000, so each function drops exactly one. The text
  // takes about 19 KB, well under the byte limit, which therefore plays no part.
  auto text = lines_upto(2001);
  auto head = truncate_head(text);
  EXPECT_TRUE(head.truncated);
  EXPECT_EQ(head.truncated_by, TruncatedBy::Lines);
  EXPECT_EQ(head.output_lines, 2000u);
  EXPECT_TRUE(head.content.starts_with("line 1\n"));
  // Kept lines are joined by feeds with none after the last, although the input had one there.
  EXPECT_TRUE(head.content.ends_with("\nline 2000"));

  auto tail = truncate_tail(text);
  EXPECT_EQ(tail.truncated_by, TruncatedBy::Lines);
  EXPECT_EQ(tail.output_lines, 2000u);
  EXPECT_TRUE(tail.content.starts_with("line 2\n"));
  EXPECT_TRUE(tail.content.ends_with("\nline 2001"));
  EXPECT_EQ(tail.output_bytes, tail.content.size());
  EXPECT_EQ(tail.total_lines, 2001u);
}

TEST(Truncate, ByteLimit) {
  // From the front, "aaaaa\nbbbbb" would take 11 of the 10 bytes allowed, so only the first line
  // stays. From the back, "bbbbb\ncc" takes 8 and fits, while the first line would bring it to 14.
  auto head = truncate_head("aaaaa\nbbbbb\ncc", {std::nullopt, 10});
  EXPECT_EQ(head.content, "aaaaa");
  EXPECT_EQ(head.output_lines, 1u);
  EXPECT_EQ(head.output_bytes, 5u);
  EXPECT_EQ(head.truncated_by, TruncatedBy::Bytes);

  auto tail = truncate_tail("aaaaa\nbbbbb\ncc", {std::nullopt, 10});
  EXPECT_EQ(tail.content, "bbbbb\ncc");
  EXPECT_EQ(tail.truncated_by, TruncatedBy::Bytes);

  // Over the byte limit only by the final line feed: every line stays.
  auto only_lf = truncate_tail("aaaa\nbbbb\n", {std::nullopt, 9});
  EXPECT_TRUE(only_lf.truncated);
  EXPECT_EQ(only_lf.content, "aaaa\nbbbb");
  // The text has 10 bytes against a limit of 9, and without its final feed it takes 4 + 1 + 4 = 9.
  // No line had to go, and the cause reported is Lines.
  EXPECT_EQ(only_lf.truncated_by, TruncatedBy::Lines);
}

// Empty lines, leading and trailing feeds: the cut text is always whole
// lines of the input joined by feeds.
TEST(Truncate, EmptyLinesAtTheEdges) {
  struct Case {
    const char* text;
    std::size_t max_lines;
    const char* head;
    const char* tail;
  };
  // The first text is four lines: "", "", "a" and "". Two from the head join to "\n", two from the
  // tail to "a\n". In the last case the tail keeps one empty line, so its content is "" while
  // output_lines is still 1.
  const Case cases[] = {
      {"\n\na\n\n", 2, "\n", "a\n"},
      {"\n\na\n\n", 3, "\n\na", "\na\n"},
      {"a\n\n\nb", 2, "a\n", "\nb"},
      {"\n\n\n", 2, "\n", "\n"},
      {"x\n\n", 1, "x", ""},
  };
  for (const auto& c : cases) {
    const TruncationOptions options{c.max_lines, std::nullopt};
    const auto head = truncate_head(c.text, options);
    const auto tail = truncate_tail(c.text, options);
    EXPECT_EQ(head.content, c.head) << c.text;
    EXPECT_EQ(tail.content, c.tail) << c.text;
    EXPECT_EQ(head.output_lines, c.max_lines) << c.text;
    EXPECT_EQ(tail.output_lines, c.max_lines) << c.text;
    EXPECT_EQ(tail.total_lines, head.total_lines);
  }
}

TEST(Truncate, OverlongSingleLine) {
  // 60000 bytes on one line exceed the default limit of 51200. The head keeps no part of a line
  // that does not fit and sets a flag to explain its empty content; the tail keeps the last 51200
  // bytes and marks the line as partial.
  std::string line(60000, 'x');
  auto head = truncate_head(line);
  EXPECT_EQ(head.content, "");
  EXPECT_TRUE(head.first_line_exceeds_limit);
  EXPECT_EQ(head.truncated_by, TruncatedBy::Bytes);

  auto tail = truncate_tail(line);
  EXPECT_EQ(tail.content.size(), 51200u);
  EXPECT_TRUE(tail.last_line_partial);
  EXPECT_EQ(tail.output_lines, 1u);
  EXPECT_EQ(tail.truncated_by, TruncatedBy::Bytes);

  // The cut moves forward past a split character: "é" is two bytes.
  std::string wide;
  for (int i = 0; i < 30000; ++i) wide += "\xC3\xA9";
  // Five bytes cover two whole characters and half of a third; dropping that half leaves four.
  auto cut = truncate_tail(wide, {std::nullopt, 5});
  EXPECT_EQ(cut.content, "\xC3\xA9\xC3\xA9");
}

TEST(Truncate, JsonFormHasElevenKeys) {
  auto j = to_json(truncate_tail(lines_upto(2001)));
  // Only three keys are checked by name, so the count is what notices a key added or lost.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["truncated_by"], "lines");
  EXPECT_EQ(j["max_bytes"], 51200);
  EXPECT_EQ(j["first_line_exceeds_limit"], false);
  EXPECT_TRUE(to_json(truncate_tail("x"))["truncated_by"].is_null());
}

TEST(Truncate, FormatSizeAndTruncateLine) {
  EXPECT_EQ(format_size(0), "0B");
  EXPECT_EQ(format_size(1023), "1023B");
  EXPECT_EQ(format_size(1024), "1.0KB");
  // 1280 / 1024 is exactly 1.25, halfway between two results, and the lower one is expected.
  EXPECT_EQ(format_size(1280), "1.2KB");
  EXPECT_EQ(format_size(51200), "50.0KB");
  EXPECT_EQ(format_size(1024 * 1024), "1.0MB");
  EXPECT_EQ(format_size(67108864), "64.0MB");

  std::string long_line(600, 'a');
  // The limit applies to the kept text alone; the marker comes on top, so the result is longer
  // than 500.
  auto [cut, was_cut] = truncate_line(long_line, 500);
  EXPECT_TRUE(was_cut);
  EXPECT_EQ(cut, std::string(500, 'a') + "... [truncated]");
  auto [same, not_cut] = truncate_line(std::string(500, 'a'), 500);
  EXPECT_FALSE(not_cut);
  EXPECT_EQ(same.size(), 500u);
  std::string wide;
  for (int i = 0; i < 3; ++i) wide += "\xC3\xA9";
  // The limit counts characters, not bytes: two characters of two bytes each stay.
  EXPECT_EQ(truncate_line(wide, 2).first, "\xC3\xA9\xC3\xA9... [truncated]");
}

TEST(ResolveToCwd, Table) {
  // setenv may invalidate the pointer from getenv, so the value is copied first. Afterwards
  // old_home only tells whether HOME was set.
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", "/home/u", 1);
  // Surrounding spaces are dropped, a leading "~" counts as home only when alone or before a
  // slash, and ".." is joined without being resolved.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  notes.txt ", "/w/notes.txt"}, {"~/x", "/home/u/x"}, {"~//x", "/home/u/x"}, {"~", "/home/u/"},
      {"/etc/hosts", "/etc/hosts"},     {"../x", "/w/../x"},  {"~x", "/w/~x"},       {"", "/w/"},
      {"   ", "/w/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_to_cwd(c.in, "/w").string(), c.out) << c.in;
  // Without HOME the tilde is dropped and the rest lands under the working directory.
  unsetenv("HOME");
  EXPECT_EQ(resolve_to_cwd("~/x", "/w").string(), "/w/x");
  // Later tests in the same process see the environment too, so the old value goes back.
  if (old_home) setenv("HOME", saved.c_str(), 1);
}
