#pragma once
// The main window of KeloCentral. For now it carries the page selector, the tip line and
// the credit display; the sign-in, compose, sent-items and address-book pages, the tray
// icon and the questions to the user fill it later (until then a premium send is declined).
#include "hub/IMainDialog.h"

#include <QMainWindow>
#include <memory>

class QEventLoop;
class QLabel;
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
  HRESULT DisableLoginWindow() override;
  HRESULT EnableLoginWindow() override;
  HRESULT EnableLoginWindow_Cancel() override;
  HRESULT SetLoginStatusText(const std::u16string& text) override;
  HRESULT ShowSignedIn() override;
  HRESULT ShowSignedOut() override;
  HRESULT UpdateHotTip(const std::u16string& text) override;
  HRESULT UpdateSysTrayIcon(int state) override;
  HRESULT FormatCredits() override;
  HRESULT EditData(CKeloData* bag) override;
  HRESULT WorkItemChanged(int32_t itemId) override;
  HRESULT AddWorkItem(int32_t itemId) override;
  HRESULT ContactChanged(const CKeloData* contact) override;
  HRESULT ShowFirstRunDialog() override;
  int ShowPleaseWait(const std::u16string& text) override;
  HRESULT ClosePleaseWait(int result) override;
  HRESULT RegisterPasteHotKey(bool enable) override;
  HRESULT AskPremiumSend(int32_t itemId, const std::u16string& details, int* answer) override;
  HRESULT ShowNotice(int32_t itemId, const WorkItemNotice& notice) override;

  // Closing the window: hide in the background when the user keeps the program running,
  // otherwise quit.
  void OnClose();

 private:
  class Window;
  CCentralHub* hub_ = nullptr;
  std::unique_ptr<Window> window_;
  QLabel* credits_ = nullptr;  // owned by the window
  QEventLoop* pleaseWait_ = nullptr;
};
