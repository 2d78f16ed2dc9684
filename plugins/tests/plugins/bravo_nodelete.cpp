// A plugin library without the delete export: still unloaded, its object not deleted.
#include "TestPluginCommon.h"

extern "C" HRESULT KeloSwoopPluginCreate(int32_t, int32_t, IKeloPlugin** plugin) {
  static LoggingPlugin instance("bravo");
  *plugin = &instance;
  return 0;
}
