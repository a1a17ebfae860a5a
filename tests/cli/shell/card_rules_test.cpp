// The rules of a command card that need no terminal: the live state, the
// idle stop text, the last lines of a result, and the watcher's next step.
#include <gtest/gtest.h>

#include "cli/shell/card_watch.hpp"
#include "cli/shell/sessions.hpp"

namespace tavrin_test {
namespace {

namespace shell = tavrin::shell;
using namespace std::chrono_literals;
using shell::Clock;

TEST(CardRules, LiveStateAroundTheThresholds) {
  struct Case {
    bool asks;
    bool prompt;
    Clock::duration quiet;
    const char* state;
  };
  const Case cases[] = {
      {true, true, 1500ms, "running"},   {true, true, 1999ms, "running"},  {true, true, 2s, "waiting"},
      {true, false, 2s, "waiting"},      {false, true, 2s, "running"},     {false, true, 19900ms, "running"},
      {false, true, 20s, "waiting"},     {false, false, 20s, "running"},   {false, false, 3600s, "running"},
      {true, false, 0s, "running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::live_state(c.asks, c.prompt, c.quiet), c.state)
        << c.asks << c.prompt << std::chrono::duration<double>(c.quiet).count();
  }
  shell::Timings quick;
  quick.prompt = 1s;
  EXPECT_EQ(shell::live_state(false, true, 1s, quick), "waiting");
}

TEST(CardRules, IdleReasonBands) {
  struct Case {
    Clock::duration idle;
    const char* text;
  };
  const Case cases[] = {
      {30s, "Stopped after 30 seconds without output"},
      {2500ms, "Stopped after 2.5 seconds without output"},
      {59900ms, "Stopped after 59.9 seconds without output"},
      {60s, "Stopped after 1 minute without output"},
      {119s, "Stopped after 1 minute without output"},
      {120s, "Stopped after 2 minutes without output"},
      {1800s, "Stopped after 30 minutes without output"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::idle_reason(c.idle), c.text);
}

TEST(CardRules, LastLinesOfAResult) {
  EXPECT_TRUE(shell::last_lines("").empty());
  EXPECT_TRUE(shell::last_lines("\n \n\t\n").empty());
  EXPECT_EQ(shell::last_lines("a  \n\n   \nb\t\r\n"), (std::vector<std::string>{"a", "b"}));
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "line " + std::to_string(i) + "\n";
  const auto kept = shell::last_lines(many);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "line 6");
  EXPECT_EQ(kept.back(), "line 25");
}

TEST(CardRules, WatcherSteps) {
  using K = shell::Step::Kind;
  const shell::Timings t;
  const auto idle = Clock::duration(1800s);
  const auto t0 = Clock::time_point{} + 100000s;
  struct Case {
    const char* name;
    shell::Marks marks;
    shell::Observed seen;
    Clock::time_point now;
    K kind;
    Clock::time_point until;
  };
  auto seen = [](std::uint64_t total, const char* state, Clock::time_point out, bool asks = false,
                 bool prompt = false) { return shell::Observed{total, state, out, out, asks, prompt}; };
  const Case cases[] = {
      // Continuous output: the card waits for the longest interval...
      {"printing", {10, "running", t0}, seen(20, "running", t0 + 1900ms), t0 + 1950ms, K::Sleep, t0 + 2s},
      // ...and is rewritten once it has passed.
      {"printing due", {10, "running", t0}, seen(30, "running", t0 + 1990ms), t0 + 2s, K::Refresh, t0 + 2s},
      // The first byte after a quiet spell is shown at once...
      {"burst", {10, "running", t0}, seen(11, "running", t0 + 5s), t0 + 5s, K::Refresh, t0 + 5s},
      // ...and the rest of the burst once output settles.
      {"settling", {11, "running", t0 + 5s}, seen(40, "running", t0 + 5200ms), t0 + 5300ms, K::Sleep, t0 + 5700ms},
      {"settled", {11, "running", t0 + 5s}, seen(40, "running", t0 + 5200ms), t0 + 5700ms, K::Refresh, t0 + 5700ms},
      // Nothing new: asleep until the flip to waiting...
      {"asks", {5, "running", t0}, seen(5, "running", t0, true), t0 + 100ms, K::Sleep, t0 + 2s},
      {"prompt", {5, "running", t0}, seen(5, "running", t0, false, true), t0 + 100ms, K::Sleep, t0 + 20s},
      // ...or the idle stop.
      {"quiet", {5, "running", t0}, seen(5, "running", t0), t0 + 100ms, K::Sleep, t0 + 1800s},
      {"waiting", {5, "waiting", t0}, seen(5, "waiting", t0, true), t0 + 3s, K::Sleep, t0 + 1800s},
      {"idle", {5, "running", t0}, seen(5, "running", t0), t0 + 1800s, K::StopIdle, t0 + 1800s},
      // A flip without output is written at once.
      {"flipped", {5, "running", t0}, seen(5, "waiting", t0, true), t0 + 2s, K::Refresh, t0 + 2s},
  };
  for (const auto& c : cases) {
    const auto step = shell::next_step(c.marks, c.seen, c.now, idle, t);
    EXPECT_EQ(step.kind, c.kind) << c.name;
    if (step.kind == K::Sleep) {
      EXPECT_EQ(step.until, c.until) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin_test
