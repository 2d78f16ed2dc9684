/*
 * Runs the hub's lifecycle and dispatches its window's messages on the main thread. Startup builds
 * the main dialog, the protocol object, the plugin and update worker windows and the endpoint in
 * that order, then signs in with a saved password or opens the login window; Shutdown takes them
 * down again, and both return early on a repeat call. Calls from other threads only post messages
 * to the hub window, and WindowProc routes each one to its handler. dataLock_ guards the work
 * queue reference and the user data, which the queue callbacks and the plugin site methods share.
 */
#include "hub/CentralHub.h"

#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "platform/kernel/LastError.h"
#include "platform/messages/MessageLoop.h"
#include "platform/shell/ShellExecute.h"
#include "plugins/PluginManager.h"
#include "protocol/KeloResponse.h"
#include "queue/KeloWorkQueue.h"
#include "updates/UpdateManager.h"

namespace {

// A sign-out the work queue asks for, delivered after the queue's step has ended.
constexpr UINT kSignOutMessage = WM_APP + 1;

}  // namespace

CCentralHub::CCentralHub(MainDialogFactory mainDialogFactory, UpdateUIFactory updateUIFactory)
    : mainDialogFactory_(std::move(mainDialogFactory)), updateUIFactory_(std::move(updateUIFactory)) {
  // Makes the hub the address book's site, so contact changes come back through
  // NotifyContactChange.
  addressBookSync_.SetSite(this);
}

CCentralHub::~CCentralHub() {
  // The endpoint's thread reads the hub: it stops before anything of the hub goes away.
  endpoint_.reset();
  // Does nothing when Startup never completed, because started_ is then still false.
  Shutdown();
}

// ---- Lifecycle

HRESULT CCentralHub::Startup() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // A second Startup after a successful one returns S_OK without rebuilding anything.
  if (started_) return hr;
  // The factory may be missing or return nothing; every later use of mainDialog_ is guarded, so
  // the hub also runs without a window.
  if (mainDialogFactory_) mainDialog_ = mainDialogFactory_();
  if (mainDialog_ && FAILED(hr = mainDialog_->Create(this))) return hr;
  // The login window stays disabled until it is known whether an automatic sign-in runs.
  if (mainDialog_) mainDialog_->DisableLoginWindow();
  if (updateUIFactory_) updateUI_ = updateUIFactory_();
  // The protocol object gets the hub window as its owner.
  if (FAILED(hr = apiManager_.Startup(Handle()))) return hr;
  pluginManager_ = CKeloWorkerWindow<CPluginManager>::CreateWorkerWindow(true);
  // The update manager is made only once the plugin manager exists, so a single check below covers
  // either failure.
  if (pluginManager_) updateManager_ = CKeloWorkerWindow<CUpdateManager>::CreateWorkerWindow(true);
  if (!pluginManager_ || !updateManager_) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr = updateManager_->Startup(this))) return hr;
  // From here on a later start finds this instance.
  endpoint_ = std::make_unique<platform::WindowEndpoint>(this);
  // An unreachable endpoint is only traced; start-up goes on.
  if (!endpoint_->IsListening()) TraceMessage(1, "CCentralHub::Startup: the hub window cannot be reached");

  CUserSettings settings;
  std::u16string user, password;
  bool keyUnavailable = false;
  // The account is read only when saving the password is on. keyUnavailable reports a keyring that
  // cannot be opened yet.
  if (settings.GetSavePassword()) settings.GetAccount(&user, &password, &keyUnavailable);
  // Example: with the password saved and the key available, sign-in starts at once. With the key
  // unavailable, the login window is enabled and the main window shown. With saving off, the login
  // window is only enabled.
  if (settings.GetSavePassword() && !keyUnavailable) {
    // Lets the retry timer in WindowProc call OnLogin again after a failed automatic sign-in.
    autoRetrySignIn_ = true;
    Login(user, password, true);
    if (mainDialog_) mainDialog_->EnableLoginWindow_Cancel();
  } else if (mainDialog_) {
    // A keyring not yet unlocked keeps the saved password for next time: the user signs in by hand.
    mainDialog_->EnableLoginWindow();
    if (keyUnavailable) ShowMainWindow();
  }
  if (settings.GetShowWizard()) OnDoRegWiz();

  TraceLogWrite("CCentralHub::Startup: launched");
  std::u16string binVersion, sigVersion;
  updateManager_->GetVersions(&binVersion, &sigVersion);
  TraceLogWrite("CCentralHub::Startup: bin version %S sig version %S", binVersion, sigVersion);
  // A failed update check returns its error and leaves started_ false, so a later Startup runs
  // again and Shutdown does nothing.
  if (SUCCEEDED(hr = CheckForUpdateCheck())) started_ = true;
  return hr;
}

