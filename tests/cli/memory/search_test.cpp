#include <re2/re2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "memory_fixture.hpp"
#include "search_reference.hpp"

namespace {

using namespace tavrin::memory;
using tavrin_test::local_at;
using tavrin_test::MemoryTest;
using tavrin_test::spit;

const std::string kSep = " \u00b7 ";

class MemorySearch : public MemoryTest {
 protected:
  void log(const char* day, const std::string& text) { spit(root / "memory" / "log" / (std::string(day) + ".md"), text); }
  std::vector<std::string> sources(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.source + " | " + h.text);
    return out;
  }
};

TEST_F(MemorySearch, LogsWithoutPatternOrBounds) {
  log("2026-03-07", "- 08:00" + kSep + "in chat" + kSep + "woke up\r\n- 09:00\nnot a line\n- 9:30" + kSep + "one digit\n"
      "09:40" + kSep + "no mark\n- 10:00x\n");
  log("2026-03-08", "- 07:15" + kSep + "tea");
  set_index("- 2026-03-08" + kSep + "Likes tea\n");
  const auto hits = store.search(nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(sources(hits), (std::vector<std::string>{"log 2026-03-07 08:00 | in chat" + kSep + "woke up",
                                                     "log 2026-03-07 09:00 | ", "log 2026-03-08 07:15 | tea"}));
  EXPECT_EQ(hits[0].when, local_at("2026-03-07", "08:00"));
}

TEST_F(MemorySearch, PatternFindsLogsIndexAndTopics) {
  log("2026-03-07", "- 08:00" + kSep + "in chat with Tea fans" + kSep + "met\n- 09:00\n- 10:00" + kSep + "coffee\n");
  set_index("# Tea notes\n- 2026-03-01" + kSep + "Likes tea\n  - 2026-03-01 indented tea\n\n- ~~old tea~~\n");
  spit(root / "memory" / "drinks.md", "2026-02-01 green tea\nno match\n");
  const RE2 pattern("(?i)(tea)");
  const auto hits = store.search(&pattern, std::nullopt, std::nullopt);
  EXPECT_EQ(sources(hits), (std::vector<std::string>{
                               "log 2026-03-07 08:00 | in chat with Tea fans" + kSep + "met",
                               "MEMORY.md | # Tea notes",
                               "MEMORY.md | - 2026-03-01" + kSep + "Likes tea",
                               "MEMORY.md | - 2026-03-01 indented tea",
                               "MEMORY.md | - ~~old tea~~",
                               "memory/drinks.md | 2026-02-01 green tea",
                           }));
  EXPECT_EQ(hits[1].when, std::nullopt);
  EXPECT_EQ(hits[2].when, local_at("2026-03-01", "00:00"));
  EXPECT_EQ(hits[3].when, std::nullopt);
  EXPECT_EQ(hits[5].when, local_at("2026-02-01", "00:00"));

  // Bounds drop dated index lines but keep undated ones.
  const auto since = parse_when("2026-03-02", 0);
  EXPECT_EQ(sources(store.search(&pattern, since, std::nullopt)),
            (std::vector<std::string>{"log 2026-03-07 08:00 | in chat with Tea fans" + kSep + "met",
                                      "MEMORY.md | # Tea notes", "MEMORY.md | - 2026-03-01 indented tea",
                                      "MEMORY.md | - ~~old tea~~"}));
}

TEST_F(MemorySearch, NarrowRangesOpenOnlyTheirDays) {
  for (const char* day : {"2026-03-01", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08"}) {
    log(day, "- 09:00" + kSep + "morning\n- 23:00" + kSep + "night\n");
  }
  const std::int64_t midnight = local_at("2026-03-07", "00:00");
  auto opened = files_opened();
  auto hits = store.search(nullptr, midnight, std::nullopt);
  EXPECT_EQ(files_opened() - opened, 3u);  // the day before is opened, its lines dropped
  EXPECT_EQ(sources(hits), (std::vector<std::string>{"log 2026-03-07 09:00 | morning", "log 2026-03-07 23:00 | night",
                                                     "log 2026-03-08 09:00 | morning", "log 2026-03-08 23:00 | night"}));

  opened = files_opened();
  hits = store.search(nullptr, local_at("2026-03-07", "10:00"), local_at("2026-03-07", "23:00"));
  EXPECT_EQ(files_opened() - opened, 1u);
  EXPECT_EQ(sources(hits), (std::vector<std::string>{"log 2026-03-07 23:00 | night"}));
}

// Generated memories searched with patterns of every kind, against the
// search that scans every file with the expression: same hits, same order.
TEST_F(MemorySearch, AnswersAsTheScanOfEveryFile) {
  const std::vector<std::string> pieces = {
      "tea", "Tea", "TEA", "shipping", "coffee", "t", "ea", " ", kSep, "\r", "\n", "\n", "\n- 10:00" + kSep, "\n- 23:59" + kSep,
      "\n- 24:00" + kSep, "\n- 07:15", "\n  - 2026-03-05 ", "\n- 2026-03-09" + kSep, "sk-abcdefghijklmnopqrstuv", "token=abc123",
      "password: hunter2", "\xE2\x84\xAA" "elvin", "kelvin", "\xC5\xBF" "hip", "x", "xx", "\xC3\xA9t\xC3\xA9", "redacted", "a\nb"};
  const std::vector<std::string> patterns = {
      "(?i)(tea)", "(?i)(tea|shipping)", "tea", "Tea", "tea$", "^- 10", "\\Atea", "(?m)^tea", "t.a", "a\\nb", "(?i)kelvin",
      "(?i)ship", "\\btea\\b", "redacted", "e", "[0-9]+:", "x*", "tea|.*", "(?i)(coffee|tea|xx)", "ea\\s+sh", "(?i)SK-",
      "[^a-z]tea", "\\x{212A}elvin", "(?-m)tea$", "a\\z", "shipping\\r"};
  // As recall builds them, answered by the words alone: each in every round.
  const std::vector<std::string> word_patterns = {"(?i)(kelvin|ship)", "(?i)(ea|t)", "(?i)(00|tea)",
                                                  "(?i)(sk\\-abc|x)", "(?i)(a|redacted)", "(?i)(tea|shipping)"};
  const char* days[] = {"2026-03-04", "2026-03-05", "2026-03-06"};
  std::mt19937 rng(20261216);
  auto text = [&](std::size_t most) {
    std::string out;
    const std::size_t n = rng() % most;
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    std::filesystem::remove_all(root);
    for (const char* day : days) {
      if (rng() % 4 == 0) continue;
      log(day, "- 08:00" + kSep + text(60) + (rng() % 9 == 0 ? std::string("\xFF") : std::string()));
    }
    set_index(text(80));
    if (rng() % 2) spit(root / "memory" / "notes.md", text(40));
    for (int q = 0; q < 10; ++q) {
      const RE2 pattern(patterns[rng() % patterns.size()]);
      ASSERT_TRUE(pattern.ok()) << pattern.pattern();
      std::optional<std::int64_t> since, until;
      if (rng() % 4 == 0) since = local_at("2026-03-05", "10:00");
      if (rng() % 4 == 0) until = local_at("2026-03-06", "00:00");
      SCOPED_TRACE(pattern.pattern());
      ASSERT_EQ(store.search(&pattern, since, until), tavrin_test::reference_memory::search(store, &pattern, since, until));
    }
    for (const auto& words : word_patterns) {
      const RE2 pattern(words);
      SCOPED_TRACE(pattern.pattern());
      ASSERT_EQ(store.search(&pattern, std::nullopt, std::nullopt),
                tavrin_test::reference_memory::search(store, &pattern, std::nullopt, std::nullopt));
    }
  }
}

// Searches by words, as recall builds them, where the words alone could
// tell a hit wrongly: each case against the scan of every file and against
// the hits written out.
TEST_F(MemorySearch, WordsFindWhatTheExpressionFinds) {
  const std::string long_run(70000, 'x');
  struct Case {
    const char* name;
    std::string log;    // 2026-03-07
    std::string index;  // MEMORY.md
    const char* pattern;
    std::vector<std::string> hits;
  };
  const std::vector<Case> cases = {
      {"ASCII letters of either case", "- 08:00" + kSep + "TeA time\n- 09:00" + kSep + "tax\n", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | TeA time"}},
      {"Kelvin sign folds onto k", "- 08:00" + kSep + "\xE2\x84\xAA" "elvin\n- 09:00" + kSep + "kelvin\n", "", "(?i)(kelvin)",
       {"log 2026-03-07 08:00 | \xE2\x84\xAA" "elvin", "log 2026-03-07 09:00 | kelvin"}},
      {"long s folds onto s", "", "\xC5\xBF" "hip\nship\nsh\xC4\xB1p\n", "(?i)(ship)", {"MEMORY.md | \xC5\xBF" "hip", "MEMORY.md | ship"}},
      {"other letters beyond ASCII fold onto none", "- 08:00" + kSep + "caf\xC3\xA9\n- 09:00" + kSep + "CAF\xC3\x89\n", "",
       "(?i)(caf)", {"log 2026-03-07 08:00 | caf\xC3\xA9", "log 2026-03-07 09:00 | CAF\xC3\x89"}},
      {"a word across a line end", "- 08:00" + kSep + "te\n- 09:00" + kSep + "a\n", "te\nA\n", "(?i)(tea)", {}},
      {"at the start and the end of a file", "- 08:00" + kSep + "tea", "tea first\nlast tea", "(?i)(tea)",
       {"log 2026-03-07 08:00 | tea", "MEMORY.md | tea first", "MEMORY.md | last tea"}},
      {"a line end of CR LF", "- 08:00" + kSep + "tea\r\n", "tea\r\n", "(?i)(tea)",
       {"log 2026-03-07 08:00 | tea", "MEMORY.md | tea"}},
      {"a line of a clock alone", "- 07:15\n- 08:00" + kSep + "at 07:15\n", "", "(?i)(07)",
       {"log 2026-03-07 08:00 | at 07:15"}},
      {"in the clock", "- 10:00" + kSep + "noon\n- 10:30" + kSep + "room 10\n- 11:00" + kSep + "at 10:00\n", "", "(?i)(10)",
       {"log 2026-03-07 10:30 | room 10", "log 2026-03-07 11:00 | at 10:00"}},
      {"the earlier word of two", "- 08:00" + kSep + "shipping tea\n- 09:00" + kSep + "tea\n", "", "(?i)(tea|shipping)",
       {"log 2026-03-07 08:00 | shipping tea", "log 2026-03-07 09:00 | tea"}},
      {"overlapping words", "- 08:00" + kSep + "steam\n", "", "(?i)(eam|tea|st)", {"log 2026-03-07 08:00 | steam"}},
      {"quoted punctuation", "- 08:00" + kSep + "a.b\n- 09:00" + kSep + "axb\n", "", "(?i)(a\\.b)",
       {"log 2026-03-07 08:00 | a.b"}},
      {"a very long line", "- 08:00" + kSep + long_run + "tea" + long_run + "\n- 09:00" + kSep + long_run + "\n", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | " + long_run + "tea" + long_run}},
      {"a day that is not UTF-8", "- 08:00" + kSep + "tea\n- 09:00" + kSep + "\xFF\n", "tea\n", "(?i)(tea)", {"MEMORY.md | tea"}},
      {"a stray byte after a long ASCII run", "- 08:00" + kSep + "tea " + std::string(40, 'a') + "\xC3\n", "", "(?i)(tea)", {}},
      {"a secret's shape in a hit", "- 08:00" + kSep + "tea sk-abcdefghijklmnopqrstuv\n- 09:00" + kSep + "tea\n", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | tea \u00abredacted 25 chars\u00bb", "log 2026-03-07 09:00 | tea"}},
      {"a secret's shape beside a hit", "- 08:00" + kSep + "tea\n- 09:00" + kSep + "token=abcdefgh\n", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | tea"}},
      {"a secret at a hit's start", "- 08:00" + kSep + "sk-abcdefghijklmnopqrstuv tea\n", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | \u00abredacted 25 chars\u00bb tea"}},
      {"a secret at a hit's end and the day's", "- 08:00" + kSep + "tea token=abcdefgh", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | tea token=\u00abredacted 8 chars\u00bb"}},
      {"a secret's start across sixteen bytes", "- 08:00" + kSep + "tea" + std::string(12, ' ') + "sk-abcdefghijklmnopqrstuv\n",
       "", "(?i)(tea)", {"log 2026-03-07 08:00 | tea" + std::string(12, ' ') + "\u00abredacted 25 chars\u00bb"}},
      {"a key block across two hits", "- 08:00" + kSep + "tea -----BEGIN RSA PRIVATE KEY-----\n- 09:00" + kSep +
       "tea abc -----END RSA PRIVATE KEY-----\n", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | tea -----BEGIN RSA PRIVATE KEY-----", "log 2026-03-07 09:00 | tea abc -----END RSA PRIVATE KEY-----"}},
      {"a secret's name in a hit, its value past the line end", "- 08:00" + kSep + "tea password\n: abcdefgh\n", "",
       "(?i)(tea)", {"log 2026-03-07 08:00 | tea password"}},
      {"a secret's name with the Kelvin sign", "- 08:00" + kSep + "tea to\u212Aen=abcdefgh\n", "", "(?i)(tea)",
       {"log 2026-03-07 08:00 | tea to\u212Aen=\u00abredacted 8 chars\u00bb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    if (!c.log.empty()) log("2026-03-07", c.log);
    if (!c.index.empty()) set_index(c.index);
    const RE2 pattern(c.pattern);
    ASSERT_TRUE(pattern.ok());
    const auto hits = store.search(&pattern, std::nullopt, std::nullopt);
    EXPECT_EQ(hits, tavrin_test::reference_memory::search(store, &pattern, std::nullopt, std::nullopt));
    EXPECT_EQ(sources(hits), c.hits);
  }
}

TEST(MemoryParseWhen, DateWords) {
  const std::int64_t now = local_at("2026-03-08", "15:30");
  const auto today = local_at("2026-03-08", "00:00");
  struct Case {
    const char* text;
    std::optional<std::int64_t> when;
  };
  const std::vector<Case> cases = {
      {" 24H ", now - 86400},
      {"0d", now},
      {"-1w", now + 604800},
      {"+3d", now - 3 * 86400},
      {"today", today},
      {"Yesterday", local_at("2026-03-07", "00:00")},
      {"2026-01-31", local_at("2026-01-31", "00:00")},
      {"3 d", std::nullopt},
      {"1.5d", std::nullopt},
      {"d", std::nullopt},
      {"+-1d", std::nullopt},
      {"tomorrow", std::nullopt},
      {"1969-07-20", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_when(c.text, now), c.when) << c.text;
}

// Days of a change of the clock in the zones the suite runs under (spring
// and autumn in New York and on Lord Howe Island), beside a plain one: each
// line at its local time, as the scan of every file tells it, within
// bounds too. (A clock time that stands twice, 01:00 of an autumn day in
// New York, is the one the system's conversion gives after the day's
// earlier hours, as both searches ask them in order.)
TEST_F(MemorySearch, DaysOfAChangeOfTheClock) {
  const char* days[] = {"2026-03-07", "2026-03-08", "2026-04-05", "2026-10-04", "2026-11-01"};
  for (const char* day : days) {
    std::string text;
    for (int minute = 0; minute < 1440; minute += 15) {
      char clock[16];
      std::snprintf(clock, sizeof clock, "%02d:%02d", minute / 60, minute % 60);
      text += std::string("- ") + clock + kSep + (minute % 30 == 0 ? "tea" : "coffee") + "\n";
    }
    log(day, text);
  }
  const RE2 words("(?i)(tea)"), expression("t.a");
  const std::optional<std::int64_t> none;
  for (const RE2* pattern : {static_cast<const RE2*>(nullptr), &words, &expression}) {
    for (const auto& [since, until] : {std::pair{none, none}, std::pair{std::optional(local_at("2026-03-08", "01:30")),
                                                                        std::optional(local_at("2026-03-08", "03:15"))},
                                       std::pair{std::optional(local_at("2026-11-01", "00:45")), none}}) {
      SCOPED_TRACE(pattern ? pattern->pattern() : "no pattern");
      ASSERT_EQ(store.search(pattern, since, until), tavrin_test::reference_memory::search(store, pattern, since, until));
    }
  }
}

}  // namespace
