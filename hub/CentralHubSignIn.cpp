// The sign-in sequence: one "LoginUser" request that also fetches credits, information,
// status and preferences; then the user's history, address book and plugins load. Failed
// automatic sign-ins that could not reach the service are retried on a doubling schedule.
#include "hub/CentralHub.h"

#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "platform/messages/MessageLoop.h"
#include "plugins/PluginManager.h"
#include "protocol/KeloResponse.h"
#include "protocol/KeloWindowCallback.h"
#include "queue/KeloWorkQueue.h"

#include <atomic>

namespace {
// A scale in thousandths applied to every retry wait; 1000 keeps the waits at their nominal
// length. It is atomic, so a test can set it while the hub thread reads it.
std::atomic<DWORD> g_retryScale{1000};
}  // namespace

// Zero would make every retry immediate, so it falls back to 1000. With 250, a 4000 ms delay waits
// 1000 ms.
void CCentralHub::SetRetryScaleForTesting(DWORD perMille) { g_retryScale = perMille ? perMille : 1000; }

// The multiplication is done in 64 bits, so a long delay times the scale cannot overflow; delay
// 8000 at scale 500 gives 4000 ms.
DWORD CCentralHub::RetryWaitMs(DWORD delay) { return static_cast<DWORD>(uint64_t(delay) * g_retryScale / 1000); }

HRESULT CCentralHub::EnablePasteToPhone() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Without a main dialog, hr stays S_OK and nothing is traced.
  if (mainDialog_) hr = mainDialog_->RegisterPasteHotKey(true);
  if (FAILED(hr)) TraceMessage(3, "the paste-to-phone key could not be registered");
  return hr;
}

HRESULT CCentralHub::DisablePasteToPhone() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (mainDialog_) hr = mainDialog_->RegisterPasteHotKey(false);
  return hr;
}

HRESULT CCentralHub::Login(std::u16string_view user, std::u16string_view password, bool savePassword) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Already signed in: nothing changes, not even the saved account.
  if (signedIn_) return hr;
  if (signInPending_) {
    // A second sign-in while one is pending acts as a cancel. The new id makes OnKeloCallback drop
    // the old answer, and code -1 resets the state without a status text.
    ++signInRequestId_;  // the outstanding answer is ignored when it comes
    return hr = LoginFailed(-1);
  }
  // Each explicit sign-in starts the doubling retry schedule again from its first delay.
  retryDelay_ = kFirstRetryDelayMs;
  CUserSettings settings;
  settings.SetSavePassword(savePassword);
  settings.SetAccount(user, password);
  showFirstRunDialog_ = false;
  {
    std::lock_guard<std::mutex> guard(dataLock_);
    userData_.Clear();
    userData_.Set(KeloField::kUsername, user, 0);
    userData_.Set(KeloField::kPassword, password, 0);
  }
  // This is posted rather than run here, so the request starts from the hub's message loop after
  // Login returns; OnLogin handles it.
  platform::PostMessage(Handle(), KeloMessages::Login, 0, 0);
  return hr;
}

LRESULT CCentralHub::OnLogin() {
  if (mainDialog_) {
    mainDialog_->EnableLoginWindow_Cancel();
    // State 6 is one of the busy icons while the request runs.
    mainDialog_->UpdateSysTrayIcon(6);
  }
  // Any failure to build or issue the request is reported as -5007, which LoginFailed shows with
  // the same status text as -5005 and -2003.
  if (FAILED(LoginRequest())) LoginFailed(-5007);
  return 0;
}

HRESULT CCentralHub::LoginRequest() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  auto callback = RefPtr<CKeloWindowCallback>::Adopt(CKeloWindowCallback::Create());
  if (!callback) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  callback->SetHWND(Handle());
  CKeloAPI* api = apiManager_.GetAPI();
  CKeloRequest* raw = nullptr;
  if (!api) return hr = E_UNEXPECTED;
  if (FAILED(hr = api->CreateRequest(&raw))) return hr;
  auto request = RefPtr<CKeloRequest>::Adopt(raw);
  request->SetCommand(u"LoginUser");
  request->SetArgument(KeloField::kUsername, UserValue(KeloField::kUsername));
  request->SetArgument(KeloField::kPassword, UserValue(KeloField::kPassword));
  // One request asks for all four groups, so LoginResponse can fill the user fields without
  // further round trips.
  request->SetArgument(u"login-requested-info", u"credits,info,status,prefs");
  request->SetArgument(KeloField::kItemType, KeloItemType::kContact);
  // The new id and the pending flag are set before the request goes out. OnKeloCallback accepts
  // only an answer that carries the current id while signInPending_ is 1.
  ++signInRequestId_;
  signInPending_ = 1;
  request->SetCallback(callback.get(), signInRequestId_);
  if (mainDialog_) mainDialog_->UpdateHotTip(StringTable::Get(227));
  return hr = api->DoRequest(request.get());
}

