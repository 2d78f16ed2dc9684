#pragma once
// Counts the open connections, in all and per client address, so one address cannot take
// the whole server. Thread-safe; a Ticket gives its place back when it is destroyed.
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CConnectionLimiter {
 public:
  enum class Admission { kAdmitted, kAddressFull, kServerFull };

  class Ticket {
   public:
    Ticket(CConnectionLimiter& limiter, std::string address, Admission admission);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Admission Result() const { return admission_; }

   private:
    CConnectionLimiter& limiter_;
    std::string address_;
    Admission admission_;
  };

  CConnectionLimiter(int perAddress, int total) : perAddress_(perAddress), total_(total) {}
  // A connection over its address's bound still holds a place in the total until its ticket
  // goes, so that it can be answered 503 without the server taking unbounded many of them.
  std::unique_ptr<Ticket> Admit(const std::string& address);

 private:
  void Release(const std::string& address, Admission admission);

  const int perAddress_;
  const int total_;
  std::mutex mutex_;
  std::map<std::string, int> byAddress_;
  int open_ = 0;
};
