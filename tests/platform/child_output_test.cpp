/*
 * Runs real children through run_for_output and checks the captured output, the exit status and
 * the error text. Scripts go to /bin/sh by way of sh(), and a result counts as ok even when the
 * child exits non-zero or is killed at the limit.
 */
#include "platform/child_output.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace cp = tavrin_platform::child_process;

namespace {

cp::SpawnOptions sh(const std::string& script) {
  cp::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(ChildOutput, WholeOutputAndExit) {
  // The first script prints a NUL, so its expected string needs an explicit length of 4. The error
  // text of the second is not part of `out`.
  const struct {
    std::string script;
    std::string out;
    int code;
  } rows[] = {
      {"printf 'a\\0b\\n'; exit 0", std::string("a\0b\n", 4), 0},
      {"echo err >&2; exit 3", "", 3},
      {"head -c 300000 /dev/zero", std::string(300000, '\0'), 0},
      {"read x; echo \"[$x]\"", "[]\n", 0},  // standard input is the null device
  };
  for (const auto& row : rows) {
    auto r = tavrin_test::run(cp::run_for_output(sh(row.script), 1 << 20, {}));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->out, row.out) << row.script;
    EXPECT_EQ(r->status.code, std::optional<int>(row.code)) << row.script;
    EXPECT_FALSE(r->cut);
  }
}

TEST(ChildOutput, PastTheLimitTheGroupIsKilled) {
  // The writer never ends by itself, and a child of it holds the pipe too.
  auto r = tavrin_test::run(cp::run_for_output(sh("yes & yes"), 100000, {}));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->cut);
  // A cut result holds more than the limit, so a caller needing at most 100000 bytes must trim it.
  EXPECT_GT(r->out.size(), 100000u);
  EXPECT_EQ(r->status.signal, std::optional<int>(SIGKILL));
}

TEST(ChildOutput, CancelledOrUnstartable) {
  tavrin_platform::CancellationToken cancel;
  auto started = tavrin_platform::spawn(tavrin_test::runtime().executor(),
                                        cp::run_for_output(sh("echo go; exec sleep 1000"), 1 << 20, cancel));
  // Nothing waits for "go", so the token may fire before or after the shell starts; the message
  // must be the same.
  cancel.cancel();
  auto r = tavrin_test::run(started.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "/bin/sh was stopped");

  cp::SpawnOptions missing;
  missing.program = "no-such-helper-program";
  auto m = tavrin_test::run(cp::run_for_output(missing, 100, {}));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.message(), "Could not start no-such-helper-program: No such file or directory");
}

}  // namespace
