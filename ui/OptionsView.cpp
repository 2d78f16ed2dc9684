/*
 * Builds the options sheet from five pages in tabs and passes loading and saving on to each of
 * them. The constructor wires the pages' actions: the update check, an address-book resync,
 * sign-out and the credits page. The actions that use the hub first check it for null. Settings
 * are loaded once at the end of construction. SaveUserSettings hands the account page the hub's
 * current password.
 */
#include "ui/OptionsView.h"

#include "core/KeloFieldNames.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"
#include "platform/shell/ShellExecute.h"
#include "ui/OptionsAccount.h"
#include "ui/OptionsContacts.h"
#include "ui/OptionsGeneral.h"
#include "ui/OptionsMessages.h"
#include "ui/OptionsRegional.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// The update check asked from the sheet tells the user its outcome.
constexpr int kInteractive = 0;
constexpr char16_t kBuyCreditsPath[] = u"/redir?dest=buy-credits";
}  // namespace

// Reads the four settings afresh from CUserSettings at the moment of the call.
COptionsView::Noted COptionsView::Noted::Now() {
  CUserSettings settings;
  Noted noted;
  noted.hotTips = settings.GetHotTips();
  noted.runAtStartup = settings.GetRunAtStartup();
  noted.sysTray = settings.GetSysTray();
  noted.reminders = settings.GetRemindersEnabled();
  return noted;
}

COptionsView::COptionsView(CCentralHub* hub, QWidget* parent) : QDialog(parent), hub_(hub) {
  setObjectName(QStringLiteral("optionsView"));
  setWindowTitle(tr("Kelo Swoop Options"));
  // Taken once here; the reload action below asks the hub again when it runs.
  const bool signedIn = hub_ && hub_->IsSignedIn();
  general_ = new COptionsGeneral(
      [this] {
        if (hub_) hub_->DoUpdateCheck(kInteractive);
      },
      signedIn);
  contacts_ = new COptionsContacts;
  messages_ = new COptionsMessages;
  regional_ = new COptionsRegional;
  COptionsAccount::Handlers handlers;
  // Ends the sheet with kSignedOut, which is neither Accepted (1) nor Rejected (0).
  handlers.signOut = [this] { done(kSignedOut); };
  handlers.reloadAddressBook = [this] {
    if (hub_ && hub_->IsSignedIn()) hub_->AddressBook().Resync();
  };
  handlers.buyCredits = [this] { BuyCredits(); };
  account_ = new COptionsAccount(std::move(handlers), signedIn);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("optionsTabs"));
  // addTab reparents each page, created without a parent, to the tab widget, which then owns it.
  tabs_->addTab(general_, tr("&General"));
  tabs_->addTab(contacts_, tr("&Contacts"));
  tabs_->addTab(messages_, tr("&Messages"));
  tabs_->addTab(regional_, tr("&Regional"));
  tabs_->addTab(account_, tr("&Account"));
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons_->setObjectName(QStringLiteral("optionsButtons"));
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_, 1);
  layout->addWidget(buttons_);
  setMinimumSize(440, 420);
  // Called last, since it reaches every page created above.
  LoadUserSettings();
}

void COptionsView::LoadUserSettings() {
  general_->LoadUserSettings();
  contacts_->LoadUserSettings();
  messages_->LoadUserSettings();
  regional_->LoadUserSettings();
  account_->LoadUserSettings();
}

void COptionsView::SaveUserSettings() {
  general_->SaveUserSettings();
  contacts_->SaveUserSettings();
  messages_->SaveUserSettings();
  regional_->SaveUserSettings();
  // Without a hub, the account page gets an empty password.
  account_->SaveUserSettings(hub_ ? hub_->UserValue(KeloField::kPassword) : std::u16string());
}

void COptionsView::BuyCredits() {
  const std::u16string url = CUserSettings().GetWebsite() + kBuyCreditsPath;
  // Following the ShellExecute convention, a result of 32 or less is taken as failure, and that
  // failure is only logged.
  if (platform::Shell::Execute(url) <= 32) TraceMessage(2, "COptionsView: no program opens the credits page");
}
