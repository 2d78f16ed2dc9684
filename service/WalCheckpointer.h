#pragma once
// Copies a SQLite write-ahead log back into the database file on a thread and connection
// of its own. A checkpoint flushes the disk, which can take long on a busy machine: done
// inside a commit it held every send waiting behind the store's lock.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

class CWalCheckpointer {
 public:
  // Null when the file cannot be opened a second time (error says why).
  static std::unique_ptr<CWalCheckpointer> Start(const std::string& path, std::string* error);
  ~CWalCheckpointer();
  CWalCheckpointer(const CWalCheckpointer&) = delete;
  CWalCheckpointer& operator=(const CWalCheckpointer&) = delete;

  // Makes the connection db hand its log over to this checkpointer once the log holds
  // pages pages; db's own automatic checkpoints stop.
  void Attach(sqlite3* db, int pages);

 private:
  explicit CWalCheckpointer(sqlite3* db) : db_(db) {}
  void Request();
  void Run();

  sqlite3* db_;
  int pages_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};
