// A well-behaved plugin.
#include "TestPluginCommon.h"

extern "C" HRESULT KeloSwoopPluginCreate(int32_t, int32_t, IKeloPlugin** plugin) {
  *plugin = new LoggingPlugin("alpha");
  return 0;
}

// Logs before deleting, so delete follows alpha's shutdown in the event order.
extern "C" HRESULT KeloSwoopPluginDelete(int32_t, int32_t, IKeloPlugin* plugin) {
  LogEvent("alpha", "delete");
  delete static_cast<LoggingPlugin*>(plugin);
  return 0;
}
