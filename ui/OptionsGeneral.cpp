/*
 * Lays out the general page's check boxes, the reminders calendar field with its file browser, and
 * the update-interval list with its Check now button. LoadUserSettings copies each stored setting
 * into its control, and SaveUserSettings writes each one back; the interval list's row stands for
 * the matching entry of kIntervals. UpdateControls enables the interval list only while update
 * checks are on, and the reminders box only while signed in.
 */
#include "ui/OptionsGeneral.h"

#include "core/UserSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// signedIn is fixed for the page's life; UpdateControls reads it to lock the reminders box.
COptionsGeneral::COptionsGeneral(std::function<void()> checkNow, bool signedIn, QWidget* parent)
    : QWidget(parent), signedIn_(signedIn) {
  setObjectName(QStringLiteral("optionsGeneral"));
  auto* layout = new QVBoxLayout(this);
  // Each AddBox call only creates and names a box; the boxes are put into the layout further down,
  // in their own order.
  pageFilter_ = AddBox("pageFilterBox", tr("&Find phone numbers in web pages"));
  reminders_ = AddBox("remindersBox", tr("Forward ca&lendar reminders to my phone"));
  calendar_ = new QLineEdit(this);
  calendar_->setObjectName(QStringLiteral("calendarField"));
  calendar_->setPlaceholderText(tr("Your default calendar, or an .ics file or https:// address"));
  calendarBrowse_ = new QPushButton(tr("Bro&wse..."), this);
  calendarBrowse_->setObjectName(QStringLiteral("calendarBrowseButton"));
  auto* calendarLabel = new QLabel(tr("Calen&dar:"), this);
  calendarLabel->setBuddy(calendar_);
  pasteToPhone_ = AddBox("pasteToPhoneBox", tr("&Paste to phone with Ctrl+Shift+V"));
  auto* pasteNote = new QLabel(tr("While this is on, Ctrl+Shift+V no longer pastes in terminals, nor pastes "
                                  "plain text in web browsers."),
                               this);
  pasteNote->setObjectName(QStringLiteral("pasteToPhoneNote"));
  pasteNote->setWordWrap(true);
  pasteNote->setForegroundRole(QPalette::PlaceholderText);
  // The 24-pixel left margin, like the calendar row's, indents the note under the box it explains.
  pasteNote->setContentsMargins(24, 0, 0, 0);
  sysTray_ = AddBox("sysTrayBox", tr("Show Kelo Swoop icon in the system &tray"));
  runInBackground_ =
      AddBox("runInBackgroundBox", tr("Keep running in the &background when the window closes"));
  runAtStartup_ = AddBox("runAtStartupBox", tr("&Start Kelo Swoop when I log in"));
  hotTips_ = AddBox("hotTipsBox", tr("Show &hints in the status bar"));
  askPremium_ = AddBox("askPremiumBox", tr("As&k me before a send uses premium credits"));
  checkUpdates_ = AddBox("updateBox", tr("Check for program &updates every"));
  interval_ = new QComboBox(this);
  interval_->setObjectName(QStringLiteral("intervalList"));
  // These rows must stay in the order of kIntervals: row i is saved as kIntervals[i], and
  // IntervalIndex maps a stored value back to i.
  interval_->addItems({tr("day"), tr("week"), tr("two weeks"), tr("four weeks")});
  checkNow_ = new QPushButton(tr("Check for updates &now..."), this);
  checkNow_->setObjectName(QStringLiteral("checkNowButton"));

  layout->addWidget(pageFilter_);
  layout->addWidget(reminders_);
  auto* calendar = new QHBoxLayout;
  calendar->setContentsMargins(24, 0, 0, 0);
  calendar->addWidget(calendarLabel);
  calendar->addWidget(calendar_, 1);
  calendar->addWidget(calendarBrowse_);
  layout->addLayout(calendar);
  layout->addWidget(pasteToPhone_);
  layout->addWidget(pasteNote);
  for (QCheckBox* box : {sysTray_, runInBackground_, runAtStartup_, hotTips_, askPremium_})
    layout->addWidget(box);
  auto* updates = new QHBoxLayout;
  updates->addWidget(checkUpdates_);
  updates->addWidget(interval_);
  updates->addStretch();
  layout->addLayout(updates);
  auto* now = new QHBoxLayout;
  now->addStretch();
  now->addWidget(checkNow_);
  layout->addLayout(now);
  layout->addStretch();

  // Ticking or unticking update checks enables or disables the interval list at once.
  connect(checkUpdates_, &QCheckBox::toggled, this, [this] { UpdateControls(); });
  connect(calendarBrowse_, &QPushButton::clicked, this, [this] { ChooseCalendarFile(); });
  // An empty checkNow makes the button do nothing.
  connect(checkNow_, &QPushButton::clicked, this, [checkNow = std::move(checkNow)] {
    if (checkNow) checkNow();
  });
}

