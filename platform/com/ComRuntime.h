#pragma once
// Finding and making objects by class: the class objects that this process offers itself
// (the system's own classes, a test's classes) come first; otherwise the class key
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 names the library whose DllGetClassObject
// makes it. ProgIDs map to classes through HKEY_CLASSES_ROOT\<ProgID>\CLSID.
#include "platform/com/Unknown.h"

#include <string_view>

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

namespace platform {

class ComRuntime {
 public:
  static HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
  static HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object);
  // CO_E_CLASSSTRING when no class is registered for the ProgID.
  static HRESULT ClsidFromProgId(std::u16string_view progId, CLSID* clsid);
  // The braced form or a ProgID.
  static HRESULT ClsidFromString(std::u16string_view text, CLSID* clsid);

  // Offers a class object from this process (CoRegisterClassObject); the runtime holds a
  // reference until the class is revoked. The newest offer of a class wins.
  static HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD* cookie);
  static HRESULT RevokeClassObject(DWORD cookie);
};

}  // namespace platform

// The names the component model's callers know.
inline HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID iid, void** object) {
  return platform::ComRuntime::GetClassObject(clsid, iid, object);
}
inline HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** object) {
  return platform::ComRuntime::CreateInstance(clsid, outer, iid, object);
}
inline HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
  return progId ? platform::ComRuntime::ClsidFromProgId(progId, clsid) : E_INVALIDARG;
}
inline HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid) {
  return text ? platform::ComRuntime::ClsidFromString(text, clsid) : E_INVALIDARG;
}
