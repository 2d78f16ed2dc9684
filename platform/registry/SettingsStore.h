#pragma once
// One hive's SQLite database. Used through RegistryKey; one connection per database and
// process, guarded by a lock, so any thread may use it.
#include "platform/registry/RegistryKey.h"

#include <mutex>
#include <string>

struct sqlite3;

namespace platform {

class SettingsStore {
 public:
  // The store of a hive's database file; the same object for the same file.
  static SettingsStore* ForFile(const std::string& file);
  // The database file of a hive, and the path prefix that the hive adds inside it.
  static std::string FileOf(Hive hive, std::u16string* prefix);

  bool Exists();  // the database file is there
  LONG KeyExists(const std::u16string& path, bool* exists);
  LONG CreateKey(const std::u16string& path, bool* created);
  LONG DeleteTree(const std::u16string& path);
  LONG QueryValue(const std::u16string& key, std::u16string_view name, RegValue* value);
  LONG SetValue(const std::u16string& key, std::u16string_view name, const RegValue& value);
  LONG DeleteValue(const std::u16string& key, std::u16string_view name);
  LONG EnumValues(const std::u16string& key, std::vector<std::pair<std::u16string, RegValue>>* values);
  LONG EnumSubKeys(const std::u16string& key, std::vector<std::u16string>* names);
  // Moves the write-ahead log into the database and empties it, so that values replaced or
  // deleted so far leave no copy in either file.
  LONG Scrub();

 private:
  explicit SettingsStore(std::string file) : file_(std::move(file)) {}
  // The connection; null with *error set when it cannot be had. Without forWrite a
  // missing database is not created (error ERROR_FILE_NOT_FOUND).
  sqlite3* Connection(bool forWrite, LONG* error);
  // Opens the file in its log mode with its tables: an SQLite result code.
  int OpenConnection(sqlite3** db);

  std::string file_;
  std::mutex lock_;
  sqlite3* db_ = nullptr;
  int ownerPid_ = 0;  // a connection must not cross fork()
};

}  // namespace platform
