#pragma once
// An in-process server library and its four exports. Loaded libraries stay loaded for the
// life of the process: objects they made may outlive every holder of the loader.
#include "platform/com/Unknown.h"

#include <string>

using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();

namespace platform {

class InprocServer {
 public:
  // The library at `path` (an absolute path), loaded once per process. CO_E_DLLNOTFOUND when
  // it does not load; the exports it lacks stay null.
  static HRESULT Load(const std::string& path, InprocServer* server);
  // The loader's message for the last failed Load on this thread.
  static std::string LastLoadError();
  // The absolute path of the library that holds the address (GetModuleFileNameW of a
  // library's own module); empty when it cannot be told.
  static std::string ModulePath(const void* addressInLibrary);

  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
  DllRegisterServerFn registerServer = nullptr;
  DllUnregisterServerFn unregisterServer = nullptr;
};

}  // namespace platform
