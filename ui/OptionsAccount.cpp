/*
 * Shows the account page and keeps its controls in step with whether a user is signed in, a state
 * fixed at construction. Its buttons and the buy link only call the handlers it was given, and any
 * of those may be empty. LoadUserSettings fills in the name and the save-password box from the
 * stored settings. SaveUserSettings writes the box back only when signed in and only when it has
 * changed.
 */
#include "ui/OptionsAccount.h"

#include "core/UserSettings.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

COptionsAccount::COptionsAccount(Handlers handlers, bool signedIn, QWidget* parent)
    : QWidget(parent), handlers_(std::move(handlers)), signedIn_(signedIn) {
  setObjectName(QStringLiteral("optionsAccount"));
  // Selectable, so the user name can be copied.
  user_ = new QLabel(this);
  user_->setObjectName(QStringLiteral("accountUserName"));
  user_->setTextFormat(Qt::PlainText);
  user_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  signOut_ = new QPushButton(tr("Sign &out"), this);
  signOut_->setObjectName(QStringLiteral("optionsSignOutButton"));
  savePassword_ = new QCheckBox(tr("&Save my password and sign in when Kelo Swoop starts"), this);
  savePassword_->setObjectName(QStringLiteral("savePasswordBox"));
  // The href is only a marker: any activation of the link calls the buyCredits handler.
  buyCredits_ = new QLabel(QStringLiteral("<a href=\"buy\">%1</a>").arg(tr("Buy premium credits...")), this);
  buyCredits_->setObjectName(QStringLiteral("buyCreditsLink"));
  buyCredits_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  buyCredits_->setFocusPolicy(Qt::TabFocus);
  reload_ = new QPushButton(tr("Re&load my address book from Kelo's server"), this);
  reload_->setObjectName(QStringLiteral("reloadAddressBookButton"));

  auto* account = new QGroupBox(tr("Account"), this);
  auto* who = new QHBoxLayout;
  who->addWidget(user_, 1);
  who->addWidget(signOut_);
  auto* form = new QFormLayout(account);
  form->addRow(tr("User name:"), who);
  form->addRow(savePassword_);
  form->addRow(buyCredits_);
  auto* book = new QGroupBox(tr("Address book"), this);
  auto* bookLayout = new QVBoxLayout(book);
  auto* note =
      new QLabel(tr("Replaces the contacts on this computer with the ones kept with your account."), book);
  note->setWordWrap(true);
  bookLayout->addWidget(note);
  auto* reloadRow = new QHBoxLayout;
  reloadRow->addWidget(reload_);
  reloadRow->addStretch();
  bookLayout->addLayout(reloadRow);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(account);
  layout->addWidget(book);
  layout->addStretch();

  // Each handler is checked before it is called, so a page built without one leaves its control
  // doing nothing.
  connect(signOut_, &QPushButton::clicked, this, [this] {
    if (handlers_.signOut) handlers_.signOut();
  });
  connect(reload_, &QPushButton::clicked, this, [this] {
    if (handlers_.reloadAddressBook) handlers_.reloadAddressBook();
  });
  connect(buyCredits_, &QLabel::linkActivated, this, [this] {
    if (handlers_.buyCredits) handlers_.buyCredits();
  });
}

void COptionsAccount::LoadUserSettings() {
  CUserSettings settings;
  const QString user = QString::fromStdU16String(settings.GetUsername());
  // When signed out, or when no name is stored, the label reads "(not signed in)" rather than an
  // old or empty name.
  user_->setText(signedIn_ && !user.isEmpty() ? user : tr("(not signed in)"));
  savePassword_->setChecked(settings.GetSavePassword());
  UpdateControls();
}

void COptionsAccount::UpdateControls() {
  signOut_->setEnabled(signedIn_);
  reload_->setEnabled(signedIn_);
  // Signed out there is no password to keep; the sign-in page asks for that.
  savePassword_->setEnabled(signedIn_);
}

void COptionsAccount::SaveUserSettings(const std::u16string& password) {
  CUserSettings settings;
  const bool save = savePassword_->isChecked();
  // Returns without writing when signed out or when the box matches the stored choice, so an
  // unchanged box never rewrites the stored password.
  if (!signedIn_ || save == settings.GetSavePassword()) return;
  settings.SetSavePassword(save);
  // Unticked, the stored password goes at once; ticked, the current one is kept.
  settings.SetAccount(settings.GetUsername(), save ? password : std::u16string());
}
