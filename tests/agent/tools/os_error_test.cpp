/*
 * Checks that an errno value becomes its system description followed by the number, using Linux
 * error numbers and wording.
 */
#include "agent/tools/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavrin_agent::tools {
namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tavrin_agent::tools
