/*
 * Runs passive WAL checkpoints on a connection and thread of its own. Attach installs a hook on
 * the serving connection that calls Request once the log holds pages_ pages; Request sets a flag
 * and wakes Run, which checkpoints once per wakeup, so requests made while it works fold into one.
 * The destructor sets stopping_, joins the thread, and only then closes its connection.
 */
#include "service/WalCheckpointer.h"

#include <sqlite3.h>

std::unique_ptr<CWalCheckpointer> CWalCheckpointer::Start(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error =
        "cannot open database " + path + " for checkpoints: " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<CWalCheckpointer> checkpointer(new CWalCheckpointer(db));
  checkpointer->thread_ = std::thread([raw = checkpointer.get()] { raw->Run(); });
  return checkpointer;
}

CWalCheckpointer::~CWalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  sqlite3_close(db_);
}

void CWalCheckpointer::Attach(sqlite3* db, int pages) {
  pages_ = pages;
  sqlite3_wal_hook(
      db,
      [](void* self, sqlite3*, const char*, int logPages) {
        auto* checkpointer = static_cast<CWalCheckpointer*>(self);
        // Returning SQLITE_OK keeps the commit that triggered the hook successful.
        if (logPages >= checkpointer->pages_) checkpointer->Request();
        return SQLITE_OK;
      },
      this);
}

void CWalCheckpointer::Request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

void CWalCheckpointer::Run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      // Stopping wins over a pending request, so a checkpoint asked for at shutdown may not run.
      if (stopping_) return;
      requested_ = false;
    }
    // Passive: copies what no reader still needs and never blocks the writer.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}