HRESULT CCentralHub::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!started_) return hr;
  // Dropped before Logout; the count is reported later through a posted message.
  DropPendingRequests();
  Logout(true);
  // Resetting the endpoint means later starts no longer reach this instance.
  endpoint_.reset();
  if (mainDialog_) {
    mainDialog_->CloseDialog();
    mainDialog_.reset();
  }
  updateUI_.reset();
  RefPtr<CKeloWorkQueue> queue;
  {
    std::lock_guard<std::mutex> guard(dataLock_);
    // The queue is moved out under the lock, so GetWorkQueue already returns null to other
    // threads. It is shut down after the lock is released, so saving its history does not block
    // them.
    queue = std::move(workQueue_);
  }
  // A failed queue shutdown is only traced; hr stays S_OK.
  if (queue && FAILED(queue->Shutdown())) TraceLogWrite("CCentralHub::Shutdown: history not saved at exit");
  queue.reset();
  if (pluginManager_) {
    pluginManager_->Shutdown();
    CKeloWorkerWindow<CPluginManager>::DestroyWorkerWindow(pluginManager_);
    // The pointers are cleared after their worker windows are destroyed, so nothing later reaches
    // a destroyed manager.
    pluginManager_ = nullptr;
  }
  apiManager_.Shutdown();
  addressBookSync_.Shutdown();
  if (updateManager_) {
    updateManager_->Shutdown();
    CKeloWorkerWindow<CUpdateManager>::DestroyWorkerWindow(updateManager_);
    updateManager_ = nullptr;
  }
  started_ = false;
  signedIn_ = false;
  return hr;
}

HRESULT CCentralHub::ShowMainWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Without a main dialog this returns S_OK and shows nothing.
  if (mainDialog_) hr = mainDialog_->ShowWindow(true);
  return hr;
}

HRESULT CCentralHub::HideMainWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (mainDialog_) hr = mainDialog_->ShowWindow(false);
  return hr;
}

// ---- Any thread: a failed post is not reported

HRESULT CCentralHub::RequestProcessing(LPARAM value) {
  // Returns S_OK whatever the post did; the work runs later in OnProcessWorkItem on the hub's
  // thread.
  platform::PostMessage(Handle(), KeloMessages::ProcessWorkItem, 0, value);
  return S_OK;
}

HRESULT CCentralHub::NotifyWorkItemChange(LPARAM value) {
  // The value reaches the dialog as an int32_t through WindowProc.
  platform::PostMessage(Handle(), KeloMessages::WorkItemChange, 0, value);
  return S_OK;
}

HRESULT CCentralHub::NotifyContactChange(LPARAM value) {
  platform::PostMessage(Handle(), KeloMessages::ContactChange, 0, value);
  return S_OK;
}

HRESULT CCentralHub::DoQuit() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Posted rather than quitting at once, so the loop ends only after the messages already queued
  // are handled.
  platform::PostMessage(Handle(), KeloMessages::DoQuit, 0, 0);
  return hr;
}

// ---- Browser component switch and update check

