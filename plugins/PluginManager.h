#pragma once
// The host of the plugins, on a worker thread of its own: at each sign-in it loads the
// plugin libraries of the plugin folder and the built-in plugins, calls their Thunk on a
// 15-second timer, hands them completions and preference changes, and at sign-out unloads
// them. Plugins call its host operations from any thread.
//
// Owner: its worker thread; the hub (main thread) calls Startup, AddPlugin, BeginShutdown,
// PrefsChange, PostProcessComplete and Shutdown. One re-entrant lock guards the plugins and
// the flags, so a plugin may call back into the host from inside a call of the host.
#include "core/KeloData.h"
#include "core/KeloWorkerWindow.h"
#include "plugins/IPluginManagerSite.h"
#include "plugins/PluginSocket.h"
#include "sdk/KeloPluginInterface.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CPluginManager : public CKeloWorkerWindow<CPluginManager>, public IKeloPluginHost {
 public:
  static constexpr UINT kThunkTimer = 1;
  static constexpr UINT kThunkIntervalMs = 15000;

  CPluginManager();
  ~CPluginManager() override;

  // ---- For the hub (main thread)
  HRESULT Startup(IPluginManagerSite* site);
  HRESULT LoadPlugins();
  HRESULT AddPlugin(IKeloPlugin* plugin);
  // Tells every plugin that the host is going down; from now on host operations refuse.
  HRESULT BeginShutdown();
  // Unloads every plugin and waits until that is done.
  HRESULT Shutdown();
  HRESULT PrefsChange(const IKeloData* prefs);
  HRESULT PostProcessComplete(int32_t itemId, int32_t recordId, void* context, int32_t lastResult,
                              const IKeloData* result);
  HRESULT PostThunk();
  CPluginSocket* GetPluginSocket(IKeloPlugin* plugin);
  CPluginSocket* GetPluginSocket(int32_t id);
  int GetPluginCount();

  // ---- For plugins (any thread)
  HRESULT AllocData(IKeloData** bag) override;
  HRESULT FreeData(IKeloData* bag) override;
  HRESULT Process(const char16_t* function, IKeloData* data, int32_t flags, IKeloPlugin* self, void* context,
                  int32_t* itemId) override;
  HRESULT GetUserPrefs(IKeloData** prefs) override;
  HRESULT SetUserPrefs(IKeloData* prefs) override;
  HRESULT GetPluginData(void* reserved) override;
  HRESULT SetPluginData(void* reserved) override;
  HRESULT ScheduleThunk(IKeloPlugin* self, uint32_t milliseconds) override;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

  // A shorter timer for tests (0 restores 15 s); applies at the next load.
  static void SetThunkIntervalForTesting(UINT milliseconds);
  // Where the plugin libraries are looked for: the "PluginDir" setting (or "Plugins")
  // below the program's folder.
  static std::string PluginFolder();

 private:
  struct Completion;
  HRESULT OnLoadPlugins();
  HRESULT OnUnloadPlugins();
  HRESULT OnThunk();
  HRESULT OnProcessComplete(Completion* completion);
  HRESULT OnPrefsChange(CKeloData* prefs);
  void UnloadNow();
  // The guards of the host operations that reach the user's data: E_ABORT while shutting
  // down, E_UNEXPECTED when not started.
  HRESULT CheckRunning() const;
  void Append(std::unique_ptr<CPluginSocket> socket);
  std::vector<IKeloPlugin*> PluginsSnapshot();

  std::recursive_mutex lock_;
  std::mutex listLock_;  // held only while the list changes, never during a plugin call
  std::vector<std::unique_ptr<CPluginSocket>> sockets_;
  IPluginManagerSite* site_ = nullptr;
  std::atomic<bool> started_{false};
  std::atomic<bool> shuttingDown_{false};
  bool inThunkPass_ = false;
  bool unloadPending_ = false;
  bool firstPass_ = false;
};
