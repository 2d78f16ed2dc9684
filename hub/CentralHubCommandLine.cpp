/*
 * Interprets the command lines the hub is started with or handed by later starts. ProcessCmdLine
 * matches a four-character switch and reports through a StartAction what the caller does next.
 * "-req" URLs are decoded into data sends, text sends, show and exit requests. Requests that
 * arrive while no work queue exists are kept in pendingRequests_, up to kMaxPendingRequests, and
 * replayed by ServePendingRequests; otherwise they are dropped and counted. One posted message
 * then tells the user how many were dropped.
 */
#include "hub/CentralHub.h"

#include "core/KeloCentralAPI.h"
#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "hub/SchemeRegistration.h"
#include "platform/folders/KnownFolders.h"
#include "queue/KeloWorkQueue.h"

#include <utility>

HRESULT CCentralHub::ProcessCmdLine(const char16_t* line, int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!action) return hr = E_POINTER;
  *action = kStartHub;
  const std::u16string_view text = Strings::View(line);
  TraceMessage(2, "cmd line: %S", text);
  // An empty or null line means the main window should be shown.
  if (text.empty()) {
    *action = kShowMainWindow;
    return hr;
  }
  // Lines shorter than a switch are rejected. An unknown four-character switch such as "-xyz"
  // returns S_OK with kStartHub.
  if (text.size() < 4) return hr = E_INVALIDARG;
  const std::u16string_view sw = text.substr(0, 4);
  if (sw == u"-req") {
    // The URL starts at the sixth character, after the switch and one separator.
    hr = text.size() >= 6 ? ProcessCmdLine_req(line + 5, action) : E_INVALIDARG;
  } else if (sw == u"-reg") {
    hr = ProcessCmdLine_reg(action);
  } else if (sw == u"-urg") {
    hr = ProcessCmdLine_urg(action);
  } else if (sw == u"-ext") {
    hr = ProcessCmdLine_ext(action);
  } else if (sw == u"-hid") {
    hr = ProcessCmdLine_hid(action);
  } else if (sw == u"-sho") {
    hr = ProcessCmdLine_sho(action);
  }
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_req(const char16_t* url, int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  *action = kStartHub;
  CKeloCentralAPI requests;
  int type = CKeloCentralAPI::kRequestUnknown;
  if (FAILED(hr = requests.DecodeRequestType(url, &type))) return hr;
  if (type == CKeloCentralAPI::kRequestUnknown) return hr = E_INVALIDARG;
  if (type == CKeloCentralAPI::kRequestFile) {
    // Read (and so removed) now: the file may not outlive a wait for the sign-in.
    std::u16string inner;
    if (FAILED(hr = requests.DecodeFileRequest(url, &inner))) return hr;
    // The inner request is decoded again and keeps its own type.
    return hr = ProcessCmdLine_req(inner.c_str(), action);
  }
  // Showing needs only a started hub, not a sign-in.
  if (type == CKeloCentralAPI::kRequestShow && started_) return hr = ShowMainWindow();
  if (!GetWorkQueue()) {
    // Not signed in yet: the first pass before start-up asks for a second one; a started
    // hub keeps the request until the sign-in has succeeded.
    *action = kProcessAgain;
    if (started_) hr = KeepPendingRequest(url);
    return hr;
  }
  return hr = ServeRequest(url, type);
}

HRESULT CCentralHub::ServeRequest(const char16_t* url, int type) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  CKeloCentralAPI requests;
  switch (type) {
    case CKeloCentralAPI::kRequestSend: {
      std::unique_ptr<CKeloFields> bag;
      if (FAILED(hr = requests.DecodeSendRequest(url, &bag))) return hr;
      // A send without a destination goes to the user's own number.
      if (!bag->HasField(KeloField::kDestNumber))
        bag->Set(KeloField::kDestNumber, StringTable::Get(StringTable::kMyself), 0);
      bag->Set(KeloField::kSendOnly, u"1", 0);
      bag->Set(KeloField::kFunction, KeloFunction::kSendData, 0);
      return hr = SendData(bag.get(), kSendFromOutside);
    }
    case CKeloCentralAPI::kRequestText: {
      std::u16string text;
      if (FAILED(hr = requests.DecodeSendTextRequest(url, &text))) return hr;
      CKeloData bag;
      bag.Set(KeloField::kItemType, KeloItemType::kText, 0);
      bag.Set(KeloField::kMessage, text, 0);
      bag.Set(KeloField::kSendOnly, u"1", 0);
      bag.Set(KeloField::kFunction, KeloFunction::kSendData, 0);
      bag.Set(KeloField::kDestNumber, StringTable::Get(StringTable::kMyself), 0);
      return hr = SendData(&bag, kSendFromOutside);
    }
    case CKeloCentralAPI::kRequestShow:
      return hr = ShowMainWindow();
    case CKeloCentralAPI::kRequestExit:
      // Only shuts down the hub; unlike -ext, no quit is posted.
      return hr = Shutdown();
    default:
      return hr = E_INVALIDARG;
  }
}

