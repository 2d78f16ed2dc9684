#include "hub/CentralHub.h"

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"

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