HRESULT CCentralHub::EnableSkimmer() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The page filter only tests whether these exist.
  if (!skimmerLocal_) skimmerLocal_ = platform::NamedMutex::Create(u"Kelo.SkimmerActivator", false);
  if (!skimmerGlobal_) skimmerGlobal_ = platform::NamedMutex::Create(u"Global\\Kelo.SkimmerActivator", false);
  // A missing mutex is only traced; the method still returns S_OK.
  if (!skimmerLocal_ || !skimmerGlobal_) {
    TraceMessage(3, "CCentralHub::EnableSkimmer: going on without a switch mutex (error %d)",
                 static_cast<int>(platform::GetLastError()));
  }
  return hr;
}

HRESULT CCentralHub::DisableSkimmer() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  skimmerLocal_.reset();
  skimmerGlobal_.reset();
  return hr;
}

HRESULT CCentralHub::CheckForUpdateCheck() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // All three conditions must hold: the user setting, an existing update manager and a check that
  // is due. Otherwise S_OK is returned without a check.
  if (CUserSettings().GetCheckForUpdates() && updateManager_ && updateManager_->IsCheckDue()) {
    hr = DoUpdateCheck(CUpdateManager::kSilent);
  }
  return hr;
}

HRESULT CCentralHub::DoUpdateCheck(int silent) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Before Startup or after Shutdown there is no update manager to ask.
  if (!updateManager_) return hr = E_UNEXPECTED;
  return hr = updateManager_->DoUpdateCheck(silent);
}

// ---- First start

HRESULT CCentralHub::OnDoRegWiz() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  CUserSettings settings;
  // Cleared before anything can fail, so a failed wizard is not repeated on every start.
  settings.SetShowWizard(false);  // once only
  const std::u16string url = settings.GetWebsite() + u"/redir?dest=swoop-intro";
  // Shell::Execute values of 32 or less count as failure, as with the shell's execute call; the
  // error then comes from the last system error.
  if (platform::Shell::Execute(url) <= 32) return hr = platform::HResultFromLastError();
  CKeloAPI* api = apiManager_.GetAPI();
  CKeloRequest* raw = nullptr;
  // Without a protocol object, the count request is skipped and hr is still S_OK.
  if (!api || FAILED(hr = api->CreateRequest(&raw))) return hr;
  // Adopt takes over the reference CreateRequest handed out, so the request is released when this
  // method returns.
  auto request = RefPtr<CKeloRequest>::Adopt(raw);
  std::u16string user, password;
  settings.GetAccount(&user, &password);
  request->SetCommand(u"Count");
  request->SetArgument(KeloField::kUsername, user);
  request->SetArgument(KeloField::kPassword, password);
  request->SetArgument(u"counter", u"swoop-install");
  hr = api->DoRequest(request.get());  // nobody waits for the answer
  if (mainDialog_) mainDialog_->FormatCredits();
  return hr;
}

// ---- Work queue callbacks

HRESULT CCentralHub::PreProcessWorkItem(CKeloWorkItem* item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // A null item, or one that is not kept, gets no list entry or tray update.
  if (!item || !item->ShouldKeep()) return hr;
  // The listed flag makes sure an item is added to the dialog's list only once, however many
  // passes process it.
  if (!item->IsListed()) {
    item->SetListed(true);
    if (mainDialog_) mainDialog_->AddWorkItem(item->GetId());
  }
  if (mainDialog_) {
    mainDialog_->UpdateSysTrayIcon(7);
    std::u16string text;
    item->GetStatusBarText(&text);
    mainDialog_->UpdateHotTip(text);
  }
  return hr;
}

