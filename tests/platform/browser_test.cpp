// The browser opener: xdg-open started as a program, without a shell, for
// http and https URLs only.
#include "platform/browser.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/env_guard.hpp"

namespace tavrin {
namespace {

TEST(Browser, StartsXdgOpenWithTheUrlOnly) {
  tavrin_test::TempDir dir;
  const auto log = dir.path() / "args";
  const auto script = dir.path() / "xdg-open";
  {
    std::ofstream f(script);
    // Records the argument count and the first argument, so a URL split in two would show as a
    // count other than 1.
    f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << log.string() << "'\n";
  }
  ::chmod(script.c_str(), 0700);
  tavrin_test::EnvGuard env;
  // The temporary folder is the whole PATH, so no installed xdg-open can start. The script still
  // works, as its shell is given by absolute path.
  env.set("PATH", dir.path().string());
  // A shell would act on the &, the $(...) and the semicolon; they must arrive unchanged.
  const std::string url = "https://issuer.example/a?x=1&y=$(touch /tmp/never);z";
  ASSERT_TRUE(tavrin_test::run_boxed(tavrin_platform::browser::open_url(url)).ok());
  EXPECT_EQ(*config::read_file(log), "1\n" + url + "\n");

  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-h", "", "http:x", "ftp://h/http://"}) {
    EXPECT_EQ(tavrin_test::run_boxed(tavrin_platform::browser::open_url(bad)).message(),
              "Cannot open the browser: only http and https addresses are opened")
        << bad;
  }
  {
    // Rewriting the existing file keeps its 0700 mode, so it stays executable.
    std::ofstream f(script);
    f << "#!/bin/sh\nexit 4\n";
  }
  EXPECT_EQ(tavrin_test::run_boxed(tavrin_platform::browser::open_url("http://x")).message(),
            "Cannot open the browser: xdg-open exited with status 4");
  std::filesystem::remove(script);
  EXPECT_EQ(tavrin_test::run_boxed(tavrin_platform::browser::open_url("http://x")).message(),
            "Cannot open the browser: No such file or directory");
}

}  // namespace
}  // namespace tavrin