LRESULT CCentralHub::OnKeloCallback(WPARAM requestId, LPARAM lParam) {
  // The response is adopted before the check, so its reference is released even when the answer is
  // dropped.
  auto response = RefPtr<CKeloResponse>::Adopt(reinterpret_cast<CKeloResponse*>(lParam));
  // A late answer to a cancelled or superseded attempt is dropped.
  if (response && static_cast<int32_t>(requestId) == signInRequestId_ && signInPending_ == 1) {
    LoginResponse(response.get());
  }
  return 0;
}

HRESULT CCentralHub::LoginResponse(CKeloResponse* response) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // This stays kResultMissing when GetResult cannot read a code.
  int32_t code = kResultMissing;
  hr = response->GetResult(&code);
  if (SUCCEEDED(hr) && code != kResultSuccess) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    if (mainDialog_) mainDialog_->DisableLoginWindow();
    std::u16string userKey;
    response->GetResponseValue(KeloField::kUserKey, &userKey);
    if (!userKey.empty()) SetUserField(KeloField::kUserKey, userKey);
    // The groups are read in this order and the chain stops at the first failure. Loading user
    // data goes on to the plugins and LoginSucceeded, so success here ends signed in.
    if (SUCCEEDED(hr = LoginGetUserStatusResponse(response)) &&
        SUCCEEDED(hr = LoginGetCreditsResponse(response)) &&
        SUCCEEDED(hr = LoginGetUserPrefsResponse(response)) &&
        SUCCEEDED(hr = LoginGetUserInfoResponse(response)) && SUCCEEDED(hr = LoginLoadUserData())) {
      return hr;
    }
  }
  // A sign-in the service accepted but whose answer lacks what we need fails as unavailable.
  LoginFailed(code == kResultSuccess ? kResultMissing : code);
  return hr;
}

// Copies the fields present, in order; the group's last field must be there.
HRESULT CCentralHub::CopyResponseFields(CKeloResponse* response, std::initializer_list<const char16_t*> names) {
  // lastPresent is overwritten for each name, so only the last name decides the result. For {a,
  // b}, with a missing and b present, b is copied and S_OK is returned; with b missing, the result
  // is E_FAIL even though a was copied. An empty list gives E_FAIL.
  bool lastPresent = false;
  for (const char16_t* name : names) {
    std::u16string value;
    response->GetResponseValue(name, &value);
    // An empty value counts as absent and is not copied.
    lastPresent = !value.empty();
    if (lastPresent) SetUserField(name, value);
  }
  return lastPresent ? S_OK : E_FAIL;
}

HRESULT CCentralHub::LoginGetUserStatusResponse(CKeloResponse* response) {
  return CopyResponseFields(response, {u"userstatus-welcomed", KeloField::kUserStatusVerified});
}

HRESULT CCentralHub::LoginGetCreditsResponse(CKeloResponse* response) {
  return CopyResponseFields(response, {KeloField::kCreditsFree, KeloField::kCreditsPaid,
                                       KeloField::kCreditsPaidRelevant, u"credits-free-relevant"});
}

HRESULT CCentralHub::LoginGetUserPrefsResponse(CKeloResponse* response) {
  const HRESULT hr = CopyResponseFields(response, {u"send-no-reminders"});
  // Reminders are enabled only when the service sends exactly "0" for send-no-reminders; any other
  // value disables them.
  if (SUCCEEDED(hr)) CUserSettings().SetRemindersEnabled(UserValue(u"send-no-reminders") == u"0");
  return hr;
}

