/*
 * Implements the service store on a single SQLite connection that is opened in WAL mode and used
 * by many threads. Open creates the schema and, for the server, returns interrupted deliveries to
 * pending. Every public method takes mutex_ before touching the connection or the statement cache.
 * Statements are prepared once, kept in statements_, and reset by the Statement holder when it
 * goes out of scope. Multi-step changes run inside BEGIN IMMEDIATE and COMMIT. ChargeAndQueue
 * batches concurrent sends so that one thread commits them all, with a savepoint around each send,
 * and the planner reads through TransactionReader inside that same transaction.
 */
#include "service/SqliteServiceStore.h"

#include "service/StoreFields.h"
#include "service/WalCheckpointer.h"

#include <sodium.h>
#include <sqlite3.h>

namespace {
// Log pages between checkpoints.
const int kCheckpointPages = 4000;
// Re-running this schema is harmless because of the IF NOT EXISTS and OR IGNORE clauses, which is
// why Open runs it on every start.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  user_key TEXT NOT NULL UNIQUE,
  phone TEXT NOT NULL DEFAULT '',
  phone_digits TEXT NOT NULL DEFAULT '',
  verified INTEGER NOT NULL DEFAULT 0,
  welcomed INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0,
  credits_free INTEGER NOT NULL DEFAULT 0 CHECK (credits_free >= 0),
  credits_paid INTEGER NOT NULL DEFAULT 0 CHECK (credits_paid >= 0),
  text_cost_free INTEGER NOT NULL, text_cost_paid INTEGER NOT NULL,
  ctct_cost_free INTEGER NOT NULL, ctct_cost_paid INTEGER NOT NULL,
  text_length_max INTEGER NOT NULL, text_length_first INTEGER NOT NULL,
  text_length_last INTEGER NOT NULL, text_length_split INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS users_phone ON users(phone_digits);
CREATE TABLE IF NOT EXISTS user_fields (
  user_id INTEGER NOT NULL REFERENCES users(id),
  kind TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY (user_id, kind, name));
CREATE TABLE IF NOT EXISTS items (
  user_id INTEGER NOT NULL REFERENCES users(id),
  item_key TEXT NOT NULL, item_type TEXT NOT NULL, fields TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0, stamp INTEGER NOT NULL,
  PRIMARY KEY (user_id, item_key));
CREATE INDEX IF NOT EXISTS items_changes ON items(user_id, item_type, stamp);
CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta VALUES ('stamp', 0);
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  item_key TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL,
  destination TEXT NOT NULL, body TEXT NOT NULL,
  created_at INTEGER NOT NULL, due_at INTEGER NOT NULL,
  state TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '',
  cost_free INTEGER NOT NULL DEFAULT 0, cost_paid INTEGER NOT NULL DEFAULT 0,
  charge_on_delivery INTEGER NOT NULL DEFAULT 0);
DROP INDEX IF EXISTS outbox_due;
DROP INDEX IF EXISTS outbox_item;
CREATE INDEX IF NOT EXISTS outbox_pending ON outbox(due_at) WHERE state = 'pending';
CREATE INDEX IF NOT EXISTS outbox_stored_items ON outbox(user_id, item_key) WHERE item_key <> '';
CREATE TABLE IF NOT EXISTS counters (
  user_id INTEGER NOT NULL, counter TEXT NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (user_id, counter));
)SQL";

// Deliveries a kill interrupted go out again; a stored reminder among them paid already.
const char* const kRetakeInterrupted =
    "UPDATE outbox SET state = 'pending', charge_on_delivery = 0 WHERE state = 'delivering'";

// The column order here must match the indexes that ReadUser reads, from 0 (id) to 17
// (text_length_split).
const char* const kUserColumns =
    "id, name, password_hash, user_key, phone, verified, welcomed, disabled, credits_free, "
    "credits_paid, text_cost_free, text_cost_paid, ctct_cost_free, ctct_cost_paid, text_length_max, "
    "text_length_first, text_length_last, text_length_split";

}  // namespace

