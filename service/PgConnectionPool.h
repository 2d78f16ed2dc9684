#pragma once
// The connections of one process to its PostgreSQL database, at most one per request
// thread. A connection found broken is dropped and the next lease connects afresh, so the
// service carries on by itself once a restarted database is back.
#include "service/PgConnection.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CPgConnectionPool {
 public:
  CPgConnectionPool(std::string conninfo, int size) : conninfo_(std::move(conninfo)), size_(size) {}

  // A connection lent for one transaction, handed back when the lease ends.
  class Lease {
   public:
    Lease(CPgConnectionPool* pool, std::unique_ptr<CPgConnection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    ~Lease();
    explicit operator bool() const { return connection_ != nullptr; }
    CPgConnection& operator*() const { return *connection_; }
    CPgConnection* operator->() const { return connection_.get(); }

   private:
    CPgConnectionPool* pool_;
    std::unique_ptr<CPgConnection> connection_;
  };

  // Empty when every connection stays busy past the wait, or a new one cannot be made
  // (error says why); never waits on an unreachable database longer than the connect limit.
  Lease Acquire(std::string* error);

 private:
  void Return(std::unique_ptr<CPgConnection> connection);

  const std::string conninfo_;
  const int size_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<CPgConnection>> idle_;
  int lent_ = 0;
};
