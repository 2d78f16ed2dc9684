/*
 * Admit and Release keep two counts under one mutex: open_, the places taken in the total, and
 * byAddress_, the admitted connections per address. Each Ticket's destructor undoes exactly what
 * Admit counted for its admission.
 */
#include "service/ConnectionLimiter.h"

CConnectionLimiter::Ticket::Ticket(CConnectionLimiter& limiter, std::string address, Admission admission)
    : limiter_(limiter), address_(std::move(address)), admission_(admission) {}

CConnectionLimiter::Ticket::~Ticket() { limiter_.Release(address_, admission_); }

std::unique_ptr<CConnectionLimiter::Ticket> CConnectionLimiter::Admit(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_ >= total_) return std::make_unique<Ticket>(*this, address, Admission::kServerFull);
  ++open_;
  int& count = byAddress_[address];
  // With perAddress 2 and total 10, a third connection from one address gets kAddressFull yet
  // holds open_ at 3; a full server counts nothing.
  if (count >= perAddress_) return std::make_unique<Ticket>(*this, address, Admission::kAddressFull);
  ++count;
  return std::make_unique<Ticket>(*this, address, Admission::kAdmitted);
}

void CConnectionLimiter::Release(const std::string& address, Admission admission) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (admission == Admission::kServerFull) return;
  --open_;
  if (admission != Admission::kAdmitted) return;
  auto found = byAddress_.find(address);
  if (found != byAddress_.end() && --found->second == 0) byAddress_.erase(found);
}
