// The store's schema: the connection settings every open applies and the
// statements that create every missing table and index. An empty store's
// image is made from these same statements when the daemon is built
// (make_store_image.cpp), so the two can never tell different stories.
#pragma once

namespace tavrin::local_store {

// The connection's settings (its busy timeout and synchronous mode are set
// apart, see open). The journal switches to WAL before any table is
// written, so that the tables below are created in one WAL commit.
inline constexpr const char* kPragmas = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA journal_size_limit = 16777216;
)sql";
// Every table and index (each index right after its table), then the schema
// version, in one transaction: a fresh home is written once instead of once
// per statement. Existing tables are left as they are.
inline constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  auto_review_json TEXT NOT NULL,
  last_seq INTEGER NOT NULL,
  machine_blob_hash TEXT,
  credentials_uploaded INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS bots (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS chats (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS routines (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS group_deletes (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_deletes (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS device_seen (id TEXT PRIMARY KEY NOT NULL, seen_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS applied_blobs (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL);
-- Every queued blob moves its id to the newest end and trims the oldest:
-- both ends are found in this index instead of by a pass over every row.
-- A home made before it gets it on its next open, like any missing table.
CREATE INDEX IF NOT EXISTS applied_blobs_position ON applied_blobs (position);
CREATE TABLE IF NOT EXISTS chat_history (chat_id TEXT PRIMARY KEY NOT NULL, before_place INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY NOT NULL,
  chat_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  sort_at REAL NOT NULL,
  created_at REAL NOT NULL,
  author_kind TEXT NOT NULL,
  author_bot_id TEXT,
  body_kind TEXT NOT NULL,
  is_complete INTEGER NOT NULL,
  text_nonempty INTEGER NOT NULL,
  message_json TEXT NOT NULL,
  UNIQUE (chat_id, position)
);
CREATE INDEX IF NOT EXISTS messages_chat_position ON messages (chat_id, position);
CREATE INDEX IF NOT EXISTS messages_chat_order ON messages (chat_id, sort_at, position);
CREATE INDEX IF NOT EXISTS messages_author ON messages (author_kind, author_bot_id, created_at);
-- The tool messages that carry a command run, which start-up reads to
-- close the cards an earlier process left live: a few rows among all the
-- messages, found without reading the others. The query that reads them
-- (command_rows_json) states this same condition.
CREATE INDEX IF NOT EXISTS messages_command_runs ON messages (body_kind)
  WHERE body_kind = 'tool' AND instr(message_json, '"run":{') > 0;
-- The chats the messages table holds rows of (and perhaps a few it held
-- rows of once), kept by its triggers whoever writes a row: start-up reads
-- this short list to find the history of deleted chats instead of the
-- messages' index, which has an entry per message. A home made before it
-- fills it once from its messages when it gets it. (The triggers ask
-- whether the chat is listed before they insert it: a conflict clause of
-- theirs would yield to the upsert's of the statement that fired them, and
-- a trigger whose condition fails runs no statement, a quarter of the
-- cost of one whose statement finds it need not insert.)
CREATE TABLE IF NOT EXISTS message_chats (chat_id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS message_chats_insert AFTER INSERT ON messages
  WHEN NOT EXISTS (SELECT 1 FROM message_chats WHERE chat_id = NEW.chat_id) BEGIN
  INSERT INTO message_chats (chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS message_chats_update AFTER UPDATE OF chat_id ON messages
  WHEN NEW.chat_id IS NOT OLD.chat_id AND NOT EXISTS (SELECT 1 FROM message_chats WHERE chat_id = NEW.chat_id) BEGIN
  INSERT INTO message_chats (chat_id) VALUES (NEW.chat_id);
END;
INSERT OR IGNORE INTO message_chats (chat_id) SELECT DISTINCT chat_id FROM messages;
CREATE TABLE IF NOT EXISTS outbox (
  position INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE NOT NULL,
  kind TEXT NOT NULL,
  recipient TEXT,
  ciphertext BLOB NOT NULL,
  slot_name TEXT,
  slot_keep_first INTEGER NOT NULL DEFAULT 0,
  group_name TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS outbox_slot ON outbox (slot_name) WHERE slot_name IS NOT NULL;
-- A chat's queued blobs, found without reading every queued blob (whose
-- bytes come before the group in each row): dropped with the chat, and
-- the groups of deleted chats found at start-up.
CREATE INDEX IF NOT EXISTS outbox_group ON outbox (group_name) WHERE group_name IS NOT NULL;
CREATE TABLE IF NOT EXISTS device_turns (id TEXT PRIMARY KEY NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sent_jobs (
  id TEXT PRIMARY KEY NOT NULL,
  chat_id TEXT NOT NULL,
  bot_id TEXT NOT NULL,
  routine_id TEXT,
  runner_id TEXT NOT NULL,
  sent_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS replay_ids (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (kind, id)
);
CREATE INDEX IF NOT EXISTS replay_ids_order ON replay_ids (kind, position);
PRAGMA user_version = 1;
)sql";

}  // namespace tavrin::local_store
