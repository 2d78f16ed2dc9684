#pragma once
// The main window of KeloCentral and the owner of its tray icon. The hub drives it through
// IMainDialog; the user's actions on it go back to the hub (sign-in, sign-out, quit, the
// browser plugin switch). Lives on the main thread; its own window receives the timers of
// the tray animation (id 1) and of the tray's single click (id 9).
#include "hub/IMainDialog.h"
#include "platform/messages/Window.h"
#include "ui/OptionsView.h"
#include "ui/SysTrayIcon.h"

#include <QPointer>
#include <memory>

class CAddressBookView3;
class CHistoryDialog;
class CMainWindow;
class CPasteHotKey;
class CPleaseWaitDialog;
class CSendContactView3;
class CSendMessageView3;
class CSignInPage;
class QMessageBox;
class QWidget;

class CMainDialog3 : public platform::Window, public IMainDialog, private CSysTrayIcon::Site {
 public:
  static constexpr UINT_PTR kAnimationTimer = 1;
  static constexpr UINT kAnimationMs = 120;
  static constexpr int kBalloonTimeoutMs = 10000;
  // How long a sent item is confirmed in the status bar or a tray balloon.
  static constexpr int kConfirmationMs = 5000;

  CMainDialog3();
  ~CMainDialog3() override;

  // ---- IMainDialog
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
  HRESULT ContactChanged(int32_t contactId) override;
  HRESULT ShowFirstRunDialog() override;
  int ShowPleaseWait(const std::u16string& text) override;
  HRESULT ClosePleaseWait(int result) override;
  HRESULT RegisterPasteHotKey(bool enable) override;
  HRESULT AskPremiumSend(int32_t itemId, const std::u16string& details, int* answer) override;
  HRESULT ShowNotice(int32_t itemId, const WorkItemNotice& notice) override;

  // ---- The tray
  HRESULT DoWindow();
  // Hides the window into the tray; with no tray on this desktop it is minimised instead,
  // so that it stays within reach.
  HRESULT DoSysTray();
  HRESULT ShowBalloonForWorkItem(int32_t itemId);
  HRESULT OnSysTrayEnablePlugin();
  HRESULT OnSysTrayNewMessage();
  HRESULT OnSysTrayNewContact();
  HRESULT OnSysTrayExit();
  // The window's close button, Cancel and Exit.
  HRESULT OnClose();

  // ---- The options sheet (MainDialog3Settings.cpp): opened window-modal by the
  // ShowSettings message and the settings commands; OK saves the pages and applies them.
  HRESULT ShowSettings();
  COptionsView* SettingsSheet() const { return settings_; }

  // ---- What the window shows, for its owner and its tests
  int TrayState() const { return trayState_; }
  int AnimationFrame() const { return animationFrame_; }
  // The resource number of the icon last shown, 0 before any.
  int TrayIconId() const { return trayIconId_; }
  bool IsAnimating() const { return animating_; }
  CSysTrayIcon* TrayIcon() const { return tray_.get(); }
  CMainWindow* MainWindow() const { return window_.get(); }
  CSignInPage* SignInPage() const;
  CSendMessageView3* MessageView() const;
  CSendContactView3* ContactView() const;
  CAddressBookView3* AddressBookView() const;
  CHistoryDialog* HistoryView() const;
  // Shows the item's row on the sent-items page.
  HRESULT ShowSentItem(int32_t itemId);
  // The icon that a state shows with the given animation frame (0 for none).
  static int IconForState(int state, int frame);

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  CKeloData Draft() const;
  // ---- CSysTrayIcon::Site
  platform::Window* TrayWindow() override { return this; }
  void OnTrayCommand(int command) override;
  void OnTraySingleClick() override;
  void OnTrayMenuShowing() override;

  HRESULT NewItem(const char16_t* itemType);
  // "5 FREE credits, 12 Premium credits", as the service last told them.
  std::u16string BalanceText();
  // The tray icon's tooltip: the product, the state and the credits.
  QString TrayTip();
  void ShowTrayTip();
  // What the send costs in premium credits and what is left, as the question to the user.
  std::u16string PremiumQuestionText(int32_t itemId);
  void OnPremiumAnswer(int32_t itemId, int answer);
  // Nothing typed on the compose page that a bag of this type would go to.
  bool IsComposePageEmpty(CKeloData& bag) const;
  void OnSettingsDone(int result, const COptionsView::Noted& noted);
  HRESULT ApplySettings(COptionsView* sheet, const COptionsView::Noted& noted);
  // A send the user saw start has ended: confirm it, or say why it failed.
  void OnWorkItemFinished(int32_t itemId, int32_t status);
  void ConfirmSent(int32_t itemId);
  void ShowSendFailed(int32_t itemId);

  CCentralHub* hub_ = nullptr;
  std::unique_ptr<CMainWindow> window_;
  std::unique_ptr<CSysTrayIcon> tray_;
  std::unique_ptr<CPasteHotKey> hotKey_;
  // Owned by the window's page selector.
  QPointer<CSendMessageView3> messageView_;
  QPointer<CSendContactView3> contactView_;
  QPointer<CAddressBookView3> addressBookView_;
  QPointer<CHistoryDialog> historyView_;
  int trayState_ = 5;
  int animationFrame_ = 0;
  int trayIconId_ = 0;
  bool animating_ = false;
  QPointer<CPleaseWaitDialog> pleaseWait_;
  QPointer<COptionsView> settings_;
  int pleaseWaitResult_ = 0;
};
