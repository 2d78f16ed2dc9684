/*
 * Counts thunks, shutdowns and notifies in atomics, so the test thread can read them while the
 * manager's thread raises them. Reserved and GetPluginInfo return a failure code, and every other
 * call succeeds.
 */
#pragma once
// A built-in plugin for the manager's tests: counts the calls it gets.
#include "sdk/KeloPluginInterface.h"

#include <atomic>

class LoggingPluginForTest : public IKeloPlugin {
 public:
  HRESULT Startup(IKeloPluginHost*) override { return 0; }
  HRESULT Shutdown() override {
    ++shutdowns;
    return 0;
  }
  HRESULT Reserved(void*) override { return static_cast<HRESULT>(0x80004001); }
  HRESULT GetPluginInfo(IKeloData**) override { return static_cast<HRESULT>(0x80004001); }
  HRESULT Thunk() override {
    ++thunks;
    return 0;
  }
  HRESULT OnRequestComplete(int32_t, void*, int32_t, IKeloData*) override { return 0; }
  HRESULT OnNotify(int32_t, void*) override {
    ++notifies;
    return 0;
  }
  std::atomic<int> thunks{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> notifies{0};
};