HRESULT CCentralHub::LoginGetUserInfoResponse(CKeloResponse* response) {
  // Only kTextLengthSplitHeader, the last name, decides success. The max and header lengths copied
  // here give NeedsAttention its message limit.
  return CopyResponseFields(
      response, {KeloField::kUserFirstName, u"userinfo-lastname", u"userinfo-email", u"userinfo-country",
                 u"userinfo-serviceprovider", KeloField::kUserPhoneNumber, u"userinfo-phonemake",
                 u"userinfo-phonemodel", u"userinfo-language", KeloField::kTextCostFree,
                 KeloField::kTextCostPaid, KeloField::kContactCostFree, KeloField::kContactCostPaid,
                 KeloField::kTextLengthMax, KeloField::kTextLengthFirstHeader,
                 KeloField::kTextLengthLastHeader, KeloField::kTextLengthSplitHeader});
}

HRESULT CCentralHub::LoginLoadUserData() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (mainDialog_) mainDialog_->UpdateHotTip(u"Loading history...");
  // A fresh queue is made for each sign-in; Logout drops it again.
  auto queue = RefPtr<CKeloWorkQueue>::Adopt(CKeloWorkQueue::Create());
  if (!queue) {
    TraceAllocationFailed();  // signed in without a queue: sends then report E_FAIL
  } else {
    // A user key that cannot name a file fails the sign-in rather than write elsewhere.
    if (FAILED(hr = queue->Startup(this))) return hr;
    // It is published under dataLock_, the same lock that guards userData_ and that Logout holds
    // when it clears workQueue_.
    std::lock_guard<std::mutex> guard(dataLock_);
    workQueue_ = queue;
  }
  if (mainDialog_) mainDialog_->UpdateHotTip(u"Loading address book...");
  // The address-book sync is added before the plugin manager's Startup runs in LoginLoadPlugins.
  if (pluginManager_) pluginManager_->AddPlugin(&addressBookSync_);
  return hr = LoginLoadPlugins();
}

HRESULT CCentralHub::LoginLoadPlugins() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (mainDialog_) mainDialog_->UpdateHotTip(u"Loading plugins...");
  // Startup's result is ignored, so plugins never fail the sign-in.
  if (pluginManager_) pluginManager_->Startup(this);
  return hr = LoginSucceeded();
}

HRESULT CCentralHub::LoginSucceeded() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (mainDialog_) mainDialog_->DisableLoginWindow();
  CUserSettings settings;
  // These settings are read again at each sign-in, so changes made while signed out take effect
  // here.
  if (settings.GetSkimmerEnabled()) {
    EnableSkimmer();
  } else {
    DisableSkimmer();
  }
  if (settings.GetPasteToPhone()) {
    EnablePasteToPhone();
  } else {
    DisablePasteToPhone();
  }
  // The flags are set before EditData and ServePendingRequests, so those run signed in; clearing
  // autoRetrySignIn_ ends any retry schedule.
  signedIn_ = true;
  autoRetrySignIn_ = false;
  signInPending_ = 0;
  if (mainDialog_) {
    mainDialog_->UpdateSysTrayIcon(1);
    // Passing editData_ itself skips EditData's copy step, so the compose views open empty except
    // for the "myself" destination when the user is verified.
    editData_.Clear();
    EditData(&editData_);
    mainDialog_->UpdateHotTip(u"Logged in as " + UserValue(KeloField::kUsername) +
                              u". Welcome to Kelo Swoop!");
    mainDialog_->ShowSignedIn();
    if (showFirstRunDialog_) mainDialog_->ShowFirstRunDialog();
  }
  if (pluginManager_) pluginManager_->PostThunk();
  ServePendingRequests();  // links clicked while the sign-in ran, in their order
  return hr;
}

