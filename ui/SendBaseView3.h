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
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "hub/CentralHub.h"
#include "ui/DestinationField.h"
#include "ui/ElidedLabel.h"
#include "ui/SendCost.h"

#include <QHBoxLayout>
#include <QKeyEvent>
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

  // The counts, the limit, the balance and whether Send may be pressed, as the input stands;
  // an empty text shows no count at all.
  HRESULT BaseFormatCredits() {
    HRESULT hr = S_OK;
    CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
    const int messages = Self().MessageCount();
    const CSendCost::Totals cost = CSendCost::Cost(destination_->Entries(), T::kCostFreeKey, T::kCostPaidKey);
    countLabel_->setText(messages > 0 ? Q(CSendCost::CountText(messages)) : QString());
    creditLabel_->setText(messages > 0 ? Q(CSendCost::CreditText(messages, cost)) : QString());
    ShowLimit(messages);
    const std::u16string balance =
        hub_ ? CSendCost::BalanceText(CreditsOf(KeloField::kCreditsFree), CreditsOf(KeloField::kCreditsPaid))
             : std::u16string();
    balanceLabel_->SetFullText(balance.empty() ? QString() : tr("You have %1").arg(Q(balance)));
    balanceLabel_->setVisible(!balance.empty());
    send_->setEnabled(Self().CheckInput() == 0);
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
    const std::u16string typedDestinations = destination_->toPlainText().toStdU16String();
    data_.Set(KeloField::kSourceApp, u"swoop");
    data_.Set(KeloField::kDestNumber, destinations);
    if (!hub_) return hr = E_UNEXPECTED;
    // Flag 2: from the view itself, so it goes out as the user sees it.
    if (FAILED(hr = hub_->SendData(&data_, 0x02))) return hr;
    // The destinations stay as the user wrote them, spaces and all.
    CKeloData next;
    next.Set(KeloField::kDestNumber, typedDestinations);
    hub_->EditData(&next);
    return hr;
  }

  // What the page holds as the user left it, typed but not sent: its bag with the fields
  // and destinations as they stand.
  CKeloData Draft() {
    CKeloData draft = data_;
    Self().WriteFields(&draft);
    draft.Set(KeloField::kDestNumber, destination_->toPlainText().toStdU16String());
    return draft;
  }

  CDestinationField* DestinationField() const { return destination_; }
  QLabel* CountLabel() const { return countLabel_; }
  QLabel* CreditLabel() const { return creditLabel_; }
  QLabel* LimitLabel() const { return limitLabel_; }
  CElidedLabel* BalanceLabel() const { return balanceLabel_; }
  QPushButton* SendButton() const { return send_; }
  const CKeloData& Data() const { return data_; }

 protected:
  CSendBaseView3(CCentralHub* hub, const CUserContacts* book, QWidget* parent) : QWidget(parent), hub_(hub) {
    auto* to = new QLabel(tr("Sen&d To:"), this);
    toLabel_ = to;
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
    limitLabel_ = new QLabel(this);
    limitLabel_->setObjectName(QStringLiteral("messageLimit"));
    // Shortened rather than clipped when a narrow window leaves it little room.
    balanceLabel_ = new CElidedLabel(this);
    balanceLabel_->setObjectName(QStringLiteral("creditBalance"));
    balanceLabel_->setForegroundRole(QPalette::PlaceholderText);
    send_ = new QPushButton(tr("&Send"), this);
    send_->setObjectName(QStringLiteral("sendButton"));
    send_->setDefault(true);
    // Outside a dialog a button takes Enter only when asked to.
    send_->setAutoDefault(true);
    send_->setMinimumWidth(96);
    QObject::connect(send_, &QPushButton::clicked, this, [this] { OnOK(); });

    auto* pick = new QPushButton(tr("C&ontacts..."), this);
    pick_ = pick;
    pick->setObjectName(QStringLiteral("pickContacts"));
    pick->setAutoDefault(true);
    pick->setToolTip(tr("Choose destinations from your address book"));
    QObject::connect(pick, &QPushButton::clicked, this, [this] { destination_->OpenPicker(); });

    auto* toRow = new QHBoxLayout;
    toRow->setSpacing(kLabelSpacing);
    toRow->addWidget(to, 0, Qt::AlignTop);
    toRow->addWidget(destination_, 1);
    toRow->addWidget(pick, 0, Qt::AlignTop);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addWidget(countLabel_);
    footer->addWidget(limitLabel_);
    footer->addWidget(creditLabel_);
    footer->addWidget(balanceLabel_, 1);
    footer->addWidget(send_);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(12, 12, 12, 12);
    layout_->setSpacing(10);
    layout_->addLayout(toRow);
    layout_->addLayout(footer);
    // The label's text is the width of "Send To:" in the row, so the body lines up with it.
    labelWidth_ = to->sizeHint().width() + toRow->spacing();
  }

  static constexpr int kLabelSpacing = 8;
  enum class Indent { kUnderField, kNone };

  // The view's own controls, between the destinations and the counts: under the "Send To"
  // field, or from the left edge for a body that has labels of its own in that column.
  void SetBody(QLayout* body, Indent indent = Indent::kUnderField) {
    // A body with labels of its own ends where "Send To" ends, not under "Contacts...".
    const int right = indent == Indent::kNone ? pick_->sizeHint().width() + kLabelSpacing : 0;
    body->setContentsMargins(indent == Indent::kUnderField ? labelWidth_ : 0, 0, right, 0);
    layout_->insertLayout(1, body, 1);
  }

  // Gives the body's labels and "Send To:" one width, the widest of them, so that their
  // fields start on one line.
  void AlignLabels(std::initializer_list<QLabel*> labels) {
    int width = toLabel_->sizeHint().width();
    for (QLabel* label : labels) width = std::max(width, label->sizeHint().width());
    toLabel_->setMinimumWidth(width);
    for (QLabel* label : labels) label->setMinimumWidth(width);
    labelWidth_ = width + kLabelSpacing;
  }
  // Tab walks the destinations, the view's own controls in the order given, then Send.
  void ChainFocus(std::initializer_list<QWidget*> body) {
    QWidget* previous = pick_;
    QWidget::setTabOrder(destination_, pick_);
    for (QWidget* next : body) {
      QWidget::setTabOrder(previous, next);
      previous = next;
    }
    QWidget::setTabOrder(previous, send_);
  }

  // Enter that no control took (a single-line field, a choice) sends, as Send would.
  void keyPressEvent(QKeyEvent* event) override {
    if (IsEnterKey(event) && !(event->modifiers() & ~(Qt::KeypadModifier | Qt::ControlModifier))) {
      OnOK();
      return;
    }
    QWidget::keyPressEvent(event);
  }

  static bool IsEnterKey(const QKeyEvent* event) {
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  }

  // Where the fields begin, from the view's content edge.
  int LabelWidth() const { return labelWidth_; }

  std::u16string Value(const char16_t* name) const {
    return data_.HasField(name) ? std::u16string(const_cast<CKeloData&>(data_).GetValue(name, 0, nullptr))
                                : std::u16string();
  }

  CCentralHub* hub_;
  CKeloData data_;
  CDestinationField* destination_ = nullptr;

 private:
  static QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

  // A text cut into several messages says how many it may take at most, in red once over.
  void ShowLimit(int messages) {
    const bool over = messages > CSendCost::kMaxMessages;
    limitLabel_->setText(over ? tr("(too long: at most %1)").arg(CSendCost::kMaxMessages)
                              : tr("(at most %1)").arg(CSendCost::kMaxMessages));
    limitLabel_->setStyleSheet(over ? QStringLiteral("color: #c00000;") : QString());
    limitLabel_->setVisible(messages > 1);
  }

  // The account's credits as the service last told them; -1 while unknown.
  int64_t CreditsOf(const char16_t* name) const {
    const std::u16string value = hub_->UserValue(name);
    return value.empty() ? -1 : Strings::ToInt(value);
  }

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
  QLabel* limitLabel_ = nullptr;
  CElidedLabel* balanceLabel_ = nullptr;
  QPushButton* send_ = nullptr;
  QLabel* toLabel_ = nullptr;
  QPushButton* pick_ = nullptr;
  int labelWidth_ = 0;
};