HRESULT CCentralHub::PostProcessWorkItem(CKeloWorkItem* item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!item) return hr = E_POINTER;
  RefPtr<CKeloResponse> response;
  item->GetLastResponse(&response);
  if (response) {
    // Only non-empty credit values are copied, so a response without them keeps the user's
    // previous credits.
    for (const char16_t* name : {KeloField::kCreditsFree, KeloField::kCreditsPaid}) {
      std::u16string value;
      response->GetResponseValue(name, &value);
      if (!value.empty()) SetUserField(name, value);
    }
  }
  if (mainDialog_) {
    if (item->ShouldKeep()) {
      // The tray icon after a kept item depends only on whether the item ended in error.
      mainDialog_->UpdateSysTrayIcon(item->GetStatus() == CKeloWorkItem::kError ? 4 : 1);
      mainDialog_->UpdateHotTip(u"");
    }
    mainDialog_->FormatCredits();
  }
  // Only items created for a plugin report back. Each name/value pair of the response goes into
  // result; without a response count stays 0 and the plugin gets an empty bag.
  if (item->GetPluginRecordId() != CKeloWorkItem::kNoPluginRecord && pluginManager_) {
    CKeloData result;
    int count = 0;
    if (response) response->GetResponseCount(&count);
    for (int i = 0; i < count; ++i) {
      std::u16string name, value;
      response->GetResponsePair(i, &name, &value);
      result.Set(name, value, 0);
    }
    pluginManager_->PostProcessComplete(item->GetId(), item->GetPluginRecordId(), item->GetPluginContext(),
                                        item->GetLastResult(), &result);
  }
  // A sign-out waiting for the last sends can go on.
  RefPtr<CKeloWorkQueue> queue = GetWorkQueue();
  // Closes the please-wait view once a sign-out is running and no item is left unfinished.
  if (signingOut_ && mainDialog_ && queue && !queue->HasUnfinishedItems()) mainDialog_->ClosePleaseWait(1);
  return hr;
}

HRESULT CCentralHub::RequestSignOut() {
  // The posted message runs Logout(false), which does not keep the saved password.
  platform::PostMessage(Handle(), kSignOutMessage, 0, 0);
  return S_OK;
}

// ---- Plugin host site (any thread)

RefPtr<CKeloWorkQueue> CCentralHub::GetWorkQueue() {
  std::lock_guard<std::mutex> guard(dataLock_);
  // Returns a counted copy, so callers keep using the queue after the lock is released, even if
  // Shutdown clears workQueue_ meanwhile.
  return workQueue_;
}

HRESULT CCentralHub::CopyUserData(IKeloData* into) {
  if (!into) return E_POINTER;
  std::lock_guard<std::mutex> guard(dataLock_);
  return into->Add(&userData_);
}

HRESULT CCentralHub::SetUserData(const IKeloData* prefs) {
  if (!prefs) return E_POINTER;
  std::lock_guard<std::mutex> guard(dataLock_);
  return userData_.Set(prefs);
}

std::u16string CCentralHub::UserValue(std::u16string_view name) {
  std::lock_guard<std::mutex> guard(dataLock_);
  const std::u16string key(name);
  // A missing field gives an empty string; otherwise the value at index 0 is returned.
  return userData_.HasField(key.c_str()) ? std::u16string(userData_.GetValue(key.c_str(), 0, nullptr)) : u"";
}

void CCentralHub::SetUserField(std::u16string_view name, std::u16string_view value) {
  std::lock_guard<std::mutex> guard(dataLock_);
  userData_.Set(name, value, 0);
}

// ---- Messages, in their order of matching

LRESULT CCentralHub::OnProcessWorkItem() {
  RefPtr<CKeloWorkQueue> queue = GetWorkQueue();
  // Processing runs on the copied reference, without holding dataLock_. Every pass also checks
  // whether an update check is due.
  if (queue) queue->ProcessWorkItems();
  CheckForUpdateCheck();
  return 0;
}