HRESULT CCentralHub::LoginFailed(int32_t code) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Only automatic sign-ins that could not reach the service are retried, and only while the delay
  // is below kLastRetryDelayMs. The delay doubles before each timer starts, so the first wait is
  // twice kFirstRetryDelayMs. signInPending_ stays 1 meanwhile.
  if (autoRetrySignIn_ && retryDelay_ < kLastRetryDelayMs && code == kResultTransportFailed) {
    retryDelay_ *= 2;
    retryTimer_ = SetTimer(kRetryTimer, RetryWaitMs(retryDelay_));
    TraceMessage(2, "Login failed, attempting again in %d ms", static_cast<int>(retryDelay_));
    return hr;
  }
  // A final failure undoes everything a sign-in may have started: queued requests, skimmer, paste
  // key and address-book sync.
  DropPendingRequests();
  DisableSkimmer();
  DisablePasteToPhone();
  // Only refused credentials forget the password: a service that could not be reached
  // must not make the user type it again at every later start.
  if (code != kResultTransportFailed) CUserSettings().SetSavePassword(false);
  signedIn_ = false;
  autoRetrySignIn_ = false;
  signInPending_ = 0;
  addressBookSync_.Shutdown();
  if (!mainDialog_) return hr;
  std::u16string message;
  // These three codes share one status text and other codes get another; -1, a cancelled attempt,
  // clears the text.
  if (code == -5007 || code == -5005 || code == -2003) {
    message = StringTable::Get(150);
  } else if (code != -1) {
    message = StringTable::Get(232);
  }
  mainDialog_->SetLoginStatusText(message);
  mainDialog_->UpdateHotTip(u"");
  mainDialog_->UpdateSysTrayIcon(1);
  mainDialog_->EnableLoginWindow();
  // The window is shown so the user can see the sign-in page again.
  if (!mainDialog_->IsWindowVisible()) ShowMainWindow();
  return hr;
}

bool CCentralHub::WaitForQueue(DWORD limitMs) {
  // The queue's steps and the answers arrive as messages to this very thread.
  return platform::MessageLoop::RunUntil(
      [this] {
        RefPtr<CKeloWorkQueue> queue = GetWorkQueue();
        // The wait also ends when no queue exists. RunUntil's false result is taken by Logout to
        // mean the limit passed first.
        return !queue || !queue->HasUnfinishedItems();
      },
      limitMs);
}

// With no limit and a main dialog, the user gets the please-wait dialog.
HRESULT CCentralHub::Logout(bool keepPassword) { return Logout(keepPassword, kNoWaitLimit); }

HRESULT CCentralHub::Logout(bool keepPassword, DWORD waitLimitMs) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // signingOut_ guards against a nested Logout, because both waits below keep running messages
  // while they wait.
  if (!signedIn_ || signingOut_) return hr;
  signingOut_ = true;
  // Pending requests are dropped first, so none can start a send during sign-out.
  DropPendingRequests();
  if (pluginManager_) pluginManager_->BeginShutdown();
  if (mainDialog_) mainDialog_->UpdateHotTip(StringTable::Get(238));
  RefPtr<CKeloWorkQueue> queue = GetWorkQueue();
  if (queue) {
    bool cancel = false;
    if (queue->HasUnfinishedItems()) {
      // Items still being sent: the user waits or cancels; the session's end waits a bounded time.
      if (mainDialog_ && waitLimitMs == kNoWaitLimit) {
        // 0 means the user cancelled, so unfinished items are cancelled below.
        cancel = mainDialog_->ShowPleaseWait(StringTable::Get(238)) == 0;
      } else {
        // With no dialog or with a given limit, the wait runs without UI; kSessionEndWaitMs
        // applies when no limit was given. Items still unfinished at the limit are cancelled.
        cancel = !WaitForQueue(waitLimitMs == kNoWaitLimit ? kSessionEndWaitMs : waitLimitMs);
      }
    }
    if (cancel) queue->CancelAllWorkItems();
    hr = queue->Shutdown();
    // The second Shutdown runs after cancelling everything; if it still fails, the sign-out is
    // abandoned.
    if (hr == S_FALSE) {  // a send that started meanwhile
      queue->CancelAllWorkItems();
      hr = queue->Shutdown();
    }
    if (FAILED(hr)) {
      // The queue could not stop (its history not saved, or a step under way): still signed in.
      if (mainDialog_) mainDialog_->UpdateHotTip(u"");
      signingOut_ = false;
      return hr;
    }
  }
  {
    std::lock_guard<std::mutex> guard(dataLock_);
    // The queue is unpublished under the lock before the plugins shut down, and the local
    // reference is released next.
    workQueue_.reset();
  }
  queue.reset();
  if (pluginManager_) pluginManager_->Shutdown();
  signedIn_ = false;
  // The saved password is forgotten unless the caller asked to keep it.
  if (!keepPassword) CUserSettings().SetSavePassword(false);
  {
    std::lock_guard<std::mutex> guard(dataLock_);
    userData_.Clear();
  }
  if (mainDialog_) {
    mainDialog_->UpdateHotTip(u"");
    mainDialog_->ShowSignedOut();
  }
  signingOut_ = false;
  return hr;
}
