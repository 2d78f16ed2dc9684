#pragma once
// The top-level window of KeloCentral: the account bar (user name, credits, sign out), the
// sign-in page while signed out, the four pages while signed in, and the status bar with
// the state icon and the tip line. Its owner decides what closing it does.
#include <QMainWindow>
#include <functional>

class CElidedLabel;
class CSignInPage;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTimer;

class CMainWindow : public QMainWindow {
 public:
  // The pages of the selector, in order.
  enum Page { kMessagePage = 0, kContactPage = 1, kSentItemsPage = 2, kAddressBookPage = 3 };

  CMainWindow(std::function<void()> onClose, CSignInPage* signInPage);

  CSignInPage* SignInPage() const { return signInPage_; }
  QTabWidget* Tabs() const { return tabs_; }
  QPushButton* SignOutButton() const { return signOut_; }
  QPushButton* SettingsButton() const { return settings_; }
  // Puts a page in place of the one shown there (the placeholder), under the same title.
  void SetPage(Page page, QWidget* widget);
  void ShowSignInPage();
  void ShowPages();
  bool IsShowingPages() const;

  void SetStateIcon(const QIcon& icon);
  void SetTip(const QString& text);
  QString Tip() const;
  // Shows a short confirmation in place of the tip for a while; the state icon stays.
  void ShowConfirmation(const QString& text, int milliseconds);
  // The confirmation on show; empty when the tip is back.
  QString Confirmation() const { return confirmation_; }
  void SetAccount(const QString& user, const QString& credits);
  QString CreditsText() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QWidget* MakeAccountBar();
  // The window never shrinks below what its pages and account bar need to show whole.
  void HoldMinimumSize();
  QWidget* MakePlaceholder(const QString& objectName, const QString& heading, const QString& text);

  std::function<void()> onClose_;
  CSignInPage* signInPage_;
  QStackedWidget* stack_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QWidget* accountBar_ = nullptr;
  QLabel* user_ = nullptr;
  QLabel* credits_ = nullptr;
  QPushButton* signOut_ = nullptr;
  QPushButton* settings_ = nullptr;
  QLabel* stateIcon_ = nullptr;
  CElidedLabel* tip_ = nullptr;
  QString tipText_;
  QString confirmation_;
  QTimer* confirmationTimer_ = nullptr;
};
