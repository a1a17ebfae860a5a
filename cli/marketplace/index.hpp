// The marketplace catalogue: plugin presets and bot templates in the order
// of their document, read from the program's own copy or from a fetched
// one, and merged so that a fetched document adds entries or replaces them
// by id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/marketplace/bot_template.hpp"
#include "cli/plugin_store/manifest.hpp"
#include "platform/result.hpp"

namespace tavrin::marketplace {

struct Index {
  std::vector<plugins::Manifest> plugins;
  std::vector<BotTemplate> bots;

  // Takes over every entry of `other`, plugins first: an entry whose id is
  // already here replaces the first such entry where it stands, any other
  // is appended.
  void merge(Index other);

  // The first entry with exactly that id, or none.
  const plugins::Manifest* plugin(std::string_view id) const;
  const BotTemplate* bot(std::string_view id) const;

  bool operator==(const Index&) const = default;
};

// Reads an index document. A text that is not JSON gives the reader's
// message, one with neither a "plugins" nor a "bots" list is refused whole;
// a bad entry is skipped with a warning and the rest kept.
tavrin_platform::Result<Index> parse(std::string_view text);

// The index document compiled into the program.
std::string_view builtin_text();

// The built-in index, read anew on every call; empty when its text does
// not read. A non-blank `preset_client_id` becomes the client id of the
// github preset's sign-in (without one the preset carries none).
Index bundled(std::string_view preset_client_id = {});

}  // namespace tavrin::marketplace
