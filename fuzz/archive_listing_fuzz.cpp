// What the command review reads from a repository's archives and its git
// configuration before it lets a line run unasked: a tar listing (input
// starting "t"), a zip listing ("z"), or the output of git's configuration
// query (anything else, after its first byte). Every member named is
// text of the listing, and none is empty.
#include "cli/local_review/line_reads.hpp"
#include "fuzz_support.hpp"

namespace lr = tavrin::local_review;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = tavrin_fuzz::text_of(data + 1, size - 1);
  std::optional<std::vector<std::string>> members;
  if (data[0] == 't') {
    members = lr::tar_plain_members(rest);
  } else if (data[0] == 'z') {
    members = lr::zip_plain_members(rest);
  } else {
    (void)lr::repository_sets_programs(rest);
    return 0;
  }
  if (members)
    for (const auto& m : *members)
      tavrin_fuzz::require(!m.empty() && rest.find(m) != std::string_view::npos,
                           "every member named is text of the listing");
  return 0;
}