QCheckBox* COptionsGeneral::AddBox(const char* objectName, const QString& text) {
  auto* box = new QCheckBox(text, this);
  box->setObjectName(QString::fromLatin1(objectName));
  return box;
}

void COptionsGeneral::ChooseCalendarFile() {
  // Opens at the field's current text; a cancelled dialog returns an empty name, and the field
  // stays as it was.
  const QString file =
      QFileDialog::getOpenFileName(this, tr("Calendar to forward reminders from"), calendar_->text(),
                                   tr("Calendars (*.ics);;All files (*)"));
  if (!file.isEmpty()) calendar_->setText(file);
}

// A linear search for an exact match; a stored value that matches none of kIntervals gives -1,
// which leaves the list with no row selected.
int COptionsGeneral::IntervalIndex(uint64_t seconds) {
  for (int i = 0; i < int(std::size(kIntervals)); ++i) {
    if (kIntervals[i] == seconds) return i;
  }
  return -1;
}

void COptionsGeneral::LoadUserSettings() {
  CUserSettings settings;
  pageFilter_->setChecked(settings.GetSkimmerEnabled());
  reminders_->setChecked(settings.GetRemindersEnabled());
  calendar_->setText(QString::fromStdU16String(settings.GetRemindersCalendar()));
  pasteToPhone_->setChecked(settings.GetPasteToPhone());
  sysTray_->setChecked(settings.GetSysTray());
  runInBackground_->setChecked(settings.GetRunInBackground());
  runAtStartup_->setChecked(settings.GetRunAtStartup());
  hotTips_->setChecked(settings.GetHotTips());
  askPremium_->setChecked(settings.GetAskForPremiumSend());
  checkUpdates_->setChecked(settings.GetCheckForUpdates());
  interval_->setCurrentIndex(IntervalIndex(settings.GetUpdateCheckInterval()));
  // Called last, so the enabled states follow the values just loaded.
  UpdateControls();
}

void COptionsGeneral::UpdateControls() {
  interval_->setEnabled(checkUpdates_->isChecked());
  // The reminders choice is kept with the account, which the next sign-in reads back; a
  // change made while signed out would silently be undone.
  reminders_->setEnabled(signedIn_);
  reminders_->setToolTip(signedIn_ ? QString() : tr("Sign in to change this: it is kept with your account."));
}

void COptionsGeneral::SaveUserSettings() {
  CUserSettings settings;
  settings.SetSkimmerEnabled(pageFilter_->isChecked());
  // A reminders box disabled while signed out still holds its loaded value, so saving writes back
  // what was stored.
  settings.SetRemindersEnabled(reminders_->isChecked());
  // Surrounding spaces are trimmed, so a field of only spaces is stored empty.
  settings.SetRemindersCalendar(calendar_->text().trimmed().toStdU16String());
  settings.SetPasteToPhone(pasteToPhone_->isChecked());
  settings.SetSysTray(sysTray_->isChecked());
  settings.SetRunInBackground(runInBackground_->isChecked());
  settings.SetRunAtStartup(runAtStartup_->isChecked());
  settings.SetHotTips(hotTips_->isChecked());
  settings.SetAskForPremiumSend(askPremium_->isChecked());
  settings.SetCheckForUpdates(checkUpdates_->isChecked());
  // An interval that is none of the choices stays as stored until the user picks one.
  const int index = interval_->currentIndex();
  if (index >= 0) settings.SetUpdateCheckInterval(kIntervals[index]);
}
