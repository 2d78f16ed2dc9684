// A plugin that throws out of Startup, and one whose create export fails.
#include "TestPluginCommon.h"

#include <stdexcept>

class Thrower : public LoggingPlugin {
 public:
  Thrower() : LoggingPlugin("echo") {}
  HRESULT Startup(IKeloPluginHost*) override { throw std::runtime_error("broken plugin"); }
};

extern "C" HRESULT KeloSwoopPluginCreate(int32_t, int32_t, IKeloPlugin** plugin) {
  if (EnvNumber("KELO_TEST_CREATE_FAILS", 0)) return static_cast<HRESULT>(0x8007000E);
  static Thrower instance;
  *plugin = &instance;
  return 0;
}
