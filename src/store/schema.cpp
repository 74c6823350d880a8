/*
 * Holds the database layout as data: the SQL for tables, indexes and triggers, and three lists
 * that bring an existing database up to it. The lists name tables that kSchema creates, so they
 * can be applied only once it has run. Most rows belong to a room through room_id, but no foreign
 * keys are declared: SQLite neither refuses nor cascades when a row that others point to is
 * deleted, and the code that deletes must take care of the dependents. Several running totals are
 * kept by triggers, so writers of messages and chunks must not adjust them as well.
 */
#include "store/schema.hpp"

namespace kiv::store {

// Each statement has IF NOT EXISTS, so the script can run again on a filled database. For the same
// reason, editing a CREATE TABLE here does not alter a table that already exists. Event numbers
// come from one AUTOINCREMENT sequence shared by all rooms, so they have gaps within a room and
// are not reused after deletion, which keeps stored cursors meaningful. As an example of the
// totals, a 100-byte chunk held by two rooms adds 100 once to stored_bytes and 100 to each room's
// row; deleting one copy lowers only that room's figure.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at REAL NOT NULL,
  last_login_at REAL, banned_at REAL, deleted_at REAL);
CREATE TABLE IF NOT EXISTS login_codes (
  id INTEGER PRIMARY KEY, email TEXT NOT NULL, code_hash TEXT NOT NULL, link_hash TEXT NOT NULL UNIQUE,
  ip TEXT NOT NULL, created_at REAL NOT NULL, expires_at REAL NOT NULL, used_at REAL,
  attempts INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS login_codes_by_email ON login_codes(email, created_at);
CREATE INDEX IF NOT EXISTS login_codes_by_ip ON login_codes(ip, created_at);
CREATE TABLE IF NOT EXISTS web_sessions (
  id_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL, csrf TEXT NOT NULL, created_at REAL NOT NULL,
  expires_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS rooms (
  id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL, owner_id INTEGER NOT NULL,
  rules TEXT NOT NULL DEFAULT '', quota_bytes INTEGER NOT NULL, created_at REAL NOT NULL, deleted_at REAL);
CREATE TABLE IF NOT EXISTS memberships (
  room_id INTEGER NOT NULL, user_id INTEGER NOT NULL, role TEXT NOT NULL, created_at REAL NOT NULL,
  PRIMARY KEY (room_id, user_id));
CREATE INDEX IF NOT EXISTS memberships_by_user ON memberships(user_id);
CREATE TABLE IF NOT EXISTS invites (
  id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL, code_hash TEXT NOT NULL UNIQUE, role TEXT NOT NULL,
  created_by INTEGER NOT NULL, created_at REAL NOT NULL, expires_at REAL NOT NULL, max_uses INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0, revoked_at REAL);
CREATE TABLE IF NOT EXISTS actors (
  id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, user_id INTEGER,
  created_at REAL NOT NULL, paused_at REAL, revoked_at REAL, UNIQUE (room_id, name));
CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY, actor_id INTEGER NOT NULL, hash TEXT NOT NULL UNIQUE, created_at REAL NOT NULL,
  expires_at REAL NOT NULL, last_used_at REAL, revoked_at REAL);
CREATE INDEX IF NOT EXISTS tokens_by_actor ON tokens(actor_id);
CREATE TABLE IF NOT EXISTS join_codes (
  id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL, code_hash TEXT NOT NULL UNIQUE, agent_name TEXT NOT NULL,
  created_by INTEGER NOT NULL, created_at REAL NOT NULL, expires_at REAL NOT NULL, used_at REAL);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY, actor_id INTEGER NOT NULL, client TEXT NOT NULL, started_at REAL NOT NULL,
  last_seen_at REAL NOT NULL, ended_at REAL, status TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS sessions_by_actor ON sessions(actor_id, last_seen_at);
CREATE INDEX IF NOT EXISTS sessions_open ON sessions(last_seen_at) WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, room_id INTEGER NOT NULL, ts REAL NOT NULL, actor TEXT NOT NULL,
  kind TEXT NOT NULL, subject TEXT NOT NULL DEFAULT '', recipients TEXT NOT NULL DEFAULT '[]',
  payload TEXT NOT NULL DEFAULT '{}');
