/*
 * Implements the registry hives on SQLite. A keys table holds one row per key and a vals table one
 * row per value, each keyed by case-folded text while also keeping the original spelling. ForFile
 * hands out one SettingsStore per database file for the life of the process. Each store opens its
 * connection lazily, opens a new one after fork, and serialises its calls with its own mutex.
 * Reads never create the file, but writes do. Multi-step writes run inside an immediate
 * transaction, so concurrent processes queue on SQLite's lock instead of overwriting each other.
 */
#include "platform/registry/SettingsStore.h"

#include "platform/folders/KnownFolders.h"

#include <QString>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Text passes through QString to convert between UTF-16 and the UTF-8 that SQLite stores.
std::string ToUtf8(std::u16string_view text) {
  return QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
}

std::u16string FromUtf8(const unsigned char* text) {
  return QString::fromUtf8(reinterpret_cast<const char*>(text)).toStdU16String();
}

// Names compare without regard to case: the stored key of a name is its case folding.
std::string Fold(std::u16string_view name) {
  // Case folding rather than lowercasing, so "Kelo" and "KELO" map to one stored key under Unicode
  // folding rules.
  return QString::fromUtf16(name.data(), qsizetype(name.size())).toCaseFolded().toStdString();
}

LONG ErrorOf(int sqliteCode) {
  // The mask keeps the primary result code, so extended codes map like their base code; anything
  // not listed becomes ERROR_CANTWRITE.
  switch (sqliteCode & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return ERROR_BADDB;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_CANTWRITE;
  }
}

// Wraps one prepared statement and carries the first error forward. Once rc_ is not OK, later Bind
// calls do nothing and Step returns that error, so a chain of binds needs only one check at the
// end.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text. EnumValues binds a temporary string and steps
    // after that string is gone, so the copy is required.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Statement& BindBlob(int i, const std::vector<uint8_t>& data) {
    // An empty blob must still bind as a blob, not as NULL.
    static const uint8_t kEmpty = 0;
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_blob(stmt_, i, data.empty() ? &kEmpty : data.data(), int(data.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    // Stepping continues after a previous SQLITE_ROW or SQLITE_DONE, so rows can be iterated; an
    // earlier prepare or bind failure is returned without stepping.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  LONG Run() {
    const int rc = Step();
    // A returned row also counts as success for statements run only for their effect.
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : ErrorOf(rc);
  }
  std::u16string Text(int column) { return FromUtf8(sqlite3_column_text(stmt_, column)); }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::vector<uint8_t> Blob(int column) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    // SQLite returns null for a zero-length blob, which becomes an empty vector.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Runs a write as one immediate transaction, so writers in other processes wait for
// each other (busy time-out) instead of failing on a stale read snapshot.
template <typename Body>
LONG InTransaction(sqlite3* db, Body body) {
  // BEGIN IMMEDIATE takes the write lock at once, waiting up to the busy time-out.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorOf(rc);
  LONG result = body();
  if (result == ERROR_SUCCESS) {
    rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) result = ErrorOf(rc);
  }
  // A failed body or a failed COMMIT rolls back, so a half-done CreateKey leaves no parent rows
  // behind.
  if (result != ERROR_SUCCESS) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

// The folded key path plus "\": the prefix of every key below it.
std::string ChildPrefix(const std::string& foldedKey) {
  // The root's prefix is empty, so every key counts as below it. For "a" the prefix is "a\", so
  // "ab" is not taken as a child.
  return foldedKey.empty() ? std::string() : foldedKey + "\\";
}

// Up to 50 attempts 20 ms apart, about one second in all.
constexpr int kOpenAttempts = 50;
constexpr useconds_t kOpenRetryMicroseconds = 20000;

// Both tables key on folded text: keys.folded is the folded full path, and vals.key is the folded
// path of the value's key. Lookups therefore need no case-insensitive collation, while the path
// and name columns keep the original spelling.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(folded TEXT PRIMARY KEY, path TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS vals(key TEXT NOT NULL, folded TEXT NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded)) WITHOUT ROWID;";

}  // namespace

