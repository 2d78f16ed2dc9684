// kelo-regsvr [-u] LIBRARY: loads an in-process server library and calls its
// DllRegisterServer (with -u, DllUnregisterServer). Exit code 0 on success; otherwise the
// failure's HRESULT goes to standard error as 0x%08X and the exit code is 1 (2 for usage).
#include "platform/com/InprocServer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fprintf(stderr, "usage: kelo-regsvr [-u] LIBRARY\n");
  return kExitUsage;
}

int Fail(const char* what, HRESULT hr, const std::string& detail = {}) {
  std::fprintf(stderr, "kelo-regsvr: %s failed: 0x%08X%s%s\n", what, static_cast<unsigned>(hr),
               detail.empty() ? "" : ": ", detail.c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
      unregister = true;
    } else if (!library && argv[i][0] != '-') {
      library = argv[i];
    } else {
      return Usage();
    }
  }
  if (!library) return Usage();

  // The registration records the path the library is found by later, so make it absolute.
  char resolved[PATH_MAX];
  if (!realpath(library, resolved))
    return Fail("LoadLibrary", CO_E_DLLNOTFOUND, std::string(library) + ": " + std::strerror(errno));
  platform::InprocServer server;
  HRESULT hr = platform::InprocServer::Load(resolved, &server);
  if (FAILED(hr)) return Fail("LoadLibrary", hr, platform::InprocServer::LastLoadError());
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = unregister ? server.unregisterServer : server.registerServer;
  if (!call) return Fail(entry, CO_E_ERRORINDLL, "the library has no such export");
  hr = call();
  if (FAILED(hr)) return Fail(entry, hr);
  std::printf("%s in %s succeeded.\n", entry, resolved);
  return 0;
}
