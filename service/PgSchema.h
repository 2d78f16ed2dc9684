#pragma once
// The PostgreSQL store's tables, numbered in steps. Opening a database brings it to the
// newest step in one transaction, under a lock so that processes started together wait
// for the one that creates it; a database from a newer service is refused, not touched.
#include "service/PgConnection.h"

#include <string>

class CPgSchema {
 public:
  static int CurrentVersion();
  // False with a message when the database is newer or a step failed (nothing is kept).
  static bool Migrate(CPgConnection& connection, std::string* error);
};
