#pragma once
// Copies a SQLite store's database into an empty PostgreSQL one: every table with its own
// ids, in one transaction, then checks the row counts of both sides.
#include "service/PgServiceStore.h"

#include <map>
#include <string>

class CStoreExporter {
 public:
  // The rows copied per table; false with error when nothing (or not all) was copied.
  static bool Export(const std::string& sqlitePath, CPgServiceStore& target,
                     std::map<std::string, int64_t>* counts, std::string* error);

 private:
  static bool ReadTables(const std::string& sqlitePath, std::vector<CPgServiceStore::TableRows>* tables,
                         std::string* error);
};
