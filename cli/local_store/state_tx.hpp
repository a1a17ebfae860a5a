// Internal to the local store: the diff-writers and readers of the persisted
// state's tables. They run on an open transaction or connection and never
// take the store's lock. Table names are this module's own constants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "cli/local_store/local_store.hpp"

namespace tavrin::local_store {

// One row of a record table: the record's id and its compact JSON.
struct JsonRow {
  std::string id;
  std::string json;
};

// The single `metadata` row.
struct MetadataRow {
  std::string auto_review_json;
  std::int64_t last_seq = 0;
  std::optional<std::string> machine_blob_hash;
  bool credentials_uploaded = false;
};

// The upsert of the metadata row, for a caller that keeps it prepared.
extern const char* const kSaveMetadataSql;
void save_metadata_row_tx(SQLite::Database& tx, const MetadataRow& row);
// Runs the prepared kSaveMetadataSql.
void save_metadata_row_tx(SQLite::Statement& upsert, const MetadataRow& row);
std::optional<MetadataRow> load_metadata_row(SQLite::Database& conn);

// Writes only rows whose position or JSON changed and deletes rows no longer
// listed; afterwards the table read in position order is exactly `rows`.
void sync_json_table(SQLite::Database& tx, const char* table, const std::vector<JsonRow>& rows);
// The same on the connection's cached statements, for the writes that come
// again and again (each queued relay blob writes part of the state).
void sync_json_table(LocalStore::Inner& inner, const char* table, const std::vector<JsonRow>& rows);
// The JSON texts of a record table in position order.
std::vector<std::string> load_json_texts(SQLite::Database& conn, const char* table);

// Keeps the stored position of ids that stay, deletes ids no longer listed
// and appends new ids after the highest position ever read.
void sync_ordered_ids(SQLite::Database& tx, const char* table, const std::vector<std::string>& ids);
std::vector<std::string> load_ordered_ids(SQLite::Database& conn, const char* table);

void sync_device_seen(SQLite::Database& tx, const std::map<std::string, std::int64_t>& seen);
std::map<std::string, std::int64_t> load_device_seen(SQLite::Database& conn);

// Device id to the JSON array text of its live turns.
std::map<std::string, std::string> load_device_turn_texts(SQLite::Database& conn);

}  // namespace tavrin::local_store
