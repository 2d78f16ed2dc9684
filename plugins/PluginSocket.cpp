/*
 * Binds one plugin object to the host. Connect either loads a shared library and makes the object
 * through its exported create function, or takes a built-in object, and then starts it. Disconnect
 * shuts the object down and, for a library plugin, deletes it through the library and unloads the
 * library. Every call into the plugin is wrapped so that an exception becomes an error code.
 */
#include "plugins/PluginSocket.h"

#include "core/TraceFrame.h"
#include "core/TraceLog.h"

#include <dlfcn.h>

namespace {

// A plugin is foreign code: an exception thrown out of it must not end the program.
template <typename Call>
HRESULT Guarded(const char* what, Call call) {
  try {
    return call();
  } catch (...) {
    TraceMessage(1, "plugin threw out of %s", what);
    return E_UNEXPECTED;
  }
}

}  // namespace

CPluginSocket::CPluginSocket(IKeloPluginHost* host, int32_t id, IKeloPlugin* builtIn)
    : host_(host), plugin_(builtIn), id_(id) {}

CPluginSocket::~CPluginSocket() { FreeLibrary(); }

void CPluginSocket::FreeLibrary() {
  if (module_) dlclose(module_);
  module_ = nullptr;
}

HRESULT CPluginSocket::Connect(const std::string& file) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!file.empty()) {
    file_ = file;
    TraceMessage(2, "Loading plugin: %s", file);
    // With RTLD_NOW, unresolved symbols fail here instead of at the first call into the plugin.
    module_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
      TraceMessage(3, "CPluginSocket::Connect: %s", dlerror());
      return hr = E_FAIL;
    }
    auto create = reinterpret_cast<KeloSwoopPluginCreateFunction>(dlsym(module_, kKeloSwoopPluginCreate));
    if (!create) {
      FreeLibrary();
      return hr = E_FAIL;
    }
    IKeloPlugin* plugin = nullptr;
    hr = Guarded("KeloSwoopPluginCreate", [&] { return create(0, 0, &plugin); });
    if (FAILED(hr) || !plugin) {
      FreeLibrary();
      // A create call that succeeds without producing an object still counts as a failure.
      if (SUCCEEDED(hr)) hr = E_FAIL;
      return hr;
    }
    plugin_ = plugin;
  }
  if (!plugin_) return hr = E_POINTER;
  hr = Guarded("Startup", [&] { return plugin_->Startup(host_); });
  // A built-in plugin keeps its object after a failed start. A library plugin's pointer is dropped
  // before its code is unloaded.
  if (FAILED(hr) && module_) {
    plugin_ = nullptr;  // a failed start is undone by the plugin itself
    FreeLibrary();
  }
  return hr;
}

HRESULT CPluginSocket::Disconnect() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (plugin_) hr = Guarded("Shutdown", [&] { return plugin_->Shutdown(); });
  if (module_) {
    auto destroy = reinterpret_cast<KeloSwoopPluginDeleteFunction>(dlsym(module_, kKeloSwoopPluginDelete));
    if (destroy && plugin_) {
      Guarded("KeloSwoopPluginDelete", [&] { return destroy(0, 0, plugin_); });
      plugin_ = nullptr;
    }
    FreeLibrary();
    plugin_ = nullptr;  // whatever a library without a delete export made is gone with it
  }
  return hr;
}
