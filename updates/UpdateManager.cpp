/*
 * Runs update checks on a worker window's thread. Public calls post private messages, and
 * WindowProc dispatches them. A check starts the sequence, and Advance steps it until it sends a
 * request; each request goes out with a fresh requestId_ as its callback cookie. The response
 * comes back as a callback message, and only the one matching the latest cookie is passed on.
 * Answers arrive as kAnswerMessage or CancelWorkItem, and Shutdown clears host_ at once but leaves
 * teardown to kShutdownMessage on the worker thread.
 */
#include "updates/UpdateManager.h"

#include "core/KeloMessages.h"
#include "core/UpdatedFiles.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "updates/UpdateRecords.h"

#include <ctime>

namespace {

// Private to this window; values from WM_APP up are free for an application's own messages.
constexpr UINT kCheckMessage = WM_APP + 1;
constexpr UINT kAnswerMessage = WM_APP + 2;
constexpr UINT kShutdownMessage = WM_APP + 3;
constexpr int kAskTextId = 173;  // "Contacting update server..."

uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace

CUpdateManager::CUpdateManager() = default;

// Detaches the callback so a late response cannot post to a window that is going away.
CUpdateManager::~CUpdateManager() {
  if (callback_) callback_->SetHWND(0);
}

HRESULT CUpdateManager::Startup(IUpdateManagerHost* host) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Adopt takes over the reference Create returns instead of adding one.
  api_ = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create());
  callback_ = RefPtr<CKeloWindowCallback>::Adopt(CKeloWindowCallback::Create());
  if (!api_ || !callback_) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  callback_->SetHWND(Handle());
  IUpdateUI* forwarder = this;
  sequence_ = std::make_unique<CUpdateSequence>(
      forwarder, CUpdateInstaller(platform::KnownFolders::ProgramFolder(), CUpdatedFiles::UserFolder()),
      kAskTextId);
  const platform::HWND window = Handle();
  // The lambda captures the window handle, not this, and posts the answer to the worker thread
  // with the same mapping as AnswerQuestion.
  sequence_->SetAnswerFunction([window](UpdateAnswer answer) {
    const UINT message = answer == UpdateAnswer::kProceed ? kAnswerMessage : KeloMessages::CancelWorkItem;
    platform::PostMessage(window, message, static_cast<WPARAM>(answer), 0);
  });
  // host_ is set last, so CheckForUpdates returns S_FALSE until everything above exists.
  host_ = host;
  return hr;
}

HRESULT CUpdateManager::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Cleared first, so new checks are refused and IUpdateUI calls stop reaching the host before the
  // worker tears down.
  host_ = nullptr;
  // Late answers are dropped; the rest is torn down on the worker's own thread.
  if (callback_) callback_->SetHWND(0);
  platform::PostMessage(Handle(), kShutdownMessage, 0, 0);
  return hr;
}

bool CUpdateManager::IsCheckDue() const {
  CUserSettings settings;
  // For example, a last check at 1000 with an interval of 86400 is due from 87400 on.
  return settings.GetLastUpdateCheck() + settings.GetUpdateCheckInterval() <= Now();
}

HRESULT CUpdateManager::DoUpdateCheck(int silent) {
  // Any value other than kInteractive runs silently.
  return CheckForUpdates(silent == kInteractive ? CUpdateSequence::Mode::kInteractive
                                                : CUpdateSequence::Mode::kSilent);
}

HRESULT CUpdateManager::CheckForUpdates(CUpdateSequence::Mode mode) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!host_.load()) return hr = S_FALSE;
  // Recorded before posting, so IsCheckDue returns false even before the worker runs this check.
  CUserSettings().SetLastUpdateCheck(Now());
  if (!platform::PostMessage(Handle(), kCheckMessage, static_cast<WPARAM>(mode), 0)) hr = E_FAIL;
  return hr;
}

HRESULT CUpdateManager::AnswerQuestion(UpdateAnswer answer) {
  const UINT message = answer == UpdateAnswer::kProceed ? kAnswerMessage : KeloMessages::CancelWorkItem;
  return platform::PostMessage(Handle(), message, static_cast<WPARAM>(answer), 0) ? S_OK : E_FAIL;
}

HRESULT CUpdateManager::GetVersions(std::u16string* binVersion, std::u16string* sigVersion) const {
  if (!binVersion || !sigVersion) return E_POINTER;
  *binVersion = CUpdateRecords::ProgramVersion();
  *sigVersion = CUpdateRecords::SignaturesVersion();
  return S_OK;
}

void CUpdateManager::SetRequestObserverForTesting(std::function<void(CKeloRequest*)> observer) {
  std::lock_guard<std::mutex> guard(observerLock_);
  observer_ = std::move(observer);
}

