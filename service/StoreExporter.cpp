/*
 * Reads every table of a SQLite store file into memory and copies it into a PostgreSQL store, then
 * checks that each table arrived whole. ReadTables walks kTables in order inside one read
 * transaction and keeps, for each table, the column names, whether each column's declared type
 * contains "INT", and each value as raw bytes or an empty optional for NULL. Export hands those
 * tables to Import and then compares CountRows with the rows read, stopping at the first table
 * that differs.
 */
#include "service/StoreExporter.h"

#include <sqlite3.h>

#include <cstring>

namespace {
// Parents before the rows that point at them.
const char* const kTables[] = {"users", "user_fields", "items", "meta", "outbox", "counters"};

// Declared types such as "INTEGER" or "BIGINT" match; a column with no declared type has a null
// decltype and counts as non-integer.
bool IsIntegerType(const char* declared) { return declared && std::strstr(declared, "INT") != nullptr; }
}  // namespace

bool CStoreExporter::ReadTables(const std::string& sqlitePath,
                                std::vector<CPgServiceStore::TableRows>* tables, std::string* error) {
  sqlite3* db = nullptr;
  // Read-only open, so the export never changes the file; on failure SQLite may still hand back a
  // handle, which supplies the message and must be closed.
  if (sqlite3_open_v2(sqlitePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = "cannot open " + sqlitePath + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  // One read transaction: a service still running on the file cannot tear the copy.
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  // After any failure the loop stops; tables read so far stay in *tables, but the call returns
  // false.
  for (const char* name : kTables) {
    if (!ok) break;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT * FROM ") + name;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      *error = "cannot read " + std::string(name) + " from " + sqlitePath + ": " + sqlite3_errmsg(db);
      ok = false;
      break;
    }
    CPgServiceStore::TableRows table;
    table.table = name;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      table.columns.push_back(sqlite3_column_name(statement, column));
      table.integerColumns.push_back(IsIntegerType(sqlite3_column_decltype(statement, column)));
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // Reading every value as a blob keeps its bytes unchanged, embedded NULs included, and
        // SQLite gives an integer as its decimal text; a zero-length value can come back as a null
        // pointer, hence the guard below.
        const auto* text = static_cast<const char*>(sqlite3_column_blob(statement, column));
        row.emplace_back(std::string(text ? text : "", sqlite3_column_bytes(statement, column)));
      }
      table.rows.push_back(std::move(row));
    }
    // Any end other than SQLITE_DONE is an error, yet the partly read table is still added below.
    if (rc != SQLITE_DONE) {
      *error = "cannot read " + std::string(name) + " from " + sqlitePath + ": " + sqlite3_errmsg(db);
      ok = false;
    }
    sqlite3_finalize(statement);
    tables->push_back(std::move(table));
  }
  // Closing without COMMIT ends the read transaction; nothing was written.
  sqlite3_close(db);
  return ok;
}

bool CStoreExporter::Export(const std::string& sqlitePath, CPgServiceStore& target,
                            std::map<std::string, int64_t>* counts, std::string* error) {
  std::vector<CPgServiceStore::TableRows> tables;
  if (!ReadTables(sqlitePath, &tables, error)) return false;
  // On an Import failure counts is left untouched and Import's error is returned.
  if (!target.Import(tables, error)) return false;
  for (const auto& table : tables) {
    const int64_t copied = target.CountRows(table.table);
    // For example, 120 rows read from users but 119 counted gives "users: 120 rows in the file but
    // 119 in the database"; tables checked before it are already in counts.
    if (copied != static_cast<int64_t>(table.rows.size())) {
      *error = table.table + ": " + std::to_string(table.rows.size()) + " rows in the file but " +
               std::to_string(copied) + " in the database";
      return false;
    }
    (*counts)[table.table] = copied;
  }
  return true;
}
