#include "ui/SendContactView3.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include "core/KeloFieldNames.h"

CSendContactView3::CSendContactView3(CCentralHub* hub, const CUserContacts* book, QWidget* parent)
    : CSendBaseView3(hub, book, parent) {
  setObjectName(QStringLiteral("contactView"));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("contactName"));
  number_ = new QLineEdit(this);
  number_->setObjectName(QStringLiteral("contactNumber"));
  addOnly_ = new QCheckBox(tr("Only add it to my address book"), this);
  addOnly_->setObjectName(QStringLiteral("addOnly"));
  sendOnly_ = new QCheckBox(tr("Only send it to the phone, without adding it to my address book"), this);
  sendOnly_->setObjectName(QStringLiteral("sendOnly"));
  vCard_ = new QCheckBox(tr("Send it as a vCard"), this);
  vCard_->setObjectName(QStringLiteral("sendAsVCard"));
  // A contact that is only added goes to no phone, so how it would be sent does not apply.
  QObject::connect(addOnly_, &QCheckBox::toggled, this, [this](bool on) {
    sendOnly_->setEnabled(!on);
    vCard_->setEnabled(!on);
  });

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setContentsMargins(0, 0, 0, 0);
  form->addRow(tr("Name:"), name_);
  form->addRow(tr("Number:"), number_);
  auto* body = new QVBoxLayout;
  body->setSpacing(6);
  body->addLayout(form);
  body->addSpacing(6);
  body->addWidget(addOnly_);
  body->addWidget(sendOnly_);
  body->addWidget(vCard_);
  body->addStretch();
  SetBody(body);
  BaseFormatCredits();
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
  // A request that says how it wants to be sent shows it, so what the user confirms is what goes.
  if (bag.HasField(KeloField::kSendOnly)) sendOnly_->setChecked(Value(KeloField::kSendOnly) == u"1");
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