LRESULT CUpdateManager::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (message == kCheckMessage) return OnCheckForUpdates(wParam);
  if (message == KeloMessages::WindowCallback) return OnKeloCallback(wParam, lParam);
  if (message == kAnswerMessage) return OnAnswer(wParam);
  if (message == KeloMessages::CancelWorkItem) return OnCancelUpdate(wParam);
  if (message == kShutdownMessage) return OnShutdown();
  handled = false;
  return 0;
}

LRESULT CUpdateManager::OnCheckForUpdates(WPARAM mode) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!sequence_ || !host_.load()) return 0;
  // One check at a time: a second request while one runs joins it.
  if (sequence_->IsRunning()) {
    if (static_cast<CUpdateSequence::Mode>(mode) == CUpdateSequence::Mode::kInteractive)
      sequence_->BecomeInteractive();
    return 0;
  }
  sequence_->Start(static_cast<CUpdateSequence::Mode>(mode));
  hr = Advance(nullptr);
  return 0;
}

LRESULT CUpdateManager::OnKeloCallback(WPARAM cookie, LPARAM lParam) {
  // Adopt takes the reference carried in lParam, so the response is released even when it is
  // ignored.
  auto response = RefPtr<CKeloResponse>::Adopt(reinterpret_cast<CKeloResponse*>(lParam));
  // Only the answer to the request now out moves the check on.
  if (sequence_ && static_cast<int32_t>(cookie) == requestId_ &&
      sequence_->GetOutcome() == CUpdateSequence::Outcome::kRunning) {
    Advance(response.get());
  }
  return 0;
}

LRESULT CUpdateManager::OnAnswer(WPARAM answer) {
  // Advance runs only when Answer returns S_OK, that is, when the answer was taken.
  if (sequence_ && sequence_->Answer(static_cast<UpdateAnswer>(answer)) == S_OK) Advance(nullptr);
  return 0;
}

LRESULT CUpdateManager::OnCancelUpdate(WPARAM answer) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!sequence_) return 0;
  // Every answer except kNo is passed on as kLater.
  const auto value = static_cast<UpdateAnswer>(answer);
  // An answer that finds no open question (a stale dialog) leaves a running check alone.
  if (sequence_->Answer(value == UpdateAnswer::kNo ? UpdateAnswer::kNo : UpdateAnswer::kLater) == S_OK)
    Ended();
  return 0;
}

LRESULT CUpdateManager::OnShutdown() {
  if (sequence_) sequence_->Cancel();
  // Bumping the id makes any response still in flight fail the cookie test in OnKeloCallback. The
  // callback is kept, and the destructor detaches it.
  ++requestId_;
  sequence_.reset();
  api_.reset();
  return 0;
}

HRESULT CUpdateManager::Advance(CKeloResponse* response) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  RefPtr<CKeloRequest> request;
  hr = sequence_->Next(response, &request);
  // A step that ends in the middle of a pack (an answer, a message) goes on at once.
  while (!request && sequence_->GetOutcome() == CUpdateSequence::Outcome::kRunning && SUCCEEDED(hr)) {
    // Steps that yield neither a request nor an end are run again at once with no response; a
    // failing step stops the loop.
    hr = sequence_->Next(nullptr, &request);
  }
  if (request) {
    if (FAILED(hr = Send(request.get()))) {
      // No response will come for a request that was not sent, so the check is cancelled and
      // reported as ended.
      sequence_->Cancel();
      Ended();
    }
    return hr;
  }
  // Ended is reported only when the sequence no longer runs.
  if (!sequence_->IsRunning()) Ended();
  return hr;
}

HRESULT CUpdateManager::Send(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!api_ || !callback_) return hr = E_UNEXPECTED;
  IUpdateManagerHost* host = host_.load();
  request->SetArgument(u"username", host ? host->GetUpdateUserName() : u"");
  // The pre-incremented id is the cookie that OnKeloCallback compares against, so only the latest
  // request counts.
  request->SetCallback(callback_.get(), ++requestId_);
  {
    std::lock_guard<std::mutex> guard(observerLock_);
    if (observer_) observer_(request);
  }
  return hr = api_->DoRequest(request);
}

void CUpdateManager::Ended() {
  IUpdateManagerHost* host = host_.load();
  if (host && sequence_)
    host->UpdateCheckEnded(sequence_->GetOutcome() == CUpdateSequence::Outcome::kFinished);
}

void CUpdateManager::ShowUpdateStatus(const std::u16string& text) {
  if (IUpdateManagerHost* host = host_.load()) host->ShowUpdateStatus(text);
}

void CUpdateManager::ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                                       const std::u16string& text) {
  if (IUpdateManagerHost* host = host_.load()) host->ShowUpdateMessage(kind, title, text);
}

void CUpdateManager::AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) {
  if (IUpdateManagerHost* host = host_.load()) {
    host->AskUpdateQuestion(question, std::move(answer));
  } else {
    // Without a host the question is answered kLater at once, so the sequence is not left waiting.
    answer(UpdateAnswer::kLater);
  }
}
