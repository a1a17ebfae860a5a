// A plugin manifest as a marketplace index or a user hands it over, and
// the text of installed.json: a manifest that reads gives a reply form
// that reads as the same manifest, and its stored text reads back the same.
#include "cli/plugin_store/manifest.hpp"
#include "fuzz_support.hpp"

namespace plugins = tavrin::plugins;
namespace rec = tavrin_platform::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  const auto value = tavrin_platform::try_parse_json(text);
  if (!value.is_discarded()) {
    if (auto m = plugins::Manifest::parse(value)) {
      auto again = plugins::Manifest::parse(tavrin_platform::Json::parse(plugins::to_json(*m).dump()));
      tavrin_fuzz::require(again.ok() && *again == *m, "the reply form reads as the same manifest");
      for (const auto& hint : m->tools.readonly) (void)plugins::pattern_matches(hint, "tool_name");
    }
  }
  try {
    const auto stored = rec::from_text<plugins::Manifest>(text);
    const auto again = rec::from_text<plugins::Manifest>(rec::to_text(stored));
    tavrin_fuzz::require(again == stored, "the stored text reads back as the same manifest");
  } catch (const rec::Error& e) {
    tavrin_fuzz::refused(e);
  }
  return 0;
}
