/*
 * Hosts the plugins on a worker thread. Hub calls post or send messages to the worker window,
 * WindowProc sends each to its handler, and payloads travel as heap objects in LPARAM that the
 * handler takes over. Plugins call the host operations from any thread. The re-entrant lock_
 * guards the sockets and flags during plugin calls, while listLock_ only guards changes to the
 * socket list, so a count or a snapshot never waits on plugin code. The order is Startup, then
 * loading and Thunk passes on the timer, then BeginShutdown, then Shutdown.
 */
#include "plugins/PluginManager.h"

#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/TickCount.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"

#include <algorithm>
#include <filesystem>

namespace {

// Pre-incremented, so ids start at 1 and keep growing across unloads. A socket from an earlier
// load never shares an id with a later one unless the counter wraps.
std::atomic<int32_t> g_lastSocketId{0};
// Only read when plugins load, so a change takes effect at the next load.
std::atomic<UINT> g_thunkIntervalMs{CPluginManager::kThunkIntervalMs};

// Calls into a plugin never let an exception escape into the host.
template <typename Call>
void CallPlugin(const char* what, Call call) {
  try {
    // Any exception is traced and dropped, so a pass over several plugins goes on to the next
    // plugin.
    call();
  } catch (...) {
    TraceMessage(1, "plugin threw out of %s", what);
  }
}

}  // namespace

// Lives on the heap from PostProcessComplete until OnProcessComplete. recordId is the socket id
// that OnProcessComplete looks up.
struct CPluginManager::Completion {
  CKeloData result;
  int32_t recordId;
  int32_t lastResult;
  int32_t itemId;
  void* context;
};

CPluginManager::CPluginManager() = default;
CPluginManager::~CPluginManager() = default;

void CPluginManager::SetThunkIntervalForTesting(UINT milliseconds) {
  // Zero puts back the default of kThunkIntervalMs.
  g_thunkIntervalMs = milliseconds ? milliseconds : kThunkIntervalMs;
}

std::string CPluginManager::PluginFolder() {
  std::u16string folder = CUserSettings().GetPluginDir();
  if (folder.empty()) folder = u"Plugins";
  // For example, an empty setting gives ProgramFolder() followed by "/Plugins".
  return platform::KnownFolders::ProgramFolder() + "/" + Strings::ToUtf8(folder);
}

// ---- Hub side

HRESULT CPluginManager::Startup(IPluginManagerSite* site) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  {
    // The flags are reset so that a sign-in after an earlier sign-out starts clean.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    site_ = site;
    started_ = true;
    shuttingDown_ = false;
    inThunkPass_ = false;
    unloadPending_ = false;
  }
  // The load is only posted, so it runs on the worker thread. The result fails only when posting
  // fails.
  return hr = LoadPlugins();
}

HRESULT CPluginManager::LoadPlugins() {
  return platform::PostMessage(Handle(), KeloMessages::PluginsLoad, 0, 0) ? S_OK : E_FAIL;
}

HRESULT CPluginManager::PostThunk() {
  return platform::PostMessage(Handle(), KeloMessages::PluginsThunk, 0, 0) ? S_OK : E_FAIL;
}

HRESULT CPluginManager::AddPlugin(IKeloPlugin* plugin) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!plugin) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A built-in plugin gets an empty file, so Connect only starts it, and this happens on the
  // calling thread. If it fails, the socket is dropped without deleting the object.
  auto socket = std::make_unique<CPluginSocket>(this, ++g_lastSocketId, plugin);
  if (FAILED(hr = socket->Connect({}))) return hr;
  Append(std::move(socket));
  return hr;
}

HRESULT CPluginManager::BeginShutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Without the lock: the worker thread may be inside a long plugin call right now.
  shuttingDown_ = true;
  for (IKeloPlugin* plugin : PluginsSnapshot()) {
    CallPlugin("OnNotify", [&] { plugin->OnNotify(kKeloNotifyShuttingDown, nullptr); });
  }
  return hr;
}

HRESULT CPluginManager::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Sent, not posted, so the worker has handled the unload before the flags below change. After
  // that, host operations get E_UNEXPECTED.
  platform::SendMessage(Handle(), KeloMessages::PluginsUnload, 0, 0);
  started_ = false;
  shuttingDown_ = false;
  return hr;
}

