#pragma once
// The page shown while the user is signed out: user name, password, "Save password", and
// the Sign in and Cancel buttons with a status line. While a sign-in runs only Cancel is
// enabled, and it cancels that sign-in; otherwise it closes the window.
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CSignInPage : public QWidget {
 public:
  struct Handlers {
    std::function<void(const QString& user, const QString& password, bool save)> signIn;
    std::function<void(const QString& user, const QString& password, bool save)> cancelSignIn;
    std::function<void()> close;
  };

  CSignInPage(Handlers handlers, QWidget* parent);

  // Fills the fields from the saved account; the password field stays empty.
  void Reset(const QString& user, bool savePassword);
  void SetStatusText(const QString& text);
  QString StatusText() const;
  void DisableAll();
  void EnableAll();
  void EnableCancelOnly();
  bool IsSigningIn() const { return signingIn_; }

 private:
  void OnSignIn();
  void OnCancel();
  void UpdateSignInButton();

  Handlers handlers_;
  QLineEdit* user_;
  QLineEdit* password_;
  QCheckBox* save_;
  QPushButton* signIn_;
  QPushButton* cancel_;
  QLabel* status_;
  bool signingIn_ = false;
};
