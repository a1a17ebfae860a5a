/*
 * Checks the log filter and the line format. set_filter replaces one process-wide filter that
 * enabled reads, so the first test puts the default back at its end.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

using namespace tavrin_platform::log;

TEST(Log, FilterMatchesByModulePathPrefix) {
  ASSERT_TRUE(set_filter("tavrin=info,tavrin::sync=debug,tavrin_agent=warn"));
  EXPECT_TRUE(enabled(Level::Info, "tavrin"));
  EXPECT_TRUE(enabled(Level::Info, "tavrin::app"));
  // No rule names tavrin::app, so the shorter prefix tavrin=info decides.
  EXPECT_FALSE(enabled(Level::Debug, "tavrin::app"));
  EXPECT_TRUE(enabled(Level::Debug, "tavrin::sync"));
  EXPECT_TRUE(enabled(Level::Debug, "tavrin::sync::blobs"));
  // tavrin_agent is its own module, not a child of tavrin: a prefix has to end at a :: boundary.
  EXPECT_FALSE(enabled(Level::Info, "tavrin_agent::retry"));
  EXPECT_TRUE(enabled(Level::Warn, "tavrin_agent::retry"));
  EXPECT_FALSE(enabled(Level::Error, "other"));

  EXPECT_FALSE(set_filter("tavrin=loud"));  // invalid: filter unchanged
  EXPECT_TRUE(enabled(Level::Debug, "tavrin::sync"));
  // A bare level applies to targets that no rule names.
  ASSERT_TRUE(set_filter("debug"));
  EXPECT_TRUE(enabled(Level::Debug, "anything"));
  ASSERT_TRUE(set_filter(kDefaultFilter));
}

TEST(Log, LineHasLevelTargetMessageAndFields) {
  EXPECT_EQ(format_line(Level::Warn, "tavrin::sync", "saving state", {{"chat", "chat-1"}, {"error", "disk full"}}),
            " WARN tavrin::sync: saving state chat=chat-1 error=\"disk full\"");
  // A line break in the message becomes a space, so one record stays on one line.
  EXPECT_EQ(format_line(Level::Info, "t", "two\nlines", {}), " INFO t: two lines");
}
