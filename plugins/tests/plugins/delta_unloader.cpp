// A plugin whose Thunk makes the host unload every plugin while the pass still runs,
// through a hook that the test program provides.
#include "TestPluginCommon.h"

extern "C" void KeloTestUnloadHook() __attribute__((weak));

class Unloader : public LoggingPlugin {
 public:
  Unloader() : LoggingPlugin("delta") {}
  HRESULT Thunk() override {
    LogEvent(name_, "thunk");
    if (KeloTestUnloadHook) KeloTestUnloadHook();
    LogEvent(name_, "thunk-end");
    return 0;
  }
};

extern "C" HRESULT KeloSwoopPluginCreate(int32_t, int32_t, IKeloPlugin** plugin) {
  *plugin = new Unloader;
  return 0;
}

extern "C" HRESULT KeloSwoopPluginDelete(int32_t, int32_t, IKeloPlugin* plugin) {
  LogEvent("delta", "delete");
  delete static_cast<Unloader*>(plugin);
  return 0;
}
