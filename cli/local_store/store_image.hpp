// An empty store as one file: what SQLite leaves after the schema statements
// (schema.hpp) have run on a fresh database. The definitions are generated
// when the daemon is built, by running those statements
// (make_store_image.cpp), so the image always matches them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::local_store {

// The bytes of the database file.
std::string_view empty_store_image();

// An entry of the image's schema table.
struct StoreObject {
  std::string_view type;
  std::string_view name;
};
// Every entry of the image's schema table (tables, indexes and SQLite's own),
// in the order they were made.
std::span<const StoreObject> empty_store_objects();
// The image's schema version (PRAGMA user_version).
std::int64_t empty_store_user_version();

}  // namespace tavrin::local_store