// The same file name always returns the same store, so HKCU and HKCR share one connection and one
// mutex.
SettingsStore* SettingsStore::ForFile(const std::string& file) {
  static std::mutex lock;
  // Never destroyed: other threads may still read settings while the process exits.
  static auto* stores = new std::map<std::string, std::unique_ptr<SettingsStore>>();
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = (*stores)[file];
  if (!slot) slot.reset(new SettingsStore(file));
  return slot.get();
}

std::string SettingsStore::FileOf(Hive hive, std::u16string* prefix) {
  prefix->clear();
  switch (hive) {
    case Hive::LocalMachine: return KnownFolders::MachineDir() + "/registry.db";
    // After setting its prefix, HKCR falls through to the current user's file.
    case Hive::ClassesRoot: *prefix = u"Software\\Classes"; [[fallthrough]];
    case Hive::CurrentUser: break;
  }
  return KnownFolders::ConfigHome() + "/kelo/registry.db";
}

bool SettingsStore::Exists() {
  struct stat st {};
  return stat(file_.c_str(), &st) == 0;
}

int SettingsStore::OpenConnection(sqlite3** out) {
  sqlite3* db = nullptr;
  // FULLMUTEX has SQLite guard the connection as well, on top of the store's own lock.
  int rc = sqlite3_open_v2(file_.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // Locks held by other processes are waited for up to 15 seconds before SQLITE_BUSY is
    // returned.
    sqlite3_busy_timeout(db, 15000);
    // Secure delete zeroes what a change frees, so a replaced secret leaves no bytes in
    // the pages written after it (Scrub empties the log of the pages before).
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;",
                      nullptr, nullptr, nullptr);
  }
  // The schema runs on every open; IF NOT EXISTS makes it a no-op on an existing file.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return rc;
  }
  *out = db;
  return SQLITE_OK;
}

sqlite3* SettingsStore::Connection(bool forWrite, LONG* error) {
  // A child process forgets the parent's connection and opens its own; the inherited handle is not
  // closed.
  if (db_ && ownerPid_ != getpid()) db_ = nullptr;  // inherited through fork(): leave it alone
  if (db_) return db_;
  // A read of a file that does not exist yet stops here without creating it; each caller decides
  // whether that means an empty result or a missing entry.
  if (!forWrite && !Exists()) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  const std::string folder = file_.substr(0, file_.find_last_of('/'));
  if (!KnownFolders::CreateFolders(folder, 0700)) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = SQLITE_BUSY;
  // Switching a new file to its log mode and creating its tables can meet another process
  // doing the same, and SQLite answers "busy" there without waiting: try again a little later.
  for (int attempt = 0; rc == SQLITE_BUSY && attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) usleep(kOpenRetryMicroseconds);
    // Only SQLITE_BUSY is retried; any other failure ends the loop at once.
    rc = OpenConnection(&db);
  }
  if (rc != SQLITE_OK) {
    *error = ErrorOf(rc);
    return nullptr;
  }
  // The connection is cached only after success, together with the pid that owns it.
  db_ = db;
  ownerPid_ = getpid();
  return db_;
}