LRESULT CCentralHub::OnCopyData(LPARAM lParam, bool& handled) {
  std::u16string commandLine;
  if (FAILED(clientServer_.RetrieveCommandLine(reinterpret_cast<const COPYDATASTRUCT*>(lParam), &commandLine))) {
    // An unreadable copy-data message is left unhandled, so default processing gets it.
    handled = false;
    return 0;
  }
  // Processed later from the queue, so the sender is released as soon as the text is copied.
  auto* owned = new std::u16string(std::move(commandLine));
  // On success OnCommandLine owns and frees the string; if the post fails it is freed here.
  if (!platform::PostMessage(Handle(), KeloMessages::CommandLine, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
  return 0;
}

LRESULT CCentralHub::OnCommandLine(LPARAM lParam) {
  // Takes back the string allocated in OnCopyData; it is freed when this returns.
  std::unique_ptr<std::u16string> commandLine(reinterpret_cast<std::u16string*>(lParam));
  int action = kStartHub;
  // In a running hub only kShowMainWindow acts; an empty line gives it, while other actions are
  // ignored.
  if (SUCCEEDED(ProcessCmdLine(commandLine->c_str(), &action)) && action == kShowMainWindow) {
    ShowMainWindow();
    if (mainDialog_) mainDialog_->SetForegroundWindow();
  }
  return 0;
}

// The session ends: sign out without holding the session up for long, then shut down.
LRESULT CCentralHub::OnQueryEndSession() {
  // Logout waits at most kSessionEndWaitMs for sends still under way. Returning 1 lets the session
  // end.
  Logout(true, kSessionEndWaitMs);
  Shutdown();
  return 1;
}

bool CCentralHub::AnswerRemoteMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) const {
  // Only QueryServer is answered from outside; the handler's handled flag is discarded and true is
  // returned.
  if (message != KeloMessages::QueryServer) return false;
  bool handled = true;
  *result = clientServer_.OnQueryServer(message, wParam, lParam, handled);
  return true;
}

// kLogTimer is a one-shot: WindowProc kills it on its first tick.
HRESULT CCentralHub::ScheduleLogWrite(DWORD delayMs) { return SetTimer(kLogTimer, delayMs) ? S_OK : E_FAIL; }

LRESULT CCentralHub::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (message == KeloMessages::ProcessWorkItem) return OnProcessWorkItem();
  if (message == KeloMessages::WorkItemChange) {
    if (mainDialog_) mainDialog_->WorkItemChanged(static_cast<int32_t>(lParam));
    return 0;
  }
  if (message == KeloMessages::ContactChange) {
    if (mainDialog_) mainDialog_->ContactChanged(static_cast<int32_t>(lParam));
    return 0;
  }
  if (message == KeloMessages::CommandLine) return OnCommandLine(lParam);
  if (message == WM_COPYDATA) return OnCopyData(lParam, handled);
  if (message == KeloMessages::DoRegWiz) {
    OnDoRegWiz();
    return 0;
  }
  if (message == WM_HOTKEY) return OnPasteToPhone();
  // Nothing left to do here: OnQueryEndSession has already signed out and shut down.
  if (message == WM_ENDSESSION) return 1;
  if (message == WM_QUERYENDSESSION) return OnQueryEndSession();
  if (message == KeloMessages::WindowCallback) return OnKeloCallback(wParam, lParam);
  if (message == KeloMessages::Login) return OnLogin();
  if (message == KeloMessages::DoQuit) {
    platform::MessageLoop::PostQuit(0);
    return 0;
  }
  // Comparing against a non-zero retryTimer_ keeps a cleared timer id from matching. The timer is
  // killed before OnLogin, so each retry fires once.
  if (message == WM_TIMER && wParam == retryTimer_ && retryTimer_ != 0) {
    if (autoRetrySignIn_) {
      KillTimer(retryTimer_);
      retryTimer_ = 0;
      OnLogin();
    }
    return 0;
  }
  if (message == WM_TIMER && wParam == kLogTimer) {
    KillTimer(kLogTimer);
    if (RefPtr<CKeloWorkQueue> queue = GetWorkQueue()) queue->WriteLogIfDue();
    return 0;
  }
  if (message == kReportDroppedRequestsMessage) return OnReportDroppedRequests();
  if (message == kSignOutMessage) {
    Logout(false);
    return 0;
  }
  // Also answered through AnswerRemoteMessage.
  if (message == KeloMessages::QueryServer) return clientServer_.OnQueryServer(message, wParam, lParam, handled);
  // Every other message is left to default processing.
  handled = false;
  return 0;
}
