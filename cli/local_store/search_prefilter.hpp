// Internal to the local store: ruling a stored message out of a search from
// its stored JSON bytes, before it is decoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace tavrin::local_store {

// Decides from a row's stored JSON whether it can hold every search term.
// It may keep a row that is no hit, but never drops one: a term must be
// found in the bytes, ASCII letters folded, as each of its ASCII runs; rows
// whose bytes could hide a term from that test (\u escapes, characters
// that lower-case into ASCII letters) are always kept, and so is every row
// for terms without ASCII.
class SearchPrefilter {
 public:
  explicit SearchPrefilter(const std::vector<std::string>& terms);

  bool may_match(std::string_view json) const;
  // True when no row can be ruled out (nothing to look for).
  bool keeps_all() const { return needles_.empty(); }

 private:
  std::vector<std::string> needles_;  // lower-case ASCII letters and digits
};

// The terms as one SQL argument of the function below: they hold no space.
std::string prefilter_argument(const std::vector<std::string>& terms);

// Registers `search_may_match(json, terms)` on the connection: 1 when a row
// with that JSON may hold every term of the space-separated `terms`.
void register_search_prefilter(SQLite::Database& db);

}  // namespace tavrin::local_store
