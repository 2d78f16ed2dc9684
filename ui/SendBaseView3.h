#pragma once
// What the two compose views share: the "Send To" field, the message and credit counts, the
// checks before a send, and the send itself. T is the view; it supplies
//   static constexpr const char16_t* kCostFreeKey, kCostPaidKey  (its contact cost fields)
//   int MessageCount() const;           messages that its content takes
//   int CheckInput() const;             0, or the string id of what is missing
//   void FillFields(CKeloData& bag);    shows the bag's fields
//   void WriteFields(CKeloData* bag);   writes its fields into the bag to send
// and calls SetBody with its own controls. Main thread only.
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/TraceFrame.h"
#include "hub/CentralHub.h"
#include "ui/DestinationField.h"
#include "ui/SendCost.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

template <typename T>
class CSendBaseView3 : public QWidget {
 public:
  // Shows a bag: its destinations and the view's own fields. The view keeps a copy, so that
  // the fields it does not show (an item key, a source) go out with the send.
  HRESULT EditData(CKeloData* bag) {
    HRESULT hr = S_OK;
    CTraceFrame frame(&hr, this);
    if (!bag) return hr = E_POINTER;
    data_ = *bag;
    destination_->SetDestinations(QString::fromStdU16String(Value(KeloField::kDestNumber)));
    Self().FillFields(data_);
    return hr = BaseFormatCredits();
  }

  HRESULT BaseFormatCredits() {
    HRESULT hr = S_OK;
    CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
    const int messages = std::max(Self().MessageCount(), 1);
    const CSendCost::Totals cost = CSendCost::Cost(destination_->Entries(), T::kCostFreeKey, T::kCostPaidKey);
    countLabel_->setText(QString::fromStdU16String(CSendCost::CountText(messages)));
    creditLabel_->setText(QString::fromStdU16String(CSendCost::CreditText(messages, cost)));
    return hr;
  }

  // The address book changed: recognise the destinations again.
  void RefreshDestinations() {
    destination_->Refresh();
    BaseFormatCredits();
  }

  // Checks the input and hands the bag to the hub; then the view is cleared for the next
  // item and keeps its destinations. S_FALSE when a check failed and nothing was sent.
  HRESULT OnOK() {
    HRESULT hr = S_OK;
    CTraceFrame frame(&hr, this);
    if (const int failed = Self().CheckInput()) {
      ShowCheckFailed(failed);
      return hr = S_FALSE;
    }
    Self().WriteFields(&data_);
    const std::u16string destinations = destination_->DestNumber();
    data_.Set(KeloField::kSourceApp, u"swoop");
    data_.Set(KeloField::kDestNumber, destinations);
    if (!hub_) return hr = E_UNEXPECTED;
    // Flag 2: from the view itself, so it goes out as the user sees it.
    if (FAILED(hr = hub_->SendData(&data_, 0x02))) return hr;
    CKeloData next;
    next.Set(KeloField::kDestNumber, destinations);
    hub_->EditData(&next);
    return hr;
  }

  CDestinationField* DestinationField() const { return destination_; }
  QLabel* CountLabel() const { return countLabel_; }
  QLabel* CreditLabel() const { return creditLabel_; }
  QPushButton* SendButton() const { return send_; }
  const CKeloData& Data() const { return data_; }

 protected:
  CSendBaseView3(CCentralHub* hub, const CUserContacts* book, QWidget* parent) : QWidget(parent), hub_(hub) {
    auto* to = new QLabel(tr("Send To:"), this);
    destination_ = new CDestinationField(book, T::kCostPaidKey, this);
    destination_->setObjectName(QStringLiteral("sendTo"));
    to->setBuddy(destination_);
    // On the line of the field's first row of text.
    to->setContentsMargins(0, destination_->frameWidth() + int(destination_->document()->documentMargin()), 0,
                           0);
    QObject::connect(destination_, &QTextEdit::textChanged, this, [this] { BaseFormatCredits(); });

    countLabel_ = new QLabel(this);
    countLabel_->setObjectName(QStringLiteral("messageCount"));
    creditLabel_ = new QLabel(this);
    creditLabel_->setObjectName(QStringLiteral("creditCount"));
    creditLabel_->setForegroundRole(QPalette::PlaceholderText);
    send_ = new QPushButton(tr("Send"), this);
    send_->setObjectName(QStringLiteral("sendButton"));
    send_->setDefault(true);
    send_->setMinimumWidth(96);
    QObject::connect(send_, &QPushButton::clicked, this, [this] { OnOK(); });

    auto* pick = new QPushButton(tr("Contacts..."), this);
    pick->setObjectName(QStringLiteral("pickContacts"));
    pick->setToolTip(tr("Choose destinations from your address book"));
    QObject::connect(pick, &QPushButton::clicked, this, [this] { destination_->OpenPicker(); });

    auto* toRow = new QHBoxLayout;
    toRow->setSpacing(8);
    toRow->addWidget(to, 0, Qt::AlignTop);
    toRow->addWidget(destination_, 1);
    toRow->addWidget(pick, 0, Qt::AlignTop);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addWidget(countLabel_);
    footer->addWidget(creditLabel_);
    footer->addStretch();
    footer->addWidget(send_);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(12, 12, 12, 12);
    layout_->setSpacing(10);
    layout_->addLayout(toRow);
    layout_->addLayout(footer);
    // The label's text is the width of "Send To:" in the row, so the body lines up with it.
    labelWidth_ = to->sizeHint().width() + toRow->spacing();
  }

  // The view's own controls, between the destinations and the counts.
  void SetBody(QLayout* body) {
    body->setContentsMargins(labelWidth_, 0, 0, 0);
    layout_->insertLayout(1, body, 1);
  }

  std::u16string Value(const char16_t* name) const {
    return data_.HasField(name) ? std::u16string(const_cast<CKeloData&>(data_).GetValue(name, 0, nullptr))
                                : std::u16string();
  }

  CCentralHub* hub_;
  CKeloData data_;
  CDestinationField* destination_ = nullptr;

 private:
  T& Self() { return static_cast<T&>(*this); }
  const T& Self() const { return static_cast<const T&>(*this); }

  // Modal for the user, without holding up the program while it is open.
  void ShowCheckFailed(int messageId) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdU16String(StringTable::Get(224)),
                                QString::fromStdU16String(StringTable::Get(messageId)).trimmed(),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("itemNotSent"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->show();
  }

  QVBoxLayout* layout_ = nullptr;
  QLabel* countLabel_ = nullptr;
  QLabel* creditLabel_ = nullptr;
  QPushButton* send_ = nullptr;
  int labelWidth_ = 0;
};