// A cached prepared statement, reset and unbound when the holder goes out of scope.
class CSqliteServiceStore::Statement {
 public:
  // Does not own the statement: statements_ keeps it, and the store's destructor finalizes it.
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  // The source is emptied, so only the new holder resets the shared statement when it goes out of
  // scope.
  Statement(Statement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
  // Resetting and clearing the bindings means the next Prepare of the same SQL gets a fresh
  // statement with every parameter NULL.
  ~Statement() {
    if (statement_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  bool Valid() const { return statement_ != nullptr; }
  // Used between rows of one loop, so each row binds onto a cleared statement before it runs
  // again.
  void Reset() {
    if (statement_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  Statement& Bind(int index, int64_t value) {
    if (statement_) sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Statement& Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string may be destroyed before
    // Step.
    if (statement_)
      sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
  // True only for a statement that finishes without returning a row; SQLITE_ROW counts as false
  // here.
  bool Run() { return Step() == SQLITE_DONE; }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  // The text is fetched before its byte count, and bytes are copied by length, so embedded NULs
  // survive; a NULL column gives "".
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text ? std::string(text, sqlite3_column_bytes(statement_, column)) : std::string();
  }

 private:
  sqlite3_stmt* statement_;
};

// Returns nullptr with a reason in error on any failure; the schema setup either commits
// completely or has no effect.
std::unique_ptr<CSqliteServiceStore> CSqliteServiceStore::Open(const std::string& path, Durability durability,
                                                               Opener opener, std::string* error) {
  // libsodium must be initialized before any of its functions can be used.
  if (sodium_init() < 0) {
    *error = "libsodium cannot start";
    return nullptr;
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking on the connection, so every access has to hold mutex_.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // sqlite3_close accepts the handle that a failed open may still return, and accepts null.
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<CSqliteServiceStore> store(new CSqliteServiceStore(db));
  // Another connection's lock is waited on for up to 10000 ms before a statement fails as busy.
  sqlite3_busy_timeout(db, 10000);
  // FULL syncs every commit to disk; NORMAL in WAL mode syncs at checkpoints instead.
  const std::string sync = durability == Durability::kPowerLoss ? "FULL" : "NORMAL";
  // Checkpoints flush the disk inside a commit: rarer ones flush the same data less often.
  // The size limit cuts the log back after a burst that outran them.
  const std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + sync +
                            "; PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages) +
                            "; PRAGMA journal_size_limit=67108864;"
                            " PRAGMA foreign_keys=ON;";
  // Only a server opener moves deliveries from 'delivering' back to 'pending'; other openers leave
  // those rows as they are.
  const bool retake = opener == Opener::kServer;
  // The schema and the retake share one immediate transaction, so two openers cannot both set up
  // the database at once.
  if (!store->Exec(setup.c_str()) || !store->Exec("BEGIN IMMEDIATE") || !store->Exec(kSchema) ||
      (retake && !store->Exec(kRetakeInterrupted)) || !store->Exec("COMMIT")) {
    *error = "cannot prepare database " + path + ": " + sqlite3_errmsg(db);
    return nullptr;
  }
  // Without its own checkpointer the connection keeps checkpointing inside its commits.
  std::string ignored;
  // A failure here is ignored and the store is still returned.
  store->checkpointer_ = CWalCheckpointer::Start(path, &ignored);
  if (store->checkpointer_) store->checkpointer_->Attach(db, kCheckpointPages);
  return store;
}

CSqliteServiceStore::~CSqliteServiceStore() {
  // Every cached statement is finalized before the close.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

bool CSqliteServiceStore::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

CSqliteServiceStore::Statement CSqliteServiceStore::Prepare(const char* sql) {
  auto found = statements_.find(sql);
  // A cached statement is handed out again, so two live holders of the same SQL would share one
  // statement.
  if (found != statements_.end()) return Statement(found->second);
  sqlite3_stmt* statement = nullptr;
  // A prepare failure returns an empty holder whose Step gives SQLITE_MISUSE, so callers see it as
  // a failed run.
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return Statement(nullptr);
  statements_.emplace(sql, statement);
  return Statement(statement);
}

// Prepared once: parsing BEGIN and COMMIT anew cost a noticeable share of a short send.
bool CSqliteServiceStore::Run(const char* sql) { return Prepare(sql).Run(); }

// IMMEDIATE takes the write lock at the start, so later writes in the transaction do not fail for
// lack of a lock.
bool CSqliteServiceStore::Begin() { return Run("BEGIN IMMEDIATE"); }
bool CSqliteServiceStore::Commit() {
  if (Run("COMMIT")) return true;
  // A failed COMMIT is rolled back, so the connection is never left inside an open transaction.
  Rollback();
  return false;
}
void CSqliteServiceStore::Rollback() {
  // SQLite may already have rolled back after some errors, and ROLLBACK with no open transaction
  // would itself fail.
  if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
}

int64_t CSqliteServiceStore::NextStamp() {
  // One global counter for all users: each change raises it by 1 and uses the new value, or -1 if
  // the update failed.
  auto update = Prepare("UPDATE meta SET value = value + 1 WHERE name = 'stamp' RETURNING value");
  return update.Step() == SQLITE_ROW ? update.Int(0) : -1;
}

StoreStatus CSqliteServiceStore::AddUser(const ServiceUser& user) {
  std::lock_guard lock(mutex_);
  // A single transaction covers the user row and its fields, so a user is never stored without
  // them.
  if (!Begin()) return StoreStatus::kError;
  auto insert = Prepare(
      "INSERT INTO users (name, password_hash, user_key, phone, phone_digits, verified, welcomed, "
      "disabled, credits_free, credits_paid, text_cost_free, text_cost_paid, ctct_cost_free, "
      "ctct_cost_paid, text_length_max, text_length_first, text_length_last, text_length_split) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  insert.Bind(1, user.name).Bind(2, user.passwordHash).Bind(3, user.userKey).Bind(4, user.phone);
  // phone_digits holds the digits of the phone number, which IsRegisteredPhone looks up.
  insert.Bind(5, CStoreFields::Digits(user.phone)).Bind(6, user.verified ? 1 : 0).Bind(7, user.disabled ? 1 : 0);
  insert.Bind(8, user.creditsFree).Bind(9, user.creditsPaid).Bind(10, user.textCostFree);
  insert.Bind(11, user.textCostPaid).Bind(12, user.ctctCostFree).Bind(13, user.ctctCostPaid);
  insert.Bind(14, user.textLengthMax).Bind(15, user.textLengthFirstHeader);
  insert.Bind(16, user.textLengthLastHeader).Bind(17, user.textLengthSplitHeader);
  const int rc = insert.Step();
  if (rc != SQLITE_DONE) {
    Rollback();
    // Extended result codes keep the primary code in the low byte, so a UNIQUE clash on name or
    // user_key gives kDuplicate.
    return (rc & 0xFF) == SQLITE_CONSTRAINT ? StoreStatus::kDuplicate : StoreStatus::kError;
  }
  const int64_t id = sqlite3_last_insert_rowid(db_);
  auto field = Prepare("INSERT OR REPLACE INTO user_fields VALUES (?1, ?2, ?3, ?4)");
  // Both maps go into user_fields, tagged "info" or "pref", and LoadUserFields sorts them back by
  // that tag.
  for (const auto* group : {&user.info, &user.prefs}) {
    const std::string kind = group == &user.info ? "info" : "pref";
    for (const auto& [name, value] : *group) {
      if (!field.Bind(1, id).Bind(2, kind).Bind(3, name).Bind(4, value).Run()) {
        Rollback();
        return StoreStatus::kError;
      }
      field.Reset();
    }
  }
  return Commit() ? StoreStatus::kOk : StoreStatus::kError;
}

// Always returns a value; the optional only lets callers move it into a std::optional.
std::optional<ServiceUser> CSqliteServiceStore::ReadUser(Statement& row) {
  ServiceUser user;
  user.id = row.Int(0);
  user.name = row.Text(1);
  user.passwordHash = row.Text(2);
  user.userKey = row.Text(3);
  user.phone = row.Text(4);
  user.verified = row.Int(5) != 0;
  user.welcomed = row.Int(6) != 0;
  user.disabled = row.Int(7) != 0;
  user.creditsFree = row.Int(8);
  user.creditsPaid = row.Int(9);
  user.textCostFree = row.Int(10);
  user.textCostPaid = row.Int(11);
  user.ctctCostFree = row.Int(12);
  user.ctctCostPaid = row.Int(13);
  user.textLengthMax = row.Int(14);
  user.textLengthFirstHeader = row.Int(15);
  user.textLengthLastHeader = row.Int(16);
  user.textLengthSplitHeader = row.Int(17);
  return user;
}

void CSqliteServiceStore::LoadUserFields(ServiceUser* user) {
  auto fields = Prepare("SELECT kind, name, value FROM user_fields WHERE user_id = ?1");
  fields.Bind(1, user->id);
  while (fields.Step() == SQLITE_ROW) {
    (fields.Text(0) == "info" ? user->info : user->prefs)[fields.Text(1)] = fields.Text(2);
  }
}

StoreStatus CSqliteServiceStore::FindUser(const std::string& name, ServiceUser* user) {
  std::lock_guard lock(mutex_);
  // Static, so the same text and pointer are used on every call and Prepare finds the cached
  // statement.
  static const std::string sql = std::string("SELECT ") + kUserColumns + " FROM users WHERE name = ?1";
  {
    // The block resets the user query through the holder's destructor before LoadUserFields runs
    // its own query.
    auto row = Prepare(sql.c_str());
    row.Bind(1, name);
    const int rc = row.Step();
    // No row gives kNotFound; any other step result gives kError.
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? StoreStatus::kNotFound : StoreStatus::kError;
    *user = *ReadUser(row);
  }
  LoadUserFields(user);
  return StoreStatus::kOk;
}

std::vector<ServiceUser> CSqliteServiceStore::ListUsers() {
  std::lock_guard lock(mutex_);
  static const std::string sql = std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name";
  std::vector<ServiceUser> users;
  {
    auto row = Prepare(sql.c_str());
    while (row.Step() == SQLITE_ROW) users.push_back(*ReadUser(row));
  }
  // Fields are loaded after the user scan has finished, one query per user.
  for (auto& user : users) LoadUserFields(&user);
  return users;
}

StoreStatus CSqliteServiceStore::SetCredits(const std::string& name, int64_t free, int64_t paid) {
  std::lock_guard lock(mutex_);
  auto update = Prepare("UPDATE users SET credits_free = ?2, credits_paid = ?3 WHERE name = ?1");
  if (!update.Bind(1, name).Bind(2, free).Bind(3, paid).Run()) return StoreStatus::kError;
  // The UPDATE succeeds even when no row matches, so a change count other than 1 means the name is
  // unknown.
  return sqlite3_changes(db_) == 1 ? StoreStatus::kOk : StoreStatus::kNotFound;
}

StoreStatus CSqliteServiceStore::SetDisabled(const std::string& name, bool disabled) {
  std::lock_guard lock(mutex_);
  auto update = Prepare("UPDATE users SET disabled = ?2 WHERE name = ?1");
  if (!update.Bind(1, name).Bind(2, disabled ? 1 : 0).Run()) return StoreStatus::kError;
  return sqlite3_changes(db_) == 1 ? StoreStatus::kOk : StoreStatus::kNotFound;
}

StoreStatus CSqliteServiceStore::SetPasswordHash(const std::string& name, const std::string& hash) {
  std::lock_guard lock(mutex_);
  auto update = Prepare("UPDATE users SET password_hash = ?2 WHERE name = ?1");
  if (!update.Bind(1, name).Bind(2, hash).Run()) return StoreStatus::kError;
  return sqlite3_changes(db_) == 1 ? StoreStatus::kOk : StoreStatus::kNotFound;
}

void CSqliteServiceStore::MarkWelcomed(int64_t userId) {
  std::lock_guard lock(mutex_);
  // The welcomed = 0 condition leaves an already welcomed user untouched.
  Prepare("UPDATE users SET welcomed = 1 WHERE id = ?1 AND welcomed = 0").Bind(1, userId).Run();
}

void CSqliteServiceStore::SetPrefs(int64_t userId, const std::map<std::string, std::string>& prefs) {
  std::lock_guard lock(mutex_);
  if (!Begin()) return;
  // Replaces preferences with the same names and adds new ones; preferences not in the map stay as
  // they are.
  auto field = Prepare("INSERT OR REPLACE INTO user_fields VALUES (?1, 'pref', ?2, ?3)");
  for (const auto& [name, value] : prefs) {
    if (!field.Bind(1, userId).Bind(2, name).Bind(3, value).Run()) {
      Rollback();
      return;
    }
    field.Reset();
  }
  Commit();
}

bool CSqliteServiceStore::IsRegisteredPhone(const std::string& digits) {
  std::lock_guard lock(mutex_);
  return IsRegisteredPhoneLocked(digits);
}

// For callers that already hold mutex_, such as TransactionReader inside a send; an empty number
// never matches.
bool CSqliteServiceStore::IsRegisteredPhoneLocked(const std::string& digits) {
  if (digits.empty()) return false;
  // Disabled users' phones do not count as registered.
  auto row = Prepare("SELECT 1 FROM users WHERE phone_digits = ?1 AND disabled = 0 LIMIT 1");
  return row.Bind(1, digits).Step() == SQLITE_ROW;
}

void CSqliteServiceStore::Count(int64_t userId, const std::string& counter) {
  std::lock_guard lock(mutex_);
  // The first call inserts 1, and each later call adds 1 to the same (user, counter) row.
  Prepare("INSERT INTO counters VALUES (?1, ?2, 1) ON CONFLICT DO UPDATE SET count = count + 1")
      .Bind(1, userId)
      .Bind(2, counter)
      .Run();
}

// Runs inside the caller's transaction and stops at the first failed insert, leaving the rollback
// to the caller.
bool CSqliteServiceStore::InsertDeliveries(int64_t userId, const std::string& itemKey,
                                           const std::vector<Delivery>& list) {
  auto insert = Prepare(
      "INSERT INTO outbox (user_id, item_key, kind, destination, body, created_at, due_at, state, "
      "cost_free, cost_paid, charge_on_delivery) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, "
      "?9, ?10)");
  for (const auto& delivery : list) {
    insert.Bind(1, userId).Bind(2, itemKey).Bind(3, delivery.kind).Bind(4, delivery.destination);
    insert.Bind(5, delivery.body).Bind(6, delivery.createdAt).Bind(7, delivery.dueAt);
    insert.Bind(8, delivery.costFree).Bind(9, delivery.costPaid);
    insert.Bind(10, delivery.chargeOnDelivery ? 1 : 0);
    if (!insert.Run()) return false;
    insert.Reset();
  }
  return true;
}

// Answers the planner's reads inside the send's own transaction; the mutex is already held.
class CSqliteServiceStore::TransactionReader : public CStoreReader {
 public:
  explicit TransactionReader(CSqliteServiceStore& store) : store_(store) {}
  bool IsRegisteredPhone(const std::string& digits) override {
    return store_.IsRegisteredPhoneLocked(digits);
  }
  ItemChanges ListItems(int64_t userId, const std::string& type,
                        std::optional<int64_t> changedAfter) override {
    return store_.ListItemsLocked(userId, type, changedAfter);
  }

 private:
  CSqliteServiceStore& store_;
};

// The first thread to find no commit in progress becomes the leader and takes the whole queue, its
// own send included.
ChargeResult CSqliteServiceStore::ChargeAndQueue(const std::string& userName, const SendPlanner& planner) {
  // Sends that arrive while another batch commits wait and go together in the next one:
  // the writes and locks of one transaction are shared by all of them.
  PendingSend me{&userName, &planner, {}, false};
  std::unique_lock lock(queueMutex_);
  queue_.push_back(&me);
  // A follower wakes when the leader marks it done; if it wakes not done and no one is committing,
  // it leads the next batch.
  batchDone_.wait(lock, [&] { return me.done || !committing_; });
  if (me.done) return me.result;
  committing_ = true;
  std::vector<PendingSend*> batch;
  batch.swap(queue_);
  // The queue lock is released while committing, so new sends can join queue_ for the next batch.
  lock.unlock();
  RunBatch(batch);
  lock.lock();
  // me lives on each waiter's stack, which is safe because every waiter stays blocked until done
  // is set under queueMutex_.
  for (PendingSend* send : batch) send->done = true;
  committing_ = false;
  lock.unlock();
  batchDone_.notify_all();
  return me.result;
}

void CSqliteServiceStore::RunBatch(const std::vector<PendingSend*>& batch) {
  std::lock_guard lock(mutex_);
  // Immediate, so no other writer can spend the credits between the reading and the charge.
  if (!Begin()) return;
  for (PendingSend* send : batch) {
    // Each send is all or nothing on its own; a refused one leaves the others standing.
    if (!Run("SAVEPOINT send")) continue;
    send->result = ChargeOne(*send->userName, *send->planner);
    // A failed send is rolled back to its own savepoint; if that rollback fails too, the batch
    // stops, and the later sends keep kError.
    if (send->result.status != StoreStatus::kOk && !Run("ROLLBACK TO send")) {
      send->result.status = StoreStatus::kError;
      break;
    }
    // RELEASE after ROLLBACK TO also ends the savepoint, so each send leaves none behind.
    Run("RELEASE send");
  }
  if (Commit()) return;
  // Nothing of the batch was kept.
  for (PendingSend* send : batch) {
    // A failed COMMIT undoes the whole batch, so sends that had reached kOk are reported as
    // kError.
    if (send->result.status == StoreStatus::kOk) send->result.status = StoreStatus::kError;
  }
}

ChargeResult CSqliteServiceStore::ChargeOne(const std::string& userName, const SendPlanner& planner) {
  ChargeResult result;
  std::optional<ServiceUser> user;
  {
    static const std::string sql = std::string("SELECT ") + kUserColumns + " FROM users WHERE name = ?1";
    auto row = Prepare(sql.c_str());
    const int rc = row.Bind(1, userName).Step();
    // The user is read inside the immediate transaction, so the credits checked below are the ones
    // charged.
    if (rc == SQLITE_ROW) user = ReadUser(row);
    if (rc != SQLITE_ROW) result.status = rc == SQLITE_DONE ? StoreStatus::kNotFound : StoreStatus::kError;
  }
  if (!user) return result;
  // Refused sends also report the credits as they stand.
  result.creditsFree = user->creditsFree;
  result.creditsPaid = user->creditsPaid;
  SendPlan plan;
  TransactionReader reader(*this);
  if (!planner(*user, reader, &plan)) {
    result.status = StoreStatus::kDeclined;
    return result;
  }
  // Negative costs would add credits, so they are refused as errors.
  if (plan.costFree < 0 || plan.costPaid < 0) {
    result.status = StoreStatus::kError;
    return result;
  }
  // For example, with 10 free and 2 paid credits, a plan of 3 free and 0 paid goes through and
  // leaves 7 and 2, while a plan of 0 and 3 gets kNoCredits.
  if (plan.costFree > user->creditsFree || plan.costPaid > user->creditsPaid) {
    result.status = StoreStatus::kNoCredits;
    return result;
  }
  auto charge = Prepare(
      "UPDATE users SET credits_free = credits_free - ?2, credits_paid = credits_paid - ?3 "
      "WHERE id = ?1");
  // Both writes belong to the send's savepoint, so a failed insert also undoes the charge.
  if (!charge.Bind(1, user->id).Bind(2, plan.costFree).Bind(3, plan.costPaid).Run() ||
      !InsertDeliveries(user->id, {}, plan.deliveries)) {
    result.status = StoreStatus::kError;
    return result;
  }
  result.status = StoreStatus::kOk;
  result.creditsFree -= plan.costFree;
  result.creditsPaid -= plan.costPaid;
  return result;
}

StoreStatus CSqliteServiceStore::AddItem(int64_t userId, const std::string& type, const FieldList& fields,
                                         const std::vector<Delivery>& deliveries, std::string* key) {
  std::lock_guard lock(mutex_);
  if (!Begin()) return StoreStatus::kError;
  // A -1 stamp skips the loop entirely and ends in Rollback and kError.
  const int64_t stamp = NextStamp();
  auto insert = Prepare(
      "INSERT OR IGNORE INTO items (user_id, item_key, item_type, fields, deleted, stamp) "
      "VALUES (?1, ?2, ?3, ?4, 0, ?5)");
  const std::string encoded = CStoreFields::Encode(fields);
  // OR IGNORE turns a clash on (user_id, item_key) into zero changed rows, and each of up to 8
  // attempts draws a new random key.
  for (int attempt = 0; attempt < 8 && stamp > 0; ++attempt) {
    *key = CStoreFields::RandomKey();
    insert.Bind(1, userId).Bind(2, *key).Bind(3, type).Bind(4, encoded).Bind(5, stamp);
    if (!insert.Run()) break;
    insert.Reset();
    // One changed row means the key was new; zero means a clash, so the loop tries again.
    if (sqlite3_changes(db_) == 1) {
      if (!InsertDeliveries(userId, *key, deliveries)) break;
      return Commit() ? StoreStatus::kOk : StoreStatus::kError;
    }
  }
  Rollback();
  return StoreStatus::kError;
}

StoreStatus CSqliteServiceStore::UpdateItem(int64_t userId, const std::string& key, const std::string& type,
                                            const FieldList& fields,
                                            const std::vector<Delivery>& deliveries) {
  std::lock_guard lock(mutex_);
  if (!Begin()) return StoreStatus::kError;
  const int64_t stamp = NextStamp();
  auto update = Prepare(
      "UPDATE items SET fields = ?4, stamp = ?5 WHERE user_id = ?1 AND item_key = ?2 AND "
      "item_type = ?3 AND deleted = 0");
  if (stamp < 0 ||
      !update.Bind(1, userId).Bind(2, key).Bind(3, type).Bind(4, CStoreFields::Encode(fields)).Bind(5, stamp).Run()) {
    Rollback();
    return StoreStatus::kError;
  }
  if (sqlite3_changes(db_) != 1) {
    Rollback();
    return StoreStatus::kNotFound;
  }
  auto cancel = Prepare(
      "UPDATE outbox SET state = 'cancelled', detail = 'replaced' WHERE user_id = ?1 AND "
      "item_key = ?2 AND item_key <> '' AND state = 'pending'");
  // Pending deliveries are cancelled before the new ones are queued, so an update replaces the
  // item's schedule instead of adding to it.
  if (!cancel.Bind(1, userId).Bind(2, key).Run() || !InsertDeliveries(userId, key, deliveries)) {
    Rollback();
    return StoreStatus::kError;
  }
  return Commit() ? StoreStatus::kOk : StoreStatus::kError;
}

StoreStatus CSqliteServiceStore::DeleteItem(int64_t userId, const std::string& key, std::string* type) {
  std::lock_guard lock(mutex_);
  if (!Begin()) return StoreStatus::kError;
  const int64_t stamp = NextStamp();
  auto update = Prepare(
      "UPDATE items SET deleted = 1, fields = '', stamp = ?3 WHERE user_id = ?1 AND item_key = ?2 "
      "AND deleted = 0 RETURNING item_type");
  update.Bind(1, userId).Bind(2, key).Bind(3, stamp);
  const int rc = update.Step();
  if (rc == SQLITE_ROW) *type = update.Text(0);
  // RETURNING gives one row per updated row; the item counts as found only after the statement
  // steps through to DONE.
  const bool found = rc == SQLITE_ROW && update.Step() == SQLITE_DONE;
  update.Reset();
  if (stamp < 0 || !found) {
    Rollback();
    // No match with a good stamp gives kNotFound; a bad stamp or a step error gives kError.
    return rc == SQLITE_DONE && stamp >= 0 ? StoreStatus::kNotFound : StoreStatus::kError;
  }
  auto cancel = Prepare(
      "UPDATE outbox SET state = 'cancelled', detail = 'deleted' WHERE user_id = ?1 AND "
      "item_key = ?2 AND item_key <> '' AND state = 'pending'");
  if (!cancel.Bind(1, userId).Bind(2, key).Run()) {
    Rollback();
    return StoreStatus::kError;
  }
  return Commit() ? StoreStatus::kOk : StoreStatus::kError;
}

ItemChanges CSqliteServiceStore::ListItems(int64_t userId, const std::string& type,
                                           std::optional<int64_t> changedAfter) {
  std::lock_guard lock(mutex_);
  // One read transaction, so the stamp matches the list exactly.
  if (!Run("BEGIN")) return {StoreStatus::kError, {}, 0};
  ItemChanges changes = ListItemsLocked(userId, type, changedAfter);
  Run("COMMIT");
  return changes;
}

// Reads with no transaction of its own; callers must hold mutex_ and already be inside one.
ItemChanges CSqliteServiceStore::ListItemsLocked(int64_t userId, const std::string& type,
                                                 std::optional<int64_t> changedAfter) {
  ItemChanges changes;
  {
    auto stamp = Prepare("SELECT value FROM meta WHERE name = 'stamp'");
    // If the meta row cannot be read, stamp stays 0.
    if (stamp.Step() == SQLITE_ROW) changes.stamp = stamp.Int(0);
  }
  {
    auto rows = Prepare(
        "SELECT item_key, fields, deleted, stamp FROM items WHERE user_id = ?1 AND item_type = ?2 "
        "AND stamp > ?3 AND (?4 OR deleted = 0) ORDER BY stamp");
    rows.Bind(1, userId).Bind(2, type).Bind(3, changedAfter.value_or(0));
    rows.Bind(4, changedAfter ? 1 : 0);
    while (rows.Step() == SQLITE_ROW) {
      ServiceItem item;
      item.key = rows.Text(0);
      item.type = type;
      item.fields = CStoreFields::Decode(rows.Text(1));
      item.deleted = rows.Int(2) != 0;
      item.stamp = rows.Int(3);
      changes.items.push_back(std::move(item));
    }
  }
  return changes;
}

namespace {
// Every outbox query joins users to fill in userName; the column order must match ReadDelivery.
const char* const kOutboxColumns =
    "o.id, o.user_id, u.name, o.item_key, o.kind, o.destination, o.body, o.created_at, o.due_at, "
    "o.state, o.detail, o.cost_free, o.cost_paid, o.charge_on_delivery";
}  // namespace

Delivery CSqliteServiceStore::ReadDelivery(Statement& rows) {
  Delivery d;
  d.id = rows.Int(0);
  d.userId = rows.Int(1);
  d.userName = rows.Text(2);
  d.itemKey = rows.Text(3);
  d.kind = rows.Text(4);
  d.destination = rows.Text(5);
  d.body = rows.Text(6);
  d.createdAt = rows.Int(7);
  d.dueAt = rows.Int(8);
  d.state = rows.Text(9);
  d.detail = rows.Text(10);
  d.costFree = rows.Int(11);
  d.costPaid = rows.Int(12);
  d.chargeOnDelivery = rows.Int(13) != 0;
  return d;
}

std::vector<Delivery> CSqliteServiceStore::ListOutbox(const std::optional<std::string>& userName) {
  std::lock_guard lock(mutex_);
  static const std::string sql = std::string("SELECT ") + kOutboxColumns +
                                 " FROM outbox o JOIN users u ON u.id = o.user_id "
                                 "WHERE ?1 IS NULL OR u.name = ?1 ORDER BY o.id";
  std::vector<Delivery> list;
  auto rows = Prepare(sql.c_str());
  // An unbound parameter is NULL, so without a name the ?1 IS NULL test lists every user's
  // deliveries.
  if (userName) rows.Bind(1, *userName);
  while (rows.Step() == SQLITE_ROW) {
    list.push_back(ReadDelivery(rows));
  }
  return list;
}

std::vector<Delivery> CSqliteServiceStore::TakeDueDeliveries(int64_t now, int limit) {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> due;
  // The deliveries are selected and marked in one immediate transaction, so two callers cannot
  // take the same delivery.
  if (!Begin()) return due;
  {
    static const std::string sql = std::string("SELECT ") + kOutboxColumns +
                                   " FROM outbox o JOIN users u ON u.id = o.user_id "
                                   "WHERE o.state = 'pending' AND o.due_at <= ?1 ORDER BY o.due_at, "
                                   "o.id LIMIT ?2";
    auto rows = Prepare(sql.c_str());
    rows.Bind(1, now).Bind(2, limit);
    while (rows.Step() == SQLITE_ROW) {
      due.push_back(ReadDelivery(rows));
    }
  }
  std::vector<Delivery> taken;
  auto charge = Prepare(
      "UPDATE users SET credits_free = credits_free - ?2, credits_paid = credits_paid - ?3 "
      "WHERE id = ?1 AND credits_free >= ?2 AND credits_paid >= ?3");
  auto mark = Prepare("UPDATE outbox SET state = ?2, detail = ?3 WHERE id = ?1");
  bool ok = true;
  for (auto& d : due) {
    std::string state = "delivering";
    std::string detail;
    if (d.chargeOnDelivery) {
      ok = ok && charge.Bind(1, d.userId).Bind(2, d.costFree).Bind(3, d.costPaid).Run();
      charge.Reset();
      // For example, a delivery costing 2 free credits for a user with 1 changes no row here, so
      // it is marked failed with "not enough credits" and is not returned.
      if (sqlite3_changes(db_) != 1) {
        state = "failed";
        detail = "not enough credits";
      }
    }
    // Once ok is false, later statements are skipped, and the whole transaction is rolled back
    // below.
    ok = ok && mark.Bind(1, d.id).Bind(2, state).Bind(3, detail).Run();
    mark.Reset();
    // Only deliveries still in 'delivering' are handed back to the caller to send.
    if (state == "delivering") taken.push_back(d);
  }
  // On any failure nothing is marked or charged, and the due deliveries stay pending for the next
  // call.
  if (!ok || !Commit()) {
    Rollback();
    return {};
  }
  return taken;
}

void CSqliteServiceStore::FinishDeliveries(const std::vector<DeliveryOutcome>& outcomes) {
  std::lock_guard lock(mutex_);
  if (!Begin()) return;
  auto mark = Prepare("UPDATE outbox SET state = ?2, detail = ?3 WHERE id = ?1");
  for (const auto& outcome : outcomes) {
    // One failed update rolls back the whole set of outcomes.
    if (!mark.Bind(1, outcome.id).Bind(2, outcome.state).Bind(3, outcome.detail).Run()) {
      Rollback();
      return;
    }
    mark.Reset();
  }
  Commit();
}

std::optional<int64_t> CSqliteServiceStore::NextDueTime() {
  std::lock_guard lock(mutex_);
  auto row = Prepare("SELECT MIN(due_at) FROM outbox WHERE state = 'pending'");
  // MIN over no rows gives NULL, which becomes nullopt: nothing is pending.
  if (row.Step() != SQLITE_ROW || row.IsNull(0)) return std::nullopt;
  return row.Int(0);
}
