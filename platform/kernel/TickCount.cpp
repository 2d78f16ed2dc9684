/*
 * Serves the tick count from steady_clock milliseconds, or from a test source when one is set; one
 * mutex guards that source.
 */
#include "platform/kernel/TickCount.h"

#include <chrono>
#include <mutex>

namespace platform {
namespace {
std::mutex g_lock;
std::function<DWORD()> g_source;
}  // namespace

DWORD TickCount::Now() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_source) return g_source();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // The cast keeps the low 32 bits, so the count wraps.
  return static_cast<DWORD>(ms.count());
}

void TickCount::SetSourceForTesting(std::function<DWORD()> source) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_source = std::move(source);
}

}  // namespace platform
