/*
 * Checks which terminal output counts as waiting for input, and that the hint is the trimmed last
 * line with text.
 */
#include "agent/tools/bash_session_prompt.hpp"

#include <gtest/gtest.h>

using tavrin_agent::tools::bash_session::prompt_hint;

// A question mark counts while the cursor stays on its line, but a newline after it cancels the
// hint; "Password:" survives one. "Reentering" and "encoded" show that keywords inside longer
// words do not match.
TEST(PromptHint, Table) {
  struct Case {
    const char* text;
    const char* prompt;  // nullptr: none
  } cases[] = {
      {"Password:", "Password:"},
      {"output\nPassword:\n", "Password:"},
      {"Continue? ", "Continue?"},
      {"Continue? \n", nullptr},
      {"done.", nullptr},
      {"\n\n  \n", nullptr},
      {"", nullptr},
      {"Enter file name", "Enter file name"},
      {"Reentering values", nullptr},
      {"Overwrite? [y/N]", "Overwrite? [y/N]"},
      {"proceed (Y/n)\n", "proceed (Y/n)"},
      {"Enter passphrase for key", "Enter passphrase for key"},
      {"your one-time code\n", "your one-time code"},
      {"encoded value\n", nullptr},
      {"user@host:~$ ", "user@host:~$"},
      {"root# ", "root#"},
  };
  for (const auto& c : cases) {
    auto got = prompt_hint(c.text);
    if (c.prompt)
      EXPECT_EQ(got, std::optional<std::string>(c.prompt)) << c.text;
    else
      EXPECT_FALSE(got) << c.text << " -> " << got.value_or("");
  }
}

TEST(PromptHint, LongPromptIsCut) {
  // The colon at position 200 marks the prompt yet falls outside the 120 characters kept.
  std::string line(199, 'x');
  line += ":";
  auto got = prompt_hint(line);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(120, 'x') + "…");
}