LONG SettingsStore::KeyExists(const std::u16string& path, bool* exists) {
  std::lock_guard<std::mutex> guard(lock_);
  *exists = false;
  // The empty path is the hive root, which exists even before the file does.
  if (path.empty()) {
    *exists = true;
    return ERROR_SUCCESS;
  }
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(false, &error);
  // No database file means no key, not an error.
  if (!db) return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  Statement s(db, "SELECT 1 FROM keys WHERE folded = ?1");
  const int rc = s.Bind(1, Fold(path)).Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ErrorOf(rc);
  *exists = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

LONG SettingsStore::CreateKey(const std::u16string& path, bool* created) {
  std::lock_guard<std::mutex> guard(lock_);
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(true, &error);
  if (!db) return error;
  *created = false;
  if (path.empty()) return ERROR_SUCCESS;
  // Most calls find the key there already: a read answers them without taking the write lock.
  Statement existing(db, "SELECT 1 FROM keys WHERE folded = ?1");
  // Fast path: when the key already exists, created stays false and no transaction begins.
  if (existing.Bind(1, Fold(path)).Step() == SQLITE_ROW) return ERROR_SUCCESS;
  return InTransaction(db, [&]() -> LONG {
    // Inserts every prefix, from the first segment up to the full path; for "a\b\c" that is "a",
    // then "a\b", then "a\b\c". INSERT OR IGNORE keeps parents that already exist, and created
    // reflects only the final, full-path insert.
    for (size_t end = 0; end != std::u16string::npos;) {
      end = path.find(u'\\', end + 1);
      const std::u16string prefix = path.substr(0, end);
      Statement s(db, "INSERT OR IGNORE INTO keys(folded, path) VALUES(?1, ?2)");
      const LONG r = s.Bind(1, Fold(prefix)).Bind(2, ToUtf8(prefix)).Run();
      if (r != ERROR_SUCCESS) return r;
      if (end == std::u16string::npos) *created = sqlite3_changes(db) > 0;
    }
    return ERROR_SUCCESS;
  });
}

LONG SettingsStore::DeleteTree(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  LONG error = ERROR_SUCCESS;
  // Opened as a read, so with no database file DeleteTree returns ERROR_FILE_NOT_FOUND without
  // creating one.
  sqlite3* db = Connection(false, &error);
  if (!db) return error;
  const std::string folded = Fold(path);
  const std::string prefix = ChildPrefix(folded);
  return InTransaction(db, [&]() -> LONG {
    // The root has no row to check. Deleting the path "" therefore empties the whole database,
    // because an empty prefix matches every row.
    if (!path.empty()) {
      Statement exists(db, "SELECT 1 FROM keys WHERE folded = ?1");
      const int rc = exists.Bind(1, folded).Step();
      if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
      if (rc != SQLITE_ROW) return ErrorOf(rc);
    }
    // The prefix test uses substr rather than LIKE, so no character in a stored name acts as a
    // wildcard.
    Statement keys(db, "DELETE FROM keys WHERE folded = ?1 OR substr(folded, 1, length(?2)) = ?2");
    LONG r = keys.Bind(1, folded).Bind(2, prefix).Run();
    if (r != ERROR_SUCCESS) return r;
    // Values are matched on their key's folded path with the same test, which takes the key's own
    // values and those of every descendant.
    Statement vals(db, "DELETE FROM vals WHERE key = ?1 OR substr(key, 1, length(?2)) = ?2");
    return vals.Bind(1, folded).Bind(2, prefix).Run();
  });
}

LONG SettingsStore::QueryValue(const std::u16string& key, std::u16string_view name, RegValue* value) {
  std::lock_guard<std::mutex> guard(lock_);
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(false, &error);
  if (!db) return error;
  Statement s(db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
  const int rc = s.Bind(1, Fold(key)).Bind(2, Fold(name)).Step();
  // No row means the value is absent; whether the key itself exists is not checked here.
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorOf(rc);
  value->type = static_cast<DWORD>(s.Int(0));
  value->data = s.Blob(1);
  return ERROR_SUCCESS;
}

LONG SettingsStore::SetValue(const std::u16string& key, std::u16string_view name, const RegValue& value) {
  std::lock_guard<std::mutex> guard(lock_);
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(true, &error);
  if (!db) return error;
  const std::string foldedKey = Fold(key);
  // Writing the value a key already holds changes nothing: skip the write lock for it.
  Statement current(db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
  // Skips the write when the stored type and bytes already equal the new ones; RegistryKey still
  // scrubs after this early success when the change is marked secret.
  if (current.Bind(1, foldedKey).Bind(2, Fold(name)).Step() == SQLITE_ROW &&
      static_cast<DWORD>(current.Int(0)) == value.type && current.Blob(1) == value.data) {
    return ERROR_SUCCESS;
  }
  return InTransaction(db, [&]() -> LONG {
    // The key must still exist inside the transaction, and one removed since it was opened gives
    // ERROR_KEY_DELETED. The root needs no row.
    if (!key.empty()) {
      Statement exists(db, "SELECT 1 FROM keys WHERE folded = ?1");
      const int rc = exists.Bind(1, foldedKey).Step();
      if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
      if (rc != SQLITE_ROW) return ErrorOf(rc);
    }
    // A rewrite keeps the name as first written, as the registry does.
    Statement s(db,
                "INSERT INTO vals(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    return s.Bind(1, foldedKey)
        .Bind(2, Fold(name))
        .Bind(3, ToUtf8(name))
        .Bind(4, int64_t(value.type))
        .BindBlob(5, value.data)
        .Run();
  });
}

LONG SettingsStore::DeleteValue(const std::u16string& key, std::u16string_view name) {
  std::lock_guard<std::mutex> guard(lock_);
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(false, &error);
  if (!db) return error;
  // A single DELETE runs as its own implicit transaction, so no explicit one is taken.
  Statement s(db, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
  const LONG r = s.Bind(1, Fold(key)).Bind(2, Fold(name)).Run();
  if (r != ERROR_SUCCESS) return r;
  // sqlite3_changes tells whether a row matched; none means the value was absent.
  return sqlite3_changes(db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG SettingsStore::Scrub() {
  std::lock_guard<std::mutex> guard(lock_);
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(false, &error);
  // With no file on disk, there is nothing to scrub.
  if (!db) return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  // TRUNCATE waits (busy time-out) for readers of older pages, then empties the log file.
  return ErrorOf(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
}

LONG SettingsStore::EnumValues(const std::u16string& key,
                               std::vector<std::pair<std::u16string, RegValue>>* values) {
  std::lock_guard<std::mutex> guard(lock_);
  values->clear();
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(false, &error);
  if (!db) return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  // Ordering by the folded name makes the enumeration order ignore case.
  Statement s(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY folded");
  s.Bind(1, Fold(key));
  int rc;
  // The loop stops at the first answer that is not a row. SQLITE_DONE is the normal end; anything
  // else is returned as an error, with the rows already read left in values.
  while ((rc = s.Step()) == SQLITE_ROW) {
    RegValue v;
    v.type = static_cast<DWORD>(s.Int(1));
    v.data = s.Blob(2);
    values->emplace_back(s.Text(0), std::move(v));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorOf(rc);
}

LONG SettingsStore::EnumSubKeys(const std::u16string& key, std::vector<std::u16string>* names) {
  std::lock_guard<std::mutex> guard(lock_);
  names->clear();
  LONG error = ERROR_SUCCESS;
  sqlite3* db = Connection(false, &error);
  if (!db) return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  // Selects direct children only: the folded path must start with the prefix and contain no
  // further backslash after it. For key "a", the prefix "a\" matches "a\b" but not "a\b\c", and
  // the root's empty prefix selects keys with no backslash at all.
  Statement s(db,
              "SELECT path FROM keys WHERE substr(folded, 1, length(?1)) = ?1 "
              "AND instr(substr(folded, length(?1) + 1), '\\') = 0 ORDER BY folded");
  s.Bind(1, ChildPrefix(Fold(key)));
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    const std::u16string path = s.Text(0);
    // The stored path gives the child's name as spelled at creation. With no backslash,
    // find_last_of returns npos and npos + 1 wraps to 0, so the whole path is taken.
    names->push_back(path.substr(path.find_last_of(u'\\') + 1));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorOf(rc);
}

}  // namespace platform
