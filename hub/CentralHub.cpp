#include "hub/CentralHub.h"

#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "platform/messages/MessageLoop.h"

CCentralHub::CCentralHub(MainDialogFactory mainDialogFactory)
    : mainDialogFactory_(std::move(mainDialogFactory)) {}

CCentralHub::~CCentralHub() = default;

HRESULT CCentralHub::Startup() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::Startup", &hr, this);
  if (started_) return hr;
  if (mainDialogFactory_) mainDialog_ = mainDialogFactory_();
  if (mainDialog_) {
    hr = mainDialog_->Create(this);
    if (FAILED(hr)) return hr;
  }
  // From here on a later start finds this instance.
  endpoint_ = std::make_unique<platform::WindowEndpoint>(this);
  if (!endpoint_->IsListening()) TraceMessage(1, "CCentralHub::Startup: the hub window cannot be reached");
  TraceLogWrite("CCentralHub::Startup: launched");
  started_ = true;
  return hr;
}

HRESULT CCentralHub::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::Shutdown", &hr, this);
  if (!started_) return hr;
  endpoint_.reset();
  if (mainDialog_) {
    mainDialog_->CloseDialog();
    mainDialog_.reset();
  }
  started_ = false;
  return hr;
}

HRESULT CCentralHub::ShowMainWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::ShowMainWindow", &hr, this);
  if (mainDialog_) hr = mainDialog_->ShowWindow(true);
  return hr;
}

HRESULT CCentralHub::HideMainWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::HideMainWindow", &hr, this);
  if (mainDialog_) hr = mainDialog_->ShowWindow(false);
  return hr;
}

HRESULT CCentralHub::DoQuit() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::DoQuit", &hr, this);
  platform::PostMessage(Handle(), KeloMessages::DoQuit, 0, 0);
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine(const char16_t* line, int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::ProcessCmdLine", &hr, this);
  if (!action) return hr = E_POINTER;
  *action = kStartHub;
  const std::u16string_view text = Strings::View(line);
  TraceMessage(2, "cmd line: %S", text);
  if (text.empty()) {
    *action = kShowMainWindow;
    return hr;
  }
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
  CTraceFrame frame("CCentralHub::ProcessCmdLine_req", &hr, this);
  // Requests are served only by a signed-in hub, which has a work queue; until then the
  // request waits for a second pass and, that finding no queue either, is dropped.
  TraceMessage(2, "request dropped while signed out: %S", url);
  *action = kProcessAgain;
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_reg(int* action) {
  HRESULT hr = E_NOTIMPL;
  CTraceFrame frame("CCentralHub::ProcessCmdLine_reg", &hr, this);
  *action = kLeave;  // the installer's call never starts the hub
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_urg(int* action) {
  HRESULT hr = E_NOTIMPL;
  CTraceFrame frame("CCentralHub::ProcessCmdLine_urg", &hr, this);
  *action = kLeave;
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_ext(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::ProcessCmdLine_ext", &hr, this);
  *action = kLeave;
  hr = Shutdown();
  // A running instance that shut down must also end: left running without its window it
  // would keep the single-instance mutex and swallow every later start.
  DoQuit();
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_hid(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::ProcessCmdLine_hid", &hr, this);
  *action = CUserSettings().GetRunInBackground() ? kStartHidden : kShowMainWindow;
  return hr;
}

HRESULT CCentralHub::ProcessCmdLine_sho(int* action) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::ProcessCmdLine_sho", &hr, this);
  *action = kShowMainWindow;
  ShowMainWindow();
  if (mainDialog_) mainDialog_->SetForegroundWindow();
  return hr;
}

LRESULT CCentralHub::OnCopyData(LPARAM lParam, bool& handled) {
  std::u16string commandLine;
  if (FAILED(clientServer_.RetrieveCommandLine(reinterpret_cast<const COPYDATASTRUCT*>(lParam), &commandLine))) {
    handled = false;
    return 0;
  }
  // Processed later from the queue, so the sender is released as soon as the text is copied.
  auto* owned = new std::u16string(std::move(commandLine));
  if (!platform::PostMessage(Handle(), KeloMessages::CommandLine, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
  return 0;
}

LRESULT CCentralHub::OnCommandLine(LPARAM lParam) {
  std::unique_ptr<std::u16string> commandLine(reinterpret_cast<std::u16string*>(lParam));
  int action = kStartHub;
  if (SUCCEEDED(ProcessCmdLine(commandLine->c_str(), &action)) && action == kShowMainWindow) {
    ShowMainWindow();
    if (mainDialog_) mainDialog_->SetForegroundWindow();
  }
  return 0;
}

bool CCentralHub::AcceptsRemoteMessage(UINT message) const { return message == KeloMessages::QueryServer; }

LRESULT CCentralHub::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (message == KeloMessages::CommandLine) return OnCommandLine(lParam);
  if (message == WM_COPYDATA) return OnCopyData(lParam, handled);
  if (message == KeloMessages::DoQuit) {
    platform::MessageLoop::PostQuit(0);
    return 0;
  }
  if (message == KeloMessages::QueryServer) return clientServer_.OnQueryServer(message, wParam, lParam, handled);
  handled = false;
  return 0;
}
