#pragma once
// What the hub asks of the main window. The window itself lives in the user interface
// layer above the hub; the program's entry function hands the hub a factory for it. The
// window answers the work items' questions too.
#include "core/KeloData.h"
#include "platform/WinTypes.h"
#include "queue/IWorkItemQuestions.h"

#include <functional>
#include <memory>
#include <string>

class CCentralHub;

class IMainDialog : public IWorkItemQuestions {
 public:
  virtual ~IMainDialog() = default;
  // Creates the window (hidden), with its back reference to the hub.
  virtual HRESULT Create(CCentralHub* hub) = 0;
  virtual HRESULT ShowWindow(bool show) = 0;
  virtual bool IsWindowVisible() const = 0;
  // Raises the window and gives it the input focus.
  virtual HRESULT SetForegroundWindow() = 0;
  // Destroys the window and its tray icon.
  virtual HRESULT CloseDialog() = 0;

  // The sign-in page: disabled, enabled, only its Cancel button enabled, a status text.
  virtual HRESULT DisableLoginWindow() = 0;
  virtual HRESULT EnableLoginWindow() = 0;
  virtual HRESULT EnableLoginWindow_Cancel() = 0;
  virtual HRESULT SetLoginStatusText(const std::u16string& text) = 0;
  // The signed-in and signed-out looks of the window.
  virtual HRESULT ShowSignedIn() = 0;
  virtual HRESULT ShowSignedOut() = 0;
  // The tip line: a text, or (empty) the next hot tip.
  virtual HRESULT UpdateHotTip(const std::u16string& text) = 0;
  // The tray icon's state (1 resolve, 2 signed in, 3-5 failure or signed out, 6-7 busy).
  virtual HRESULT UpdateSysTrayIcon(int state) = 0;
  // The account area: credits.
  virtual HRESULT FormatCredits() = 0;
  // Shows a bag in the compose views.
  virtual HRESULT EditData(CKeloData* bag) = 0;
  virtual HRESULT WorkItemChanged(int32_t itemId) = 0;
  virtual HRESULT AddWorkItem(int32_t itemId) = 0;
  // The address-book contact with this local id appeared, changed or went away.
  virtual HRESULT ContactChanged(int32_t contactId) = 0;
  // The first sign-in of this user on this computer.
  virtual HRESULT ShowFirstRunDialog() = 0;
  // The modal please-wait dialog of a sign-out while items are still being sent: 1 when
  // ClosePleaseWait(1) ended it (nothing left to send), 0 when the user cancelled.
  virtual int ShowPleaseWait(const std::u16string& text) = 0;
  virtual HRESULT ClosePleaseWait(int result) = 0;
  // The global paste-to-phone key (Ctrl+Shift+V): a press arrives as WM_HOTKEY (id 9) at
  // the hub window. Fails where no grab is possible (no X11, another program holds it).
  virtual HRESULT RegisterPasteHotKey(bool enable) = 0;
};

using MainDialogFactory = std::function<std::unique_ptr<IMainDialog>()>;
