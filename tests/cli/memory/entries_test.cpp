#include <thread>

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace {

using namespace tavrin::memory;
using tavrin_test::local_at;
using tavrin_test::MemoryTest;
using tavrin_test::slurp;

const std::string D = " \u00b7 ";

class MemoryEntries : public MemoryTest {
 protected:
  std::int64_t now = local_at("2026-03-08", "12:00");
  std::string today = "2026-03-08";
};

TEST(MemoryText, NormaliseAndFactOf) {
  const std::vector<std::pair<std::string, std::string>> norm = {
      {"  a   b \t c  ", "a b c"}, {"- - fact", "fact"}, {"- - ", ""}, {" -  ", ""}, {"-- x", "-- x"},
      {"\u00a0wide\u3000space ", "wide space"}};
  for (const auto& [in, out] : norm) EXPECT_EQ(normalise(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> facts = {
      {"- 2026-01-01" + D + "from your chat with the user" + D + "Likes  tea", "Likes tea"},
      {"2026-01-01" + D + "Likes tea", "Likes tea"},
      {"- - 2026-01-01 Likes tea", "Likes tea"},
      {"- from x" + D + "Likes tea", "Likes tea"},
      {"- Likes tea 2026-01-01", "Likes tea 2026-01-01"},
      {"- ~~2026-01-01" + D + "old~~" + D + "superseded 2026-02-01", "~~2026-01-01" + D + "old~~" + D + "superseded 2026-02-01"},
  };
  for (const auto& [in, out] : facts) EXPECT_EQ(fact_of(in), out) << in;
  EXPECT_EQ(entry_line("2026-01-01", std::string_view(" your chat "), "fact"),
            "- 2026-01-01" + D + "from your chat" + D + "fact");
  EXPECT_EQ(entry_line("2026-01-01", std::string_view("  "), "fact"), "- 2026-01-01" + D + "fact");
}

TEST_F(MemoryEntries, AppendNormalisesAndSkipsKnownFacts) {
  const auto added = store.append_entry("  Likes   green tea ", std::string_view("your chat with the user"), now);
  ASSERT_TRUE(added.ok());
  const std::string line = "- " + today + D + "from your chat with the user" + D + "Likes green tea";
  EXPECT_EQ(*added, EditOutcome{EditOutcome::Added{line}});
  EXPECT_EQ(index(), line + "\n");
  EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  EXPECT_EQ(*store.append_entry("likes GREEN tea", std::nullopt, now), EditOutcome{EditOutcome::AlreadyKnown{}});
  EXPECT_EQ(index(), line + "\n");
  EXPECT_TRUE(std::holds_alternative<EditOutcome::Added>(store.append_entry("Likes green tea.", std::nullopt, now)->value));

  const auto empty = store.append_entry(" - - ", std::nullopt, now);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "Pass the fact to remember.");
}

TEST_F(MemoryEntries, DuplicateRuleStripsDateAndSourcePrefixes) {
  set_index("# Heading\n2026-01-01" + D + "Plays chess\n- ~~Runs~~\n- note about 2026-01-01 Swims");
  EXPECT_EQ(*store.append_entry("plays chess", std::nullopt, now), EditOutcome{EditOutcome::AlreadyKnown{}});
  EXPECT_EQ(*store.append_entry("heading", std::nullopt, now), EditOutcome{EditOutcome::Added{"- " + today + D + "heading"}});
  // The struck line keeps its marks and never matches; the missing final
  // newline is added before the entry.
  ASSERT_TRUE(store.append_entry("Runs", std::nullopt, now).ok());
  EXPECT_EQ(index(), "# Heading\n2026-01-01" + D + "Plays chess\n- ~~Runs~~\n- note about 2026-01-01 Swims\n- " + today +
                         D + "heading\n- " + today + D + "Runs\n");
}

TEST_F(MemoryEntries, ReplaceLocatesOneExactPassage) {
  set_index("- a fact about tea\n- a fact about tea too\n");
  struct Case {
    const char* old_text;
    const char* new_text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fact about tea", "x", "That passage appears 2 times in MEMORY.md. Pass a longer, unique passage."},
      {"   ", "x", "Pass the exact passage to change as old_text."},
      {"coffee", "x", "That passage is not in MEMORY.md. Read it again and pass the exact text."},
      {"", "", "Pass the new text."},
  };
  for (const auto& c : cases) {
    const auto r = store.replace(c.old_text, c.new_text);
    ASSERT_FALSE(r.ok()) << c.old_text;
    EXPECT_EQ(r.error().display(), c.error) << c.old_text;
  }
  EXPECT_EQ(index(), "- a fact about tea\n- a fact about tea too\n");
  ASSERT_TRUE(store.replace("  tea too ", " green   tea ").ok());
  EXPECT_EQ(index(), "- a fact about tea\n- a fact about green tea\n");

  set_index("aaaa\n");
  EXPECT_EQ(store.replace("aa", "b").error().count, 2u);
}

TEST_F(MemoryEntries, RemoveCutsThePassageOrTheWholeLine) {
  const std::string e1 = "- 2026-01-01" + D + "from chat" + D + "Likes tea";
  const std::string e2 = "- 2026-01-02" + D + "Owns a red bike";
  struct Case {
    const char* name;
    std::string file;
    std::string passage;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"whole fact", e1 + "\n" + e2 + "\n", "Likes tea", e2 + "\n"},
      {"part of a fact", e1 + "\n" + e2 + "\n", "red", e1 + "\n- 2026-01-02" + D + "Owns a  bike\n"},
      {"last line without newline", e2 + "\n" + e1, "Likes tea", e2 + "\n"},
      {"only marks left", "- 2026-01-01" + D + "~~old~~ \u00b7\n" + e2, "old", e2 + "\n"},
      {"CRLF line", e1 + "\r\n" + e2 + "\r\n", "Likes tea", e2 + "\r\n"},
  };
  for (const auto& c : cases) {
    set_index(c.file);
    ASSERT_TRUE(store.remove(c.passage).ok()) << c.name;
    EXPECT_EQ(index(), c.after) << c.name;
  }
  set_index(e1 + "\n" + e2 + "\n");
  const auto across = store.remove("Likes tea\n- 2026");
  ASSERT_FALSE(across.ok());
  EXPECT_EQ(across.error().display(), "Pass a passage from one line.");
  EXPECT_EQ(store.remove("").error().display(), "Pass the exact passage to change as old_text.");
  EXPECT_EQ(index(), e1 + "\n" + e2 + "\n");
}

TEST_F(MemoryEntries, SupersedeStrikesTheLineAndAppends) {
  const std::string e1 = "- 2026-01-01" + D + "from chat" + D + "Lives in Oslo";
  const std::string added = "- " + today + D + "from chat" + D + "Lives in Bergen";
  set_index(e1 + "\n- other");
  const auto r = store.supersede("Oslo", "Lives in  Bergen", std::string_view("chat"), now);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, EditOutcome{EditOutcome::Superseded{added}});
  const std::string struck = "- ~~2026-01-01" + D + "from chat" + D + "Lives in Oslo~~" + D + "superseded " + today;
  EXPECT_EQ(index(), struck + "\n- other\n" + added + "\n");

  // Already struck: unchanged, the new entry is still added.
  ASSERT_TRUE(store.supersede("Oslo", "Lives in Paris", std::nullopt, now).ok());
  EXPECT_EQ(index(), struck + "\n- other\n" + added + "\n- " + today + D + "Lives in Paris\n");

  // Over several lines: only the first is struck.
  set_index("- one\n- two\n");
  ASSERT_TRUE(store.supersede("one\n- two", "three", std::nullopt, now).ok());
  EXPECT_EQ(index(), "- ~~one~~" + D + "superseded " + today + "\n- two\n- " + today + D + "three\n");
  EXPECT_EQ(store.supersede("two", " ", std::nullopt, now).error().display(), "Pass the new fact.");
}

