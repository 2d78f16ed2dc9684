#include "ui/SendContactView3.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QRadioButton>
#include "core/KeloFieldNames.h"

CSendContactView3::CSendContactView3(CCentralHub* hub, const CUserContacts* book, QWidget* parent)
    : CSendBaseView3(hub, book, parent) {
  setObjectName(QStringLiteral("contactView"));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("contactName"));
  number_ = new QLineEdit(this);
  number_->setObjectName(QStringLiteral("contactNumber"));
  // One choice of where the contact goes; the default sends it and keeps it in the book.
  addAndSend_ = new QRadioButton(tr("Send it to the phone and &add it to my address book"), this);
  addAndSend_->setObjectName(QStringLiteral("addAndSend"));
  addAndSend_->setChecked(true);
  addOnly_ = new QRadioButton(tr("Only add it to my address &book"), this);
  addOnly_->setObjectName(QStringLiteral("addOnly"));
  sendOnly_ = new QRadioButton(tr("Only send it to the &phone"), this);
  sendOnly_->setObjectName(QStringLiteral("sendOnly"));
  auto* choice = new QButtonGroup(this);
  for (QRadioButton* button : {addAndSend_, addOnly_, sendOnly_}) choice->addButton(button);
  vCard_ = new QCheckBox(tr("Send it as a v&Card"), this);
  vCard_->setObjectName(QStringLiteral("sendAsVCard"));
  // A contact that is only added goes to no phone, so how it would be sent does not apply.
  QObject::connect(addOnly_, &QRadioButton::toggled, this, [this](bool on) {
    vCard_->setEnabled(!on);
    BaseFormatCredits();
  });
  for (QLineEdit* edit : {name_, number_})
    QObject::connect(edit, &QLineEdit::textChanged, this, [this] { BaseFormatCredits(); });

  // The labels share the column of "Send To:", so all the fields start on one line.
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setContentsMargins(0, 0, 0, 0);
  form->setHorizontalSpacing(kLabelSpacing);
  auto* nameLabel = new QLabel(tr("&Name:"), this);
  nameLabel->setBuddy(name_);
  auto* numberLabel = new QLabel(tr("Nu&mber:"), this);
  numberLabel->setBuddy(number_);
  AlignLabels({nameLabel, numberLabel});
  form->addRow(nameLabel, name_);
  form->addRow(numberLabel, number_);
  auto* choices = new QVBoxLayout;
  choices->setSpacing(4);
  for (QWidget* button : {static_cast<QWidget*>(addAndSend_), static_cast<QWidget*>(addOnly_),
                          static_cast<QWidget*>(sendOnly_), static_cast<QWidget*>(vCard_)})
    choices->addWidget(button);
  choices->insertSpacing(3, 6);
  choices->setContentsMargins(LabelWidth(), 0, 0, 0);
  auto* body = new QVBoxLayout;
  body->setSpacing(6);
  body->addLayout(form);
  body->addSpacing(6);
  body->addLayout(choices);
  body->addStretch();
  SetBody(body, Indent::kNone);
  // In reading order: the fields, the choices, then Send.
  ChainFocus({name_, number_, addAndSend_, addOnly_, sendOnly_, vCard_});
  BaseFormatCredits();
}

int CSendContactView3::MessageCount() const {
  if (addOnly_->isChecked()) return 0;
  return name_->text().trimmed().isEmpty() && number_->text().trimmed().isEmpty() ? 0 : 1;
}

// A name or number of blanks only is as good as none.
int CSendContactView3::CheckInput() const {
  if (name_->text().trimmed().isEmpty()) return 57665;
  if (number_->text().trimmed().isEmpty()) return 230;
  return 0;
}

void CSendContactView3::FillFields(CKeloData& bag) {
  name_->setText(QString::fromStdU16String(Value(KeloField::kName)));
  number_->setText(QString::fromStdU16String(Value(KeloField::kNumber)));
  // A bag that says where it goes shows it, so what the user confirms is what goes: "Add New
  // Contact" only adds, a request may only send.
  if (Value(KeloField::kFunction) == KeloFunction::kAddData) {
    addOnly_->setChecked(true);
  } else if (bag.HasField(KeloField::kSendOnly)) {
    (Value(KeloField::kSendOnly) == u"1" ? sendOnly_ : addAndSend_)->setChecked(true);
  }
  if (bag.HasField(KeloField::kSendAsVCard)) vCard_->setChecked(Value(KeloField::kSendAsVCard) == u"1");
}

void CSendContactView3::WriteFields(CKeloData* bag) {
  bag->Set(KeloField::kName, name_->text().toStdU16String());
  bag->Set(KeloField::kNumber, number_->text().toStdU16String());
  if (Value(KeloField::kFunction) != KeloFunction::kUpdateData) {
    const bool addOnly = addOnly_->isChecked();
    bag->Set(KeloField::kFunction, addOnly ? KeloFunction::kAddData : KeloFunction::kSendData);
    if (!addOnly && sendOnly_->isChecked()) {
      bag->Set(KeloField::kSendOnly, u"1");
    } else if (bag->HasField(KeloField::kSendOnly)) {
      bag->Set(KeloField::kSendOnly, u"0");
    }
  }
  bag->Set(KeloField::kSendAsVCard, vCard_->isChecked() ? u"1" : u"0");
  bag->Set(KeloField::kItemType, KeloItemType::kContact);
}
