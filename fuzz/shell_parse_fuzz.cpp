// A command line a bot asks to run, as the command review reads it: cut
// into simple commands (with substitutions), each split into words.
#include "cli/local_review/shell_parse.hpp"
#include "fuzz_support.hpp"

namespace review = tavrin::local_review;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = tavrin_fuzz::text_of(data, size);
  const auto parsed = review::parsed_shell(line);
  tavrin_fuzz::require(parsed.offsets.size() == parsed.commands.size(), "one offset per command");
  for (std::size_t i = 0; i < parsed.commands.size(); ++i) {
    tavrin_fuzz::require(!parsed.commands[i].empty(), "no empty command");
    tavrin_fuzz::require(parsed.offsets[i] <= line.size(), "offsets lie in the line");
    for (const auto& w : review::shell_words(parsed.commands[i])) {
      tavrin_fuzz::require(!w.empty(), "no empty word");
      (void)review::is_assignment(w);
    }
    (void)review::command_and_args(parsed.commands[i]);
  }
  (void)review::shell_words(line);
  return 0;
}
