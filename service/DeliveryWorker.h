#pragma once
// Carries due outbox rows out: to the operator's gateway command when one is configured
// (run as CMD DESTINATION TEXT through /bin/sh, the two as separate arguments, never
// parsed by the shell), else straight to "delivered". One thread; rows interrupted by a
// kill are taken again at the next start.
#include "service/ServiceStore.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CDeliveryWorker {
 public:
  CDeliveryWorker(CServiceStore& store, std::string command);
  ~CDeliveryWorker();

  void Start();
  void Stop();
  void Wake();

 private:
  void Run();
  DeliveryOutcome Deliver(const Delivery& delivery);

  CServiceStore& store_;
  std::string command_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
};
