#pragma once
// The options sheet: the general, contacts, messages, regional and account pages over the
// user's settings. The sheet only edits; SaveUserSettings writes the pages when the user
// confirms, and the main window applies what takes effect at once. Main thread only.
#include <QDialog>
#include <functional>
#include <string>

class CCentralHub;
class COptionsAccount;
class COptionsContacts;
class COptionsGeneral;
class COptionsMessages;
class COptionsRegional;
class QDialogButtonBox;
class QTabWidget;

class COptionsView : public QDialog {
 public:
  // How the sheet ended beside Accepted and Rejected: the user signed out from it (nothing
  // is saved then).
  static constexpr int kSignedOut = 2;

  // The settings whose change the main window acts on after the sheet, noted as it opens.
  struct Noted {
    bool hotTips = false;
    bool runAtStartup = false;
    bool sysTray = false;
    bool reminders = false;
    static Noted Now();
  };

  // hub: for the update check, the address book and the account; may be null.
  COptionsView(CCentralHub* hub, QWidget* parent = nullptr);

  void LoadUserSettings();
  // General, Contacts, Messages and Regional in this order, then the account.
  void SaveUserSettings();

  COptionsGeneral* General() const { return general_; }
  COptionsContacts* Contacts() const { return contacts_; }
  COptionsMessages* Messages() const { return messages_; }
  COptionsRegional* Regional() const { return regional_; }
  COptionsAccount* Account() const { return account_; }
  QTabWidget* Tabs() const { return tabs_; }
  QDialogButtonBox* Buttons() const { return buttons_; }

 private:
  void BuyCredits();

  CCentralHub* hub_;
  QTabWidget* tabs_ = nullptr;
  COptionsGeneral* general_ = nullptr;
  COptionsContacts* contacts_ = nullptr;
  COptionsMessages* messages_ = nullptr;
  COptionsRegional* regional_ = nullptr;
  COptionsAccount* account_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
};
