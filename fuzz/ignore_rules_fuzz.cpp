// An ignore file as a repository may hold one (the text up to the first
// line holding only "--"), matched against paths (each line after it), as
// files and as directories.
#include "fuzz_support.hpp"
#include "platform/gitignore.hpp"

using tavrin_platform::IgnoreRules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tavrin_fuzz::text_of(data, size);
  const auto split = input.find("\n--\n");
  const auto file = input.substr(0, split);
  const auto rules = IgnoreRules::parse(file);
  if (split == std::string_view::npos) return 0;
  std::string_view paths = input.substr(split + 4);
  while (true) {
    const auto [path, more] = tavrin_fuzz::first_line_and_rest(paths);
    (void)rules.match(path, false);
    (void)rules.match(path, true);
    if (more.empty()) break;
    paths = more;
  }
  return 0;
}