HRESULT CCentralHub::KeepPendingRequest(const char16_t* url) {
  // At the limit the URL is only counted, and S_FALSE tells the caller it was not kept.
  if (pendingRequests_.size() >= kMaxPendingRequests) {
    TraceMessage(2, "request dropped, too many wait for the sign-in: %S", url);
    CountDroppedRequests(1);
    return S_FALSE;
  }
  pendingRequests_.emplace_back(Strings::View(url));
  return S_OK;
}

void CCentralHub::ServePendingRequests() {
  std::vector<std::u16string> requests;
  // The list is swapped out before replaying, so a request kept again during the replay lands in a
  // fresh list instead of the one being iterated.
  requests.swap(pendingRequests_);
  for (const std::u16string& url : requests) {
    int action = kStartHub;
    ProcessCmdLine_req(url.c_str(), &action);
  }
}

void CCentralHub::DropPendingRequests() {
  if (pendingRequests_.empty()) return;
  TraceMessage(2, "%d requests that waited for the sign-in dropped",
               static_cast<int>(pendingRequests_.size()));
  CountDroppedRequests(pendingRequests_.size());
  pendingRequests_.clear();
}

void CCentralHub::CountDroppedRequests(size_t count) {
  // One notice for a whole burst: the report runs once the burst's messages are served.
  if (droppedRequests_ == 0) platform::PostMessage(Handle(), kReportDroppedRequestsMessage, 0, 0);
  droppedRequests_ += count;
}

LRESULT CCentralHub::OnReportDroppedRequests() {
  // Resetting the count makes the next drop post a new report.
  const size_t dropped = std::exchange(droppedRequests_, 0);
  if (dropped == 0) return 0;
  TraceMessage(1, "the user is told that %d requests were dropped", static_cast<int>(dropped));
  // Without a main dialog the count is traced and reset, and nothing is shown.
  if (!mainDialog_) return 0;
  WorkItemNotice notice;
  notice.title = u"Kelo Swoop";
  notice.headline = u"Requests not carried out";
  // Example: a count of 1 gives "1 request was dropped without being carried out: …".
  notice.message = Strings::FromInt(static_cast<int>(dropped)) +
                   (dropped == 1 ? std::u16string(u" request was") : std::u16string(u" requests were")) +
                   u" dropped without being carried out: too many waited for the sign-in, or the sign-in did "
                   u"not succeed. Open the links again once you are signed in.";
  mainDialog_->ShowNotice(0, notice);
  return 0;
}

HRESULT CCentralHub::ProcessCmdLine_reg(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  *action = kLeave;  // the installer's call never starts the hub
  CUserSettings settings;
  // Registers with the program folder's KeloCentral path and the current run-at-startup and
  // machine-install settings.
  return hr = CSchemeRegistration::Register(platform::KnownFolders::ProgramFolder() + "/KeloCentral",
                                            settings.GetRunAtStartup(), settings.IsMachineInstall());
}

HRESULT CCentralHub::ProcessCmdLine_urg(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  *action = kLeave;
  return hr = CSchemeRegistration::Unregister(CUserSettings().IsMachineInstall());
}

HRESULT CCentralHub::ProcessCmdLine_ext(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  *action = kLeave;
  hr = Shutdown();
  // A running instance that shut down must also end: left running without its window it
  // would keep the single-instance mutex and swallow every later start.
  DoQuit();
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_hid(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  *action = CUserSettings().GetRunInBackground() ? kStartHidden : kShowMainWindow;
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_sho(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  *action = kShowMainWindow;
  // Also shows the window at once when the hub is already running.
  ShowMainWindow();
  if (mainDialog_) mainDialog_->SetForegroundWindow();
  return hr;
}
