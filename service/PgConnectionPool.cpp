#include "service/PgConnectionPool.h"

namespace {
// Longer than any one transaction takes; past it a request answers "server failed".
const auto kLeaseWait = std::chrono::seconds(10);
}  // namespace

CPgConnectionPool::Lease::~Lease() {
  if (pool_ && connection_) pool_->Return(std::move(connection_));
}

CPgConnectionPool::Lease CPgConnectionPool::Acquire(std::string* error) {
  {
    std::unique_lock lock(mutex_);
    if (!returned_.wait_for(lock, kLeaseWait, [this] { return !idle_.empty() || lent_ < size_; })) {
      *error = "every database connection stayed busy";
      return Lease(nullptr, nullptr);
    }
    ++lent_;
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
  }
  // Connecting happens outside the lock: other threads keep using the idle connections.
  auto connection = CPgConnection::Connect(conninfo_, error);
  if (!connection) {
    std::lock_guard lock(mutex_);
    --lent_;
    returned_.notify_one();
    return Lease(nullptr, nullptr);
  }
  return Lease(this, std::move(connection));
}

void CPgConnectionPool::Return(std::unique_ptr<CPgConnection> connection) {
  std::lock_guard lock(mutex_);
  --lent_;
  if (!connection->Broken()) idle_.push_back(std::move(connection));
  returned_.notify_one();
}