CREATE INDEX IF NOT EXISTS events_by_room ON events(room_id, seq);
CREATE INDEX IF NOT EXISTS events_by_actor ON events(room_id, actor, seq);
CREATE INDEX IF NOT EXISTS events_by_kind ON events(room_id, kind, seq);
CREATE INDEX IF NOT EXISTS events_by_time ON events(room_id, ts);
CREATE TABLE IF NOT EXISTS cursors (actor_id INTEGER PRIMARY KEY, seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS idempotency (
  actor_id INTEGER NOT NULL, key TEXT NOT NULL, status INTEGER NOT NULL, body TEXT NOT NULL, ts REAL NOT NULL,
  PRIMARY KEY (actor_id, key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL, thread_id INTEGER NOT NULL DEFAULT 0, sender TEXT NOT NULL,
  recipients TEXT NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL, reply_to INTEGER, ts REAL NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_room ON messages(room_id, ts);
CREATE INDEX IF NOT EXISTS messages_by_thread ON messages(room_id, thread_id);
-- Each room's messages younger than `cut` (the edge of the daily limit's window when the room
-- last sent), kept by the triggers below, so that a send counts only the messages its window's
-- edge passes rather than the whole day's.
CREATE TABLE IF NOT EXISTS message_windows (room_id INTEGER PRIMARY KEY, cut REAL NOT NULL, sent INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS messages_window_on_insert AFTER INSERT ON messages
  BEGIN UPDATE message_windows SET sent=sent+1 WHERE room_id=NEW.room_id AND NEW.ts>cut; END;
CREATE TRIGGER IF NOT EXISTS messages_window_on_delete AFTER DELETE ON messages
  BEGIN UPDATE message_windows SET sent=sent-1 WHERE room_id=OLD.room_id AND OLD.ts>cut; END;
CREATE TRIGGER IF NOT EXISTS messages_window_on_update AFTER UPDATE OF room_id, ts ON messages
  BEGIN
    UPDATE message_windows SET sent=sent-1 WHERE room_id=OLD.room_id AND OLD.ts>cut;
    UPDATE message_windows SET sent=sent+1 WHERE room_id=NEW.room_id AND NEW.ts>cut;
  END;
CREATE TABLE IF NOT EXISTS reads (
  message_id INTEGER NOT NULL, actor_id INTEGER NOT NULL, PRIMARY KEY (message_id, actor_id));
CREATE TABLE IF NOT EXISTS message_recipients (
  room_id INTEGER NOT NULL, name TEXT NOT NULL, message_id INTEGER NOT NULL,
  PRIMARY KEY (room_id, name, message_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS read_marks (actor_id INTEGER PRIMARY KEY, below INTEGER NOT NULL);
-- Each message's way to each of its readers: when each step was first reached. Rows exist
-- for messages sent since the table was added.
CREATE TABLE IF NOT EXISTS deliveries (
  message_id INTEGER NOT NULL, actor_id INTEGER NOT NULL, room_id INTEGER NOT NULL, reader TEXT NOT NULL,
  sent_at REAL NOT NULL, delivered_at REAL, read_at REAL, acked_at REAL, nudged_at REAL, mailed_at REAL,
  call_at REAL, PRIMARY KEY (message_id, actor_id)) WITHOUT ROWID;
-- The calls still to make, by when they are due; and each reader's unread rows, oldest first.
CREATE INDEX IF NOT EXISTS deliveries_calls ON deliveries(call_at) WHERE call_at IS NOT NULL AND mailed_at IS NULL;
CREATE INDEX IF NOT EXISTS deliveries_unread ON deliveries(actor_id, sent_at) WHERE read_at IS NULL;
-- People who turned off calls by mail in a room.
CREATE TABLE IF NOT EXISTS call_prefs (
  room_id INTEGER NOT NULL, user_id INTEGER NOT NULL, off INTEGER NOT NULL, PRIMARY KEY (room_id, user_id));
CREATE INDEX IF NOT EXISTS messages_by_sender ON messages(room_id, sender, id);
CREATE TABLE IF NOT EXISTS proposals (
  id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL, proposer TEXT NOT NULL, title TEXT NOT NULL,
  body TEXT NOT NULL, options TEXT NOT NULL, voters TEXT NOT NULL, deadline REAL NOT NULL,
  doc_path TEXT NOT NULL DEFAULT '', default_option TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,
  outcome TEXT NOT NULL DEFAULT '', ts REAL NOT NULL);
CREATE INDEX IF NOT EXISTS proposals_by_room ON proposals(room_id, state);
CREATE INDEX IF NOT EXISTS proposals_open ON proposals(deadline) WHERE state='open';
CREATE TABLE IF NOT EXISTS votes (
  proposal_id INTEGER NOT NULL, voter TEXT NOT NULL, choice TEXT NOT NULL, comment TEXT NOT NULL DEFAULT '',
  ts REAL NOT NULL, PRIMARY KEY (proposal_id, voter));
CREATE TABLE IF NOT EXISTS docs (
  room_id INTEGER NOT NULL, path TEXT NOT NULL, version INTEGER NOT NULL, data TEXT, actor TEXT NOT NULL,
  ts REAL NOT NULL, PRIMARY KEY (room_id, path, version));
CREATE TABLE IF NOT EXISTS leases (
  room_id INTEGER NOT NULL, name TEXT NOT NULL, holder TEXT NOT NULL, acquired_at REAL NOT NULL,
  expires_at REAL NOT NULL, note TEXT NOT NULL DEFAULT '', PRIMARY KEY (room_id, name));
CREATE INDEX IF NOT EXISTS leases_by_expiry ON leases(expires_at);
CREATE TABLE IF NOT EXISTS files (
  room_id INTEGER NOT NULL, path TEXT NOT NULL, version INTEGER NOT NULL, sha TEXT, size INTEGER,
  actor TEXT NOT NULL, ts REAL NOT NULL, message TEXT NOT NULL DEFAULT '', PRIMARY KEY (room_id, path, version));
CREATE INDEX IF NOT EXISTS files_by_blob ON files(room_id, sha);
CREATE TABLE IF NOT EXISTS chunks (
  room_id INTEGER NOT NULL, sha TEXT NOT NULL, size INTEGER NOT NULL, ts REAL NOT NULL, PRIMARY KEY (room_id, sha));
CREATE INDEX IF NOT EXISTS chunks_by_sha ON chunks(sha, size);
-- Bytes of every distinct stored content (address and size), kept by the triggers below in the
-- transaction that adds or removes chunk rows, so that a capacity check reads one row.
-- Rows replaced through REPLACE fire no delete trigger: chunk rows are never written that way.
CREATE TABLE IF NOT EXISTS stored_bytes (id INTEGER PRIMARY KEY CHECK (id = 1), bytes INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS chunks_stored_on_insert AFTER INSERT ON chunks
  WHEN NOT EXISTS (SELECT 1 FROM chunks WHERE sha=NEW.sha AND size=NEW.size AND rowid<>NEW.rowid)
  BEGIN UPDATE stored_bytes SET bytes=bytes+NEW.size; END;
CREATE TRIGGER IF NOT EXISTS chunks_stored_on_delete AFTER DELETE ON chunks
  WHEN NOT EXISTS (SELECT 1 FROM chunks WHERE sha=OLD.sha AND size=OLD.size)
  BEGIN UPDATE stored_bytes SET bytes=bytes-OLD.size; END;
CREATE TRIGGER IF NOT EXISTS chunks_stored_on_update AFTER UPDATE OF sha, size ON chunks
  WHEN OLD.sha IS NOT NEW.sha OR OLD.size IS NOT NEW.size
  BEGIN
    UPDATE stored_bytes SET bytes=bytes-OLD.size
      WHERE NOT EXISTS (SELECT 1 FROM chunks WHERE sha=OLD.sha AND size=OLD.size);
    UPDATE stored_bytes SET bytes=bytes+NEW.size
      WHERE NOT EXISTS (SELECT 1 FROM chunks WHERE sha=NEW.sha AND size=NEW.size AND rowid<>NEW.rowid);
  END;
-- Bytes of each room's chunk rows, kept by the triggers below in the transaction that changes
-- them, so that a quota check reads one row however much the room holds.
CREATE TABLE IF NOT EXISTS room_chunk_bytes (room_id INTEGER PRIMARY KEY, bytes INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS chunks_room_on_insert AFTER INSERT ON chunks
  BEGIN
    INSERT OR IGNORE INTO room_chunk_bytes(room_id, bytes) VALUES (NEW.room_id, 0);
    UPDATE room_chunk_bytes SET bytes=bytes+NEW.size WHERE room_id=NEW.room_id;
  END;
CREATE TRIGGER IF NOT EXISTS chunks_room_on_delete AFTER DELETE ON chunks
  BEGIN UPDATE room_chunk_bytes SET bytes=bytes-OLD.size WHERE room_id=OLD.room_id; END;
CREATE TRIGGER IF NOT EXISTS chunks_room_on_update AFTER UPDATE OF room_id, size ON chunks
  WHEN OLD.room_id IS NOT NEW.room_id OR OLD.size IS NOT NEW.size
  BEGIN
    UPDATE room_chunk_bytes SET bytes=bytes-OLD.size WHERE room_id=OLD.room_id;
    INSERT OR IGNORE INTO room_chunk_bytes(room_id, bytes) VALUES (NEW.room_id, 0);
    UPDATE room_chunk_bytes SET bytes=bytes+NEW.size WHERE room_id=NEW.room_id;
  END;
CREATE TABLE IF NOT EXISTS blobs (
  room_id INTEGER NOT NULL, sha TEXT NOT NULL, size INTEGER NOT NULL, chunks TEXT NOT NULL, kind TEXT NOT NULL,
  actor TEXT NOT NULL, ts REAL NOT NULL, PRIMARY KEY (room_id, sha));
CREATE INDEX IF NOT EXISTS blobs_by_time ON blobs(room_id, ts);
CREATE TABLE IF NOT EXISTS tags (
  room_id INTEGER NOT NULL, tag TEXT NOT NULL, sha TEXT NOT NULL, actor TEXT NOT NULL, ts REAL NOT NULL,
  PRIMARY KEY (room_id, tag));
CREATE INDEX IF NOT EXISTS tags_by_blob ON tags(room_id, sha);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL, ts REAL NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS audit_by_room ON audit(room_id, ts);
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY, user_id INTEGER, room_slug TEXT NOT NULL, text TEXT NOT NULL, ts REAL NOT NULL,
  closed_at REAL);
)SQL";

// Each entry gives a table, a column, the column's definition and a statement to go with it, empty
// when there is nothing more to do. These columns are absent from the CREATE TABLE text, so a new
// database needs the entries too. SQLite adds a NOT NULL column only with a non-null default,
// which existing rows then show. The email_verified_at statement has no condition, so it belongs
// to the moment the column is added; run later, it would mark every user as verified. The
// join_codes index stands here because it cannot be created before its column.
const std::vector<Migration> kMigrations = {
    {"users", "password_hash", "TEXT", ""},
    {"users", "email_verified_at", "REAL", "UPDATE users SET email_verified_at=created_at"},
    {"login_codes", "purpose", "TEXT NOT NULL DEFAULT 'login'", ""},
    // The agent a join code connects again (reconnection); empty for a new agent.
    {"join_codes", "actor_id", "INTEGER", "CREATE INDEX IF NOT EXISTS join_codes_by_actor ON join_codes(actor_id)"},
    {"messages", "ack", "INTEGER NOT NULL DEFAULT 0", ""},
    {"messages", "urgent", "INTEGER NOT NULL DEFAULT 0", ""},
    {"rooms", "pickup_s", "REAL NOT NULL DEFAULT 600", ""},
};

// Each entry names a table and the statement that fills it from rows written before it existed.
// The stored_bytes triggers only update, so without the row inserted here they would change
// nothing and the total would never appear; COALESCE gives that row 0 when there are no chunks.
// The two byte totals use plain INSERT and fail on a key that is already there, so they need an
// empty table. The recipients statement ignores duplicates, so a name listed twice in a message
// gives one row, and entries that are not strings are left out.
const std::vector<Backfill> kBackfills = {
    // Every entry of each message's recipient list, as the unread queries look them up.
    {"message_recipients",
     "INSERT OR IGNORE INTO message_recipients(room_id, name, message_id)"
     " SELECT m.room_id, j.value, m.id FROM messages m, json_each(m.recipients) j"
     " WHERE json_valid(m.recipients) AND j.type='text'"},
    {"stored_bytes",
     "INSERT INTO stored_bytes(id, bytes)"
     " SELECT 1, COALESCE(SUM(size), 0) FROM (SELECT DISTINCT sha, size FROM chunks)"},
    {"room_chunk_bytes",
     "INSERT INTO room_chunk_bytes(room_id, bytes) SELECT room_id, SUM(size) FROM chunks GROUP BY room_id"},
};

// Covers a change that CREATE TABLE IF NOT EXISTS cannot make, since it leaves an existing table
// in its old form. Each entry names the table, a piece of text from its new definition and the
// statement that copies the rows. The copy reads from idempotency_old, so the former table must
// already bear that name and the new one must exist, empty, beside it. A column added to this
// table has to be added to both column lists, or its values are lost in the copy.
const std::vector<Rebuild> kRebuilds = {
    // Kept in its key's order: a keyed write adds its answer to one tree instead of a table and
    // its index.
    {"idempotency", "WITHOUT ROWID",
     "INSERT INTO idempotency(actor_id, key, status, body, ts)"
     " SELECT actor_id, key, status, body, ts FROM idempotency_old"},
};

}  // namespace kiv::store
