#pragma once
// The main window of KeloCentral. For now it carries the page selector and the status
// line; the sign-in, compose, sent-items and address-book pages fill it later.
#include "hub/IMainDialog.h"

#include <QMainWindow>
#include <memory>

class QTabWidget;

class CMainDialog3 : public IMainDialog {
 public:
  CMainDialog3();
  ~CMainDialog3() override;

  HRESULT Create(CCentralHub* hub) override;
  HRESULT ShowWindow(bool show) override;
  bool IsWindowVisible() const override;
  HRESULT SetForegroundWindow() override;
  HRESULT CloseDialog() override;

  // Closing the window: hide in the background when the user keeps the program running,
  // otherwise quit.
  void OnClose();

 private:
  class Window;
  CCentralHub* hub_ = nullptr;
  std::unique_ptr<Window> window_;
};
