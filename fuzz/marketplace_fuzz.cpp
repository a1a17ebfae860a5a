// A marketplace index as a fetched document may be: its plugins and bot
// templates, and the merge of it into the built-in index.
#include "cli/marketplace/index.hpp"
#include "fuzz_support.hpp"

namespace marketplace = tavrin::marketplace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = marketplace::parse(tavrin_fuzz::text_of(data, size));
  if (!index) return 0;
  for (const auto& p : index->plugins) tavrin_fuzz::require(tavrin::plugins::Manifest::check(p).ok(), "kept plugins install");
  marketplace::Index merged;
  merged.merge(*index);
  for (const auto& p : index->plugins) tavrin_fuzz::require(merged.plugin(p.id) != nullptr, "a merged plugin is found");
  return 0;
}
