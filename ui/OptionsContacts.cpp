/*
 * Holds the contacts page: a three-way choice about editing a contact before it is sent, and a
 * slider for the minimum score of contacts found in web pages. Both are read from and written to
 * the user settings.
 */
#include "ui/OptionsContacts.h"

#include "core/UserSettings.h"
#include "ui/SendEditChoice.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

COptionsContacts::COptionsContacts(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("optionsContacts"));
  edit_ = new CSendEditChoice(
      tr("Before a contact is sent"),
      {tr("Always let me edit contacts before sending"),
       tr("Only edit contacts when some information is in doubt"), tr("Never edit contacts before sending")},
      this);
  edit_->setObjectName(QStringLiteral("contactEditChoice"));

  auto* finds = new QGroupBox(tr("Contacts found in web pages"), this);
  accuracy_ = new QSlider(Qt::Horizontal, finds);
  accuracy_->setObjectName(QStringLiteral("accuracySlider"));
  // Steps of ten over 0 to 100 give eleven tick positions, and the page and arrow keys move by the
  // same step.
  accuracy_->setRange(kMinScore, kMaxScore);
  accuracy_->setSingleStep(kScoreStep);
  accuracy_->setPageStep(kScoreStep);
  accuracy_->setTickInterval(kScoreStep);
  accuracy_->setTickPosition(QSlider::TicksBelow);
  accuracy_->setAccessibleName(tr("Accuracy of contacts found in web pages"));
  auto* less = new QLabel(tr("Less accurate\n(finds more)"), finds);
  auto* more = new QLabel(tr("More accurate\n(finds fewer)"), finds);
  more->setAlignment(Qt::AlignRight);
  auto* ends = new QHBoxLayout;
  ends->addWidget(less);
  ends->addStretch();
  ends->addWidget(more);
  auto* findsLayout = new QVBoxLayout(finds);
  findsLayout->addWidget(accuracy_);
  findsLayout->addLayout(ends);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(edit_);
  layout->addWidget(finds);
  layout->addStretch();
}

void COptionsContacts::LoadUserSettings() {
  CUserSettings settings;
  edit_->SetMode(settings.GetEditContactBeforeSend());
  // A stored score above 100 is clamped to the slider's top, e.g. 150 shows as 100; a score below
  // 0 cannot occur because the value is unsigned.
  accuracy_->setValue(int(std::min<DWORD>(settings.GetMinScoreVCard(), kMaxScore)));
}

void COptionsContacts::SaveUserSettings() {
  CUserSettings settings;
  // A mode of 0 writes nothing and leaves the stored choice as it was.
  if (const int mode = edit_->Mode()) settings.SetEditContactBeforeSend(mode);
  settings.SetMinScoreVCard(DWORD(accuracy_->value()));
}