HRESULT CPluginManager::PrefsChange(const IKeloData* prefs) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!prefs) return hr = E_POINTER;
  // The caller's bag is copied because the handler runs later on the worker thread. If posting
  // fails, the unique_ptr frees the copy.
  auto copy = std::make_unique<CKeloData>();
  copy->Add(prefs);
  if (platform::PostMessage(Handle(), KeloMessages::PluginsPrefsChange, 0, reinterpret_cast<LPARAM>(copy.get()))) {
    copy.release();  // the handler owns it now
  } else {
    hr = E_FAIL;
  }
  return hr;
}

HRESULT CPluginManager::PostProcessComplete(int32_t itemId, int32_t recordId, void* context, int32_t lastResult,
                                            const IKeloData* result) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  auto completion = std::make_unique<Completion>();
  // A null result is delivered as an empty bag.
  if (result) completion->result.Add(result);
  completion->recordId = recordId;
  completion->lastResult = lastResult;
  completion->itemId = itemId;
  completion->context = context;
  if (platform::PostMessage(Handle(), KeloMessages::PluginsProcessComplete, 0,
                            reinterpret_cast<LPARAM>(completion.get()))) {
    completion.release();
  } else {
    hr = E_FAIL;
  }
  return hr;
}

CPluginSocket* CPluginManager::GetPluginSocket(IKeloPlugin* plugin) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& socket : sockets_) {
    // A null plugin never matches, not even a socket whose object has been cleared.
    if (plugin && socket->GetPlugin() == plugin) return socket.get();
  }
  return nullptr;
}

CPluginSocket* CPluginManager::GetPluginSocket(int32_t id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& socket : sockets_) {
    if (socket->GetId() == id) return socket.get();
  }
  return nullptr;
}

int CPluginManager::GetPluginCount() {
  // Takes only listLock_, so it does not wait on a plugin call.
  std::lock_guard<std::mutex> guard(listLock_);
  return static_cast<int>(sockets_.size());
}

void CPluginManager::Append(std::unique_ptr<CPluginSocket> socket) {
  std::lock_guard<std::mutex> guard(listLock_);
  sockets_.push_back(std::move(socket));
}

std::vector<IKeloPlugin*> CPluginManager::PluginsSnapshot() {
  std::lock_guard<std::mutex> guard(listLock_);
  std::vector<IKeloPlugin*> plugins;
  for (const auto& socket : sockets_) {
    if (socket->GetPlugin()) plugins.push_back(socket->GetPlugin());
  }
  return plugins;
}

// ---- Worker thread

LRESULT CPluginManager::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (message == KeloMessages::PluginsLoad) return OnLoadPlugins();
  if (message == KeloMessages::PluginsUnload) return OnUnloadPlugins();
  if (message == KeloMessages::PluginsThunk) return OnThunk();
  if (message == KeloMessages::PluginsProcessComplete) {
    OnProcessComplete(reinterpret_cast<Completion*>(lParam));
    return 1;
  }
  if (message == KeloMessages::PluginsPrefsChange) {
    OnPrefsChange(reinterpret_cast<CKeloData*>(lParam));
    return 1;
  }
  // A timer tick becomes a PluginsThunk message, so timed passes and passes posted by the hub take
  // the same path.
  if (message == WM_TIMER && wParam == kThunkTimer) {
    PostThunk();
    return 0;
  }
  // Unknown messages are marked unhandled so the default processing gets them.
  handled = false;
  return 0;
}

HRESULT CPluginManager::OnLoadPlugins() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The first pass after a load calls every plugin's Thunk, whatever its due time.
  firstPass_ = true;
  // With loading turned off, no timer is set and no Thunk pass is ever timed.
  if (!CUserSettings().GetLoadPlugins()) return hr;
  const std::string folder = PluginFolder();
  std::vector<std::string> files;
  std::error_code error;
  // Uses the error_code form, so a missing or unreadable folder yields no files instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".so" && entry.is_regular_file(error)) files.push_back(entry.path().string());
  }
  // A fixed order, so every sign-in loads the plugins alike.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    auto socket = std::make_unique<CPluginSocket>(this, ++g_lastSocketId);
    if (SUCCEEDED(socket->Connect(file))) {
      Append(std::move(socket));
    } else {
      // A library that fails to load or start is skipped and loading goes on.
      TraceMessage(2, "Plugin skipped: %s", file);
    }
  }
  SetTimer(kThunkTimer, g_thunkIntervalMs);
  return hr;
}

