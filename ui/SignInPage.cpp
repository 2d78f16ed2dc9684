/*
 * Builds a centred sign-in card and turns the user's actions into calls on the Handlers given at
 * construction; the page itself sends nothing. DisableAll, EnableCancelOnly and EnableAll set
 * which controls are live, and only EnableCancelOnly sets signingIn_. That flag decides whether
 * Cancel cancels a running sign-in or closes, and it blocks a second sign-in meanwhile. Sign in is
 * enabled only for a non-blank user name, and only while the fields are enabled.
 */
#include "ui/SignInPage.h"

#include "ui/KeloIcons.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

CSignInPage::CSignInPage(Handlers handlers, QWidget* parent)
    : QWidget(parent), handlers_(std::move(handlers)) {
  setObjectName(QStringLiteral("signInPage"));
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("signInCard"));
  card->setFrameShape(QFrame::StyledPanel);
  // The card grows up to this width; the stretches on either side in the row keep it centred.
  card->setMaximumWidth(380);

  auto* logo = new QLabel(card);
  logo->setPixmap(CKeloIcons::Load(CKeloIcons::kApplication).pixmap(64, 64));
  logo->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(tr("Sign in to Kelo Swoop"), card);
  title->setObjectName(QStringLiteral("signInTitle"));
  title->setAlignment(Qt::AlignCenter);
  QFont titleFont = title->font();
  // The title is 1.4 times the label's own point size, in bold.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title->setFont(titleFont);
  auto* subtitle = new QLabel(tr("Send texts and contacts from this computer to your phone."), card);
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setWordWrap(true);
  subtitle->setForegroundRole(QPalette::PlaceholderText);

  user_ = new QLineEdit(card);
  user_->setObjectName(QStringLiteral("userName"));
  password_ = new QLineEdit(card);
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  save_ = new QCheckBox(tr("&Save password"), card);
  save_->setObjectName(QStringLiteral("savePassword"));
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(tr("&User name"), user_);
  form->addRow(tr("&Password"), password_);
  // An empty label keeps the check box in the field column under the two edits.
  form->addRow(QString(), save_);

  status_ = new QLabel(card);
  status_->setObjectName(QStringLiteral("loginStatus"));
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignCenter);
  QPalette warning = status_->palette();
  // The status line has its own palette, so whatever SetStatusText shows appears in this warning
  // colour.
  warning.setColor(QPalette::WindowText, QColor(0xc0, 0x2b, 0x2b));
  status_->setPalette(warning);

  signIn_ = new QPushButton(tr("Sign in"), card);
  signIn_->setObjectName(QStringLiteral("signInButton"));
  signIn_->setDefault(true);
  cancel_ = new QPushButton(tr("Cancel"), card);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(signIn_);

  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(28, 24, 28, 20);
  inner->setSpacing(10);
  inner->addWidget(logo);
  inner->addWidget(title);
  inner->addWidget(subtitle);
  inner->addSpacing(8);
  inner->addLayout(form);
  inner->addWidget(status_);
  inner->addLayout(buttons);

  auto* outer = new QVBoxLayout(this);
  outer->addStretch();
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(card, 1);
  row->addStretch();
  outer->addLayout(row);
  // Twice the stretch below as above places the card a third of the way down the spare height.
  outer->addStretch(2);

  connect(signIn_, &QPushButton::clicked, this, [this] { OnSignIn(); });
  // Enter in the password signs in, while Enter in the user name only moves on to the password.
  connect(password_, &QLineEdit::returnPressed, this, [this] { OnSignIn(); });
  connect(user_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { OnCancel(); });
  // Only the user name decides whether the button is enabled; an empty password may still be sent.
  connect(user_, &QLineEdit::textChanged, this, [this] { UpdateSignInButton(); });
}

void CSignInPage::Reset(const QString& user, bool savePassword) {
  user_->setText(user);
  password_->clear();
  save_->setChecked(savePassword);
}

void CSignInPage::SetStatusText(const QString& text) { status_->setText(text); }
QString CSignInPage::StatusText() const { return status_->text(); }

void CSignInPage::DisableAll() {
  // Clears the signing-in state so a later Cancel closes, and focuses the page so no disabled
  // control keeps the focus.
  signingIn_ = false;
  for (QWidget* w : std::initializer_list<QWidget*>{user_, password_, save_, signIn_, cancel_})
    w->setEnabled(false);
  setFocus();
}

void CSignInPage::EnableAll() {
  // The flag is cleared before UpdateSignInButton runs, because that call does nothing while the
  // flag is set.
  signingIn_ = false;
  for (QWidget* w : std::initializer_list<QWidget*>{user_, password_, save_, cancel_}) w->setEnabled(true);
  // Sign in is left out of the loop above and follows the user name instead.
  UpdateSignInButton();
  user_->setFocus();
}

void CSignInPage::EnableCancelOnly() {
  // From here on, Cancel goes to cancelSignIn and OnSignIn refuses to run.
  signingIn_ = true;
  for (QWidget* w : std::initializer_list<QWidget*>{user_, password_, save_, signIn_}) w->setEnabled(false);
  cancel_->setEnabled(true);
}

void CSignInPage::UpdateSignInButton() {
  // Skipped while signing in or while the fields are disabled, so a text change cannot re-enable a
  // button that DisableAll or EnableCancelOnly turned off.
  if (!signingIn_ && user_->isEnabled()) signIn_->setEnabled(!user_->text().trimmed().isEmpty());
}

void CSignInPage::OnSignIn() {
  // Enter in the password field reaches here without a click, so the button's enabled state is
  // checked too; that check keeps a blank user name from signing in.
  if (signingIn_ || !signIn_->isEnabled()) return;
  status_->clear();
  // Nothing is clickable until the hub reports that the request is out.
  DisableAll();
  // The user name is trimmed, the password is passed exactly as typed, and an unset handler is
  // skipped.
  if (handlers_.signIn) handlers_.signIn(user_->text().trimmed(), password_->text(), save_->isChecked());
}

void CSignInPage::OnCancel() {
  if (signingIn_) {
    // While a sign-in runs, cancelSignIn gets the current fields, passed the same way as to
    // signIn.
    if (handlers_.cancelSignIn)
      handlers_.cancelSignIn(user_->text().trimmed(), password_->text(), save_->isChecked());
  } else if (handlers_.close) {
    // Otherwise Cancel closes the window; with no handler set for the case at hand it does
    // nothing.
    handlers_.close();
  }
}
