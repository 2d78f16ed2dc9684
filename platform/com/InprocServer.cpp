/*
 * Loads in-process server libraries with dlopen and looks up their four exports with dlsym. One
 * handle per path is kept in a process-wide map guarded by a mutex. A failed load leaves a message
 * for LastLoadError in a thread-local string.
 */
#include "platform/com/InprocServer.h"

#include <dlfcn.h>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

std::mutex& LibrariesLock() {
  static std::mutex lock;
  return lock;
}

// Path to handle; never closed (see the header).
std::map<std::string, void*>& Libraries() {
  static auto* libraries = new std::map<std::string, void*>;
  return *libraries;
}

thread_local std::string lastLoadError;

template <typename Fn>
Fn Export(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

HRESULT InprocServer::Load(const std::string& path, InprocServer* server) {
  if (!server) return E_POINTER;
  *server = InprocServer();
  void* library = nullptr;
  {
    // The lock spans both the lookup and dlopen, so two threads loading the same path store a
    // single handle.
    std::lock_guard<std::mutex> guard(LibrariesLock());
    auto found = Libraries().find(path);
    if (found != Libraries().end()) {
      library = found->second;
    } else {
      // A relative path is rejected without calling dlopen, so the loader's search path is never
      // consulted.
      library = path.empty() || path.front() != '/' ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!library) {
        const char* message = path.empty() || path.front() != '/' ? "not an absolute path" : dlerror();
        lastLoadError = path + ": " + (message ? message : "does not load");
        return CO_E_DLLNOTFOUND;
      }
      Libraries()[path] = library;
    }
  }
  // Exports are looked up outside the lock; any export the library lacks stays null.
  server->getClassObject = Export<DllGetClassObjectFn>(library, "DllGetClassObject");
  server->canUnloadNow = Export<DllCanUnloadNowFn>(library, "DllCanUnloadNow");
  server->registerServer = Export<DllRegisterServerFn>(library, "DllRegisterServer");
  server->unregisterServer = Export<DllUnregisterServerFn>(library, "DllUnregisterServer");
  return S_OK;
}

std::string InprocServer::LastLoadError() { return lastLoadError; }

std::string InprocServer::ModulePath(const void* addressInLibrary) {
  Dl_info info{};
  if (!dladdr(addressInLibrary, &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  // dladdr gives the name the library was loaded under, and realpath resolves links and relative
  // parts. The result is empty if either step fails.
  return realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

}  // namespace platform
