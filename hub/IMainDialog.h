#pragma once
// What the hub asks of the main window. The window itself lives in the user interface
// layer above the hub; the program's entry function hands the hub a factory for it.
#include "platform/WinTypes.h"

#include <functional>
#include <memory>

class CCentralHub;

class IMainDialog {
 public:
  virtual ~IMainDialog() = default;
  // Creates the window (hidden), with its back reference to the hub.
  virtual HRESULT Create(CCentralHub* hub) = 0;
  virtual HRESULT ShowWindow(bool show) = 0;
  virtual bool IsWindowVisible() const = 0;
  // Raises the window and gives it the input focus.
  virtual HRESULT SetForegroundWindow() = 0;
  // Destroys the window (and later its tray icon).
  virtual HRESULT CloseDialog() = 0;
};

using MainDialogFactory = std::function<std::unique_ptr<IMainDialog>()>;
