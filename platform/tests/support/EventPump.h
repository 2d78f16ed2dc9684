#pragma once
// Serves this thread's messages (posted messages, timers, sockets) until a condition holds
// or the time runs out; for tests whose answers arrive as messages to the test's thread.
#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>

inline bool PumpEventsUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}
