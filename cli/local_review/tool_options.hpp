// Reads a tool's command-line options the way the tool itself does (short
// options clustered, long options with "=" or a separate value, GNU
// unique abbreviations where the tool takes them), against a table of the
// options known to be harmless. Anything else makes the reading fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::local_review {

struct LongOption {
  std::string_view name;  // without the leading "--"
  enum class Value { none, required, optional, two } value = Value::none;
  bool allowed = true;  // false: known to write files or run programs
  char short_name = 0;  // the short option it stands for, if any
};

struct OptionTable {
  std::string_view flags;           // short options without a value
  std::string_view with_value;      // short options taking a value (attached or next)
  std::string_view optional_value;  // short options taking an attached value only
  std::span<const LongOption> longs;
  bool abbreviations = false;     // the tool accepts unique prefixes of long options
  bool options_anywhere = true;   // options may follow operands (GNU permutation)
};

struct ReadOptions {
  struct Given {
    std::string name;  // one character for short options, else the long name
    std::optional<std::string> value;
  };
  std::vector<Given> options;
  std::vector<std::string> operands;
};

// None when an argument is an option the table does not allow.
std::optional<ReadOptions> read_options(const OptionTable& table, std::span<const std::string> args);

}  // namespace tavrin::local_review