TEST_F(MemoryEntries, AppendLogWritesTheDaysFile) {
  const std::int64_t at = local_at("2026-03-08", "09:05");
  const auto line = store.append_log("went   for a walk", std::string_view("in your chat with the user"), at);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "- 09:05" + D + "in your chat with the user" + D + "went for a walk");
  const auto path = root / "memory" / "log" / "2026-03-08.md";
  EXPECT_EQ(slurp(path), *line + "\n");
  EXPECT_EQ(tavrin_test::mode_of(path), 0600u);
  EXPECT_EQ(tavrin_test::mode_of(root / "memory" / "log"), 0700u);

  const auto secret = store.append_log("used token=abcdefgh", std::string_view("in password: hunter22"), at);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, "- 09:05" + D + "in password: \u00abredacted 8 chars\u00bb" + D + "used token=\u00abredacted 8 chars\u00bb");
  EXPECT_EQ(slurp(path), *line + "\n" + *secret + "\n");
  EXPECT_EQ(store.append_log(" ", std::nullopt, at).error().display(), "Pass what happened.");
}

TEST(MemoryLocalTime, ConvertsBothWays) {
  const auto noon = local_unix("2026-07-04", std::string_view("13:07"));
  ASSERT_TRUE(noon);
  EXPECT_EQ(local_time(*noon), (LocalTime{"2026-07-04", "13:07"}));
  EXPECT_EQ(local_unix("2026-7-4", std::string_view("13:7")), noon);
  EXPECT_EQ(local_unix("+2026-07-04", std::string_view("13:07")), noon);
  // The system rolls 31 February over into March.
  EXPECT_EQ(local_unix("2026-02-31"), local_unix("2026-03-03"));
  EXPECT_EQ(local_time(*local_unix("2026-02-31")).time, "00:00");
  for (const char* bad : {"1969-12-31", "2026-01", "2026-01-xx", "", "2026-01-01-01", "99999999999-01-01"}) {
    EXPECT_EQ(local_unix(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(local_unix("2026-01-01", std::string_view("10")), std::nullopt);
}

// The hours of a day, told together, are the conversions of each hour by
// itself: on every day of two years (the days of a change of the clock in
// whichever zone the suite runs under among them), and on dates that roll
// over, lie before 1970 or do not parse.
TEST(MemoryLocalTime, HoursOfADayAreEachHoursConversion) {
  std::vector<std::string> dates = {"2026-02-31", "2026-13-01", "2026-00-10", "1970-01-01", "1969-12-31",
                                    "1970-1-1",   "2026-01",    "xx",         "99999999999-01-01"};
  const std::int64_t first = *local_unix("2025-01-01", std::string_view("12:00"));
  for (int d = 0; d < 730; ++d) dates.push_back(local_time(first + std::int64_t{d} * 86400).date);
  for (const std::string& date : dates) {
    const auto hours = local_hours(date);
    for (int h = 0; h < 24; ++h) {
      ASSERT_EQ(hours[h], local_unix(date, std::to_string(h) + ":00")) << date << " " << h;
    }
  }
}

}  // namespace

namespace {

// Two stores on one root, as a running turn and the app's editor hold them:
// their read-and-rewrite operations never lose each other's change.
TEST_F(MemoryEntries, EditsOfOneRootAreSerialised) {
  const auto other = MemoryStore::at(root);
  std::thread a([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.append_entry("fact a" + std::to_string(i), std::nullopt, now).ok());
  });
  std::thread b([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(other.append_log("event " + std::to_string(i), std::nullopt, now).ok());
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(other.append_entry("fact b" + std::to_string(i), std::nullopt, now).ok());
  });
  a.join();
  b.join();
  EXPECT_EQ(count_lines(index()), 80u);
  EXPECT_EQ(count_lines(slurp(root / "memory" / "log" / (today + ".md"))), 40u);
}

}  // namespace