HRESULT CPluginManager::OnThunk() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  inThunkPass_ = true;
  // Read once, so every plugin in the pass is measured against the same tick.
  const DWORD now = platform::TickCount::Now();
  // By index: a plugin may add one (a built-in plugin through the hub) during the pass.
  for (size_t i = 0; i < sockets_.size(); ++i) {
    CPluginSocket* socket = sockets_[i].get();
    if (!socket->GetPlugin()) continue;
    if (!firstPass_) {
      const uint32_t due = socket->GetNextThunk();
      // Wrap-safe: a time set just before the tick count wrapped is still due at once.
      if (due == CPluginSocket::kNever || !platform::TickCount::Reached(now, due)) continue;
      // Each schedule yields one Thunk, and the plugin must call ScheduleThunk again for the next.
      // The resolution is the pass, so with the 15 s timer a due time of now+500 ms is met at the
      // next pass.
      socket->SetNextThunk(CPluginSocket::kNever);
    }
    CallPlugin("Thunk", [&] { socket->GetPlugin()->Thunk(); });
  }
  firstPass_ = false;
  inThunkPass_ = false;
  // Carries out an unload that was asked for during the pass, now that no Thunk is running.
  if (unloadPending_) UnloadNow();
  return hr;
}

HRESULT CPluginManager::OnUnloadPlugins() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (inThunkPass_) {
    unloadPending_ = true;  // asked from inside a plugin's Thunk: after the pass
    return hr;
  }
  UnloadNow();
  return hr;
}

void CPluginManager::UnloadNow() {
  // The timer is killed first so that no further thunk messages get posted.
  KillTimer(kThunkTimer);
  std::vector<std::unique_ptr<CPluginSocket>> sockets;
  {
    std::lock_guard<std::mutex> guard(listLock_);
    // The list is swapped out under listLock_ and disconnected outside it, so counts and snapshots
    // see an empty list at once. The sockets are destroyed when this function returns.
    sockets.swap(sockets_);
  }
  for (auto& socket : sockets) socket->Disconnect();
  unloadPending_ = false;
}

HRESULT CPluginManager::OnProcessComplete(Completion* raw) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Ownership is taken before any check, so the completion is freed on every path.
  std::unique_ptr<Completion> completion(raw);
  if (!completion) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The lookup is by id, so a plugin loaded after an unload never receives an older completion.
  CPluginSocket* socket = GetPluginSocket(completion->recordId);
  // A plugin unloaded meanwhile gets nothing.
  if (socket && socket->GetPlugin()) {
    CallPlugin("OnRequestComplete", [&] {
      socket->GetPlugin()->OnRequestComplete(completion->itemId, completion->context, completion->lastResult,
                                             &completion->result);
    });
  }
  return hr;
}

HRESULT CPluginManager::OnPrefsChange(CKeloData* raw) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Ownership is taken first, so the copy made by PrefsChange is freed on every path.
  std::unique_ptr<CKeloData> prefs(raw);
  if (!prefs) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = 0; i < sockets_.size(); ++i) {
    IKeloPlugin* plugin = sockets_[i]->GetPlugin();
    if (plugin) CallPlugin("OnNotify", [&] { plugin->OnNotify(kKeloNotifyPrefsChanged, prefs.get()); });
  }
  return hr;
}

// ---- Host operations for plugins

HRESULT CPluginManager::CheckRunning() const {
  // Checked first, so a running host that is shutting down reports E_ABORT.
  if (shuttingDown_) return E_ABORT;
  if (!started_) return E_UNEXPECTED;
  return S_OK;
}

