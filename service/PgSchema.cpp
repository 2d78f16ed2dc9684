/*
 * Brings a PostgreSQL database to the schema this program expects by applying numbered SQL steps
 * inside one transaction. An advisory transaction lock serializes processes that migrate at the
 * same time, the single row of schema_version records the step reached, and only later steps run.
 * The lock and every change are released or rolled back together. A database at a version above
 * the number of known steps is refused and left unchanged.
 */
#include "service/PgSchema.h"

#include <iterator>

namespace {
// Any constant shared by every kelo-service; it names the lock in pg_locks.
const char* const kSchemaLock = "SELECT pg_advisory_xact_lock(4711031)";

// Strings are BYTEA: clients may send bytes that are not UTF-8, and they compare and sort
// byte by byte as in the SQLite store.
const char* const kSteps[] = {
    // 1: the tables of the SQLite store, with the same names, so an export maps one to one.
    R"SQL(
CREATE TABLE users (
  id BIGSERIAL PRIMARY KEY,
  name BYTEA NOT NULL UNIQUE,
  password_hash BYTEA NOT NULL,
  user_key BYTEA NOT NULL UNIQUE,
  phone BYTEA NOT NULL DEFAULT '',
  phone_digits BYTEA NOT NULL DEFAULT '',
  verified INTEGER NOT NULL DEFAULT 0,
  welcomed INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0,
  credits_free BIGINT NOT NULL DEFAULT 0 CHECK (credits_free >= 0),
  credits_paid BIGINT NOT NULL DEFAULT 0 CHECK (credits_paid >= 0),
  text_cost_free BIGINT NOT NULL, text_cost_paid BIGINT NOT NULL,
  ctct_cost_free BIGINT NOT NULL, ctct_cost_paid BIGINT NOT NULL,
  text_length_max BIGINT NOT NULL, text_length_first BIGINT NOT NULL,
  text_length_last BIGINT NOT NULL, text_length_split BIGINT NOT NULL);
CREATE INDEX users_phone ON users(phone_digits);
CREATE TABLE user_fields (
  user_id BIGINT NOT NULL REFERENCES users(id),
  kind BYTEA NOT NULL, name BYTEA NOT NULL, value BYTEA NOT NULL,
  PRIMARY KEY (user_id, kind, name));
CREATE TABLE items (
  user_id BIGINT NOT NULL REFERENCES users(id),
  item_key BYTEA NOT NULL, item_type BYTEA NOT NULL, fields BYTEA NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0, stamp BIGINT NOT NULL,
  PRIMARY KEY (user_id, item_key));
CREATE INDEX items_changes ON items(user_id, item_type, stamp);
CREATE TABLE meta (name BYTEA PRIMARY KEY, value BIGINT NOT NULL);
INSERT INTO meta VALUES ('stamp', 0);
CREATE TABLE outbox (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id),
  item_key BYTEA NOT NULL DEFAULT '', kind BYTEA NOT NULL,
  destination BYTEA NOT NULL, body BYTEA NOT NULL,
  created_at BIGINT NOT NULL, due_at BIGINT NOT NULL,
  state BYTEA NOT NULL, detail BYTEA NOT NULL DEFAULT '',
  cost_free BIGINT NOT NULL DEFAULT 0, cost_paid BIGINT NOT NULL DEFAULT 0,
  charge_on_delivery INTEGER NOT NULL DEFAULT 0);
CREATE INDEX outbox_pending ON outbox(due_at) WHERE state = 'pending';
CREATE INDEX outbox_stored_items ON outbox(user_id, item_key) WHERE item_key <> '';
CREATE TABLE counters (
  user_id BIGINT NOT NULL, counter BYTEA NOT NULL, count BIGINT NOT NULL,
  PRIMARY KEY (user_id, counter));
)SQL",
    // 2: when a process took a delivery, so that one whose process died is taken again.
    R"SQL(
ALTER TABLE outbox ADD COLUMN claimed_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX outbox_delivering ON outbox(claimed_at) WHERE state = 'delivering';
)SQL",
};
}  // namespace

// The version is the count of steps, so appending a step raises it; a step already applied to a
// database is not run again, so changing its text does not reach that database.
int CPgSchema::CurrentVersion() { return static_cast<int>(std::size(kSteps)); }

bool CPgSchema::Migrate(CPgConnection& connection, std::string* error) {
  // The message is taken before ROLLBACK, which would otherwise replace LastError.
  auto fail = [&](const std::string& what) {
    *error = what + ": " + connection.LastError();
    while (!error->empty() && error->back() == '\n') error->pop_back();
    connection.Script("ROLLBACK");
    return false;
  };
  if (!connection.Script("BEGIN").Ok()) return fail("cannot start the schema transaction");
  // pg_advisory_xact_lock waits for another process's schema transaction to end and is released by
  // COMMIT or ROLLBACK; without it two first starts could both read version 0 and both run step 1.
  if (!connection.Script(kSchemaLock).Ok()) return fail("cannot lock the schema");
  // IF NOT EXISTS lets an empty database start at version 0.
  if (!connection.Script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)").Ok())
    return fail("cannot create the schema version table");
  const CPgResult found = connection.Script("SELECT MAX(version) FROM schema_version");
  if (!found.Ok()) return fail("cannot read the schema version");
  // MAX over an empty table yields one NULL row, read as version 0.
  const int version = found.Rows() == 1 && !found.IsNull(0, 0) ? static_cast<int>(found.Int(0, 0)) : 0;
  if (version > CurrentVersion()) {
    // Rolled back directly rather than through fail, so the message is this one and not the
    // connection's last error.
    connection.Script("ROLLBACK");
    *error = "the database has schema version " + std::to_string(version) +
             ", newer than this kelo-service knows (" + std::to_string(CurrentVersion()) +
             "); run a newer kelo-service on it";
    return false;
  }
  // E.g. a database at version 1 with two steps known runs only kSteps[1], step 2.
  for (int step = version + 1; step <= CurrentVersion(); ++step) {
    if (!connection.Script(kSteps[step - 1]).Ok())
      return fail("cannot bring the schema to version " + std::to_string(step));
  }
  // Rewritten only when a step ran, leaving one row that holds CurrentVersion.
  if (version < CurrentVersion() &&
      !connection
           .Script("DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                   std::to_string(CurrentVersion()) + ")")
           .Ok()) {
    return fail("cannot record the schema version");
  }
  // Nothing, including the tables of step 1, becomes visible before this commit; a failed commit
  // leaves the database at its old version.
  if (!connection.Script("COMMIT").Ok()) return fail("cannot commit the schema");
  return true;
}
