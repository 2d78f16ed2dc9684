#pragma once
// The account page of the options: who is signed in, whether the password is kept for the
// next start, signing out, buying credits and reloading the address book from the service.
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

class COptionsAccount : public QWidget {
 public:
  struct Handlers {
    std::function<void()> signOut;
    std::function<void()> reloadAddressBook;
    std::function<void()> buyCredits;
  };

  COptionsAccount(Handlers handlers, bool signedIn, QWidget* parent = nullptr);

  void LoadUserSettings();
  void UpdateControls();
  // password: the signed-in user's password, kept when "save password" is ticked now.
  void SaveUserSettings(const std::u16string& password);

  QLabel* UserLabel() const { return user_; }
  QCheckBox* SavePasswordBox() const { return savePassword_; }
  QPushButton* SignOutButton() const { return signOut_; }
  QPushButton* ReloadButton() const { return reload_; }
  QLabel* BuyCreditsLink() const { return buyCredits_; }

 private:
  Handlers handlers_;
  bool signedIn_;
  QLabel* user_ = nullptr;
  QCheckBox* savePassword_ = nullptr;
  QPushButton* signOut_ = nullptr;
  QPushButton* reload_ = nullptr;
  QLabel* buyCredits_ = nullptr;
};