HRESULT CPluginManager::AllocData(IKeloData** bag) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!bag) return hr = E_POINTER;
  *bag = new (std::nothrow) CKeloData;
  if (!*bag) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CPluginManager::FreeData(IKeloData* bag) {
  if (bag) {
    // Deleted as a heap CKeloData, so the bag must come from AllocData or GetUserPrefs. Null is a
    // no-op.
    bag->Clear();
    delete bag;
  }
  return S_OK;
}

HRESULT CPluginManager::Process(const char16_t* function, IKeloData* data, int32_t flags, IKeloPlugin* self,
                                void* context, int32_t* itemId) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!function || !data || !self) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (FAILED(hr = CheckRunning())) return hr;
  CPluginSocket* socket = GetPluginSocket(self);
  // Runs after CheckRunning, so a stopped host refuses before an unknown plugin or an empty
  // function name is looked at.
  if (!socket || !*function) return hr = E_INVALIDARG;
  // With no site, or while signed out, there is no queue and the call fails.
  RefPtr<CKeloWorkQueue> queue = site_ ? site_->GetWorkQueue() : RefPtr<CKeloWorkQueue>();
  if (!queue) return hr = E_FAIL;
  std::unique_ptr<CKeloWorkItem> item;
  if (FAILED(hr = queue->CreateWorkItem(CKeloWorkItem::Type::kFields, &item))) return hr;
  auto* fields = static_cast<CKeloWorkItemFields*>(item.get());
  // The item carries the socket id and the context. A completion with that id as recordId finds
  // this plugin through OnProcessComplete.
  fields->SetPluginRecord(socket->GetId(), context);
  CKeloData copy;
  // The plugin's bag is left unchanged, and the function name is added only to the copy.
  copy.Add(data);
  copy.Set(KeloField::kFunction, function, 0);
  if (FAILED(hr = fields->SendData(&copy))) return hr;
  // Only the option1 and edit bits reach the item; the listed and hidden bits are applied below.
  fields->SetOptions(flags & (kKeloProcessOption1 | kKeloProcessEdit));
  if (flags & kKeloProcessListed) fields->SetListed(true);
  if (flags & kKeloProcessHidden) {
    fields->SetKeep(false);
    fields->SetEditable(false);
  }
  // Read before the item is moved into the queue. *itemId is written only on success.
  const int32_t id = fields->GetId();
  if (FAILED(hr = queue->AddWorkItem(std::move(item)))) return hr;
  if (itemId) *itemId = id;
  return hr;
}

HRESULT CPluginManager::GetUserPrefs(IKeloData** prefs) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (FAILED(hr = CheckRunning())) return hr;
  if (!prefs) return hr = E_POINTER;
  auto bag = std::make_unique<CKeloData>();
  // Without a site, an empty bag is returned with S_OK. On failure the bag is freed and *prefs is
  // untouched.
  if (site_ && FAILED(hr = site_->CopyUserData(bag.get()))) return hr;
  *prefs = bag.release();
  return hr;
}

HRESULT CPluginManager::SetUserPrefs(IKeloData* prefs) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (FAILED(hr = CheckRunning())) return hr;
  if (!prefs) return hr = E_POINTER;
  // Without a site, nothing is stored and S_OK is returned.
  if (site_) hr = site_->SetUserData(prefs);
  return hr;
}

HRESULT CPluginManager::GetPluginData(void*) { return E_NOTIMPL; }
HRESULT CPluginManager::SetPluginData(void*) { return E_NOTIMPL; }

HRESULT CPluginManager::ScheduleThunk(IKeloPlugin* self, uint32_t milliseconds) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CPluginSocket* socket = GetPluginSocket(self);
  if (!socket) return hr = E_INVALIDARG;
  // The addition is unsigned and wraps. For example, 0xFFFFFF00 + 0x200 gives 0x100, which
  // TickCount::Reached handles.
  uint32_t due = platform::TickCount::Now() + milliseconds;
  // For example, a sum of exactly 0xFFFFFFFF becomes 0xFFFFFFFE, one millisecond early, instead of
  // being unscheduled.
  if (due == CPluginSocket::kNever) --due;  // the one tick that means "never"
  socket->SetNextThunk(due);
  return hr;
}
