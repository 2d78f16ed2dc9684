// The two exports of Plugins/libKeloReminders.so, by which the host makes and destroys the plugin.
#include "reminders/KeloReminders.h"
#include "reminders/TesselStatus.h"

#include <new>

// Both int32_t arguments are ignored. A null out-pointer gives kInvalidArg; otherwise it receives
// a new CKeloReminders, or null with kOutOfMemory when allocation fails.
extern "C" __attribute__((visibility("default"))) HRESULT KeloSwoopPluginCreate(int32_t, int32_t,
                                                                                IKeloPlugin** plugin) {
  if (plugin == nullptr) return tessel::kInvalidArg;
  *plugin = new (std::nothrow) CKeloReminders();
  return *plugin != nullptr ? S_OK : tessel::kOutOfMemory;
}

extern "C" __attribute__((visibility("default"))) HRESULT KeloSwoopPluginDelete(int32_t, int32_t,
                                                                                IKeloPlugin* plugin) {
  // The cast back to CKeloReminders lets delete run that class's destructor, so the host must pass
  // only pointers made by KeloSwoopPluginCreate; a null pointer deletes nothing and still gives
  // S_OK.
  delete static_cast<CKeloReminders*>(plugin);
  return S_OK;
}
