// A plugin whose Startup fails: dropped without Shutdown or delete.
#include "TestPluginCommon.h"

class FailingStart : public LoggingPlugin {
 public:
  FailingStart() : LoggingPlugin("charlie") {}
  HRESULT Startup(IKeloPluginHost*) override {
    LogEvent(name_, "startup-failed");
    return static_cast<HRESULT>(0x80004005);
  }
};

extern "C" HRESULT KeloSwoopPluginCreate(int32_t, int32_t, IKeloPlugin** plugin) {
  // The host never deletes an object whose Startup failed: it must not need deleting.
  static FailingStart instance;
  *plugin = &instance;
  return 0;
}

extern "C" HRESULT KeloSwoopPluginDelete(int32_t, int32_t, IKeloPlugin*) {
  LogEvent("charlie", "delete");
  return 0;
}
