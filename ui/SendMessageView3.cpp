/*
 * Builds the text-message compose view on a CSendBaseView3 base: a plain-text editor with a
 * character count under it, plus the count, check, fill and write members declared for that
 * template. Every length and every stored text goes through MessageText, which turns CR LF pairs
 * into single line feeds. Because of that, the count shown, the message count priced and the text
 * written all agree. A bag that holds a contact instead of a message is turned into text by
 * ContactAsText.
 */
#include "ui/SendMessageView3.h"

#include <QPlainTextEdit>
#include "core/KeloFieldNames.h"

namespace {

// Empty when the bag lacks the field, so callers test with empty() alone.
std::u16string FieldOf(CKeloData& bag, const char16_t* name) {
  return bag.HasField(name) ? std::u16string(bag.GetValue(name, 0, nullptr)) : std::u16string();
}

// One pass: erasing each CR in place cost the square of the text's length.
std::u16string CrLfToLf(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t from = 0;
  // Each step copies up to the CR and restarts at the LF after it: "a\r\nb" copies "a", then the
  // tail "\nb", giving "a\nb"; a lone CR is kept.
  for (size_t at; (at = text.find(u"\r\n", from)) != std::u16string::npos; from = at + 1) {
    out.append(text, from, at - from);
  }
  out.append(text, from);
  return out;
}

}  // namespace

CSendMessageView3::CSendMessageView3(CCentralHub* hub, const CUserContacts* book, QWidget* parent)
    : CSendBaseView3(hub, book, parent) {
  setObjectName(QStringLiteral("messageView"));
  message_ = new QPlainTextEdit(this);
  message_->setObjectName(QStringLiteral("messageText"));
  message_->setPlaceholderText(tr("Type your message"));
  // Tab moves the focus on instead of typing a tab into the text.
  message_->setTabChangesFocus(true);
  // Enter makes a new line in the text, so sending from it takes Ctrl+Enter.
  message_->installEventFilter(this);
  SendButton()->setToolTip(tr("Send the message (Ctrl+Enter from the text)"));
  characters_ = new QLabel(this);
  characters_->setObjectName(QStringLiteral("characterCount"));
  characters_->setForegroundRole(QPalette::PlaceholderText);
  characters_->setAlignment(Qt::AlignRight);
  // Each edit refreshes both the count line and the credit figures.
  QObject::connect(message_, &QPlainTextEdit::textChanged, this, [this] {
    ShowCharacters();
    BaseFormatCredits();
  });
  auto* body = new QVBoxLayout;
  body->setSpacing(2);
  body->addWidget(message_, 1);
  body->addWidget(characters_);
  SetBody(body);
  ChainFocus({message_});
  ShowCharacters();
  BaseFormatCredits();
}

bool CSendMessageView3::eventFilter(QObject* watched, QEvent* event) {
  if (watched == message_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // The key press is consumed so no line break is typed; every other event goes on to the base
    // filter.
    if (IsEnterKey(key) && (key->modifiers() & Qt::ControlModifier)) {
      OnOK();
      return true;
    }
  }
  return CSendBaseView3::eventFilter(watched, event);
}

void CSendMessageView3::ShowCharacters() {
  // Counts MessageText, the same length that MessageCount prices.
  const qsizetype count = qsizetype(MessageText().size());
  characters_->setText(count == 1 ? tr("1 character") : tr("%1 characters").arg(count));
}

std::u16string CSendMessageView3::MessageText() const {
  return CrLfToLf(message_->toPlainText().toStdU16String());
}

std::u16string CSendMessageView3::ContactAsText(CKeloData& bag) {
  std::u16string text;
  // Name, number and both street lines each end in CR LF. City, state and province then share one
  // line, each followed by a space, and zip, "-zip4" and postal code come after them. Email goes
  // last on a line of its own. A bag with name "Ann", city "Rye" and zip "12345" gives "Ann\r\nRye
  // 12345".
  for (const char16_t* name :
       {KeloField::kName, KeloField::kNumber, u"address-street", u"address-street-suite"}) {
    const std::u16string value = FieldOf(bag, name);
    if (!value.empty()) text += value + u"\r\n";
  }
  for (const char16_t* name : {u"address-city", u"address-state", u"address-province"}) {
    const std::u16string value = FieldOf(bag, name);
    if (!value.empty()) text += value + u" ";
  }
  text += FieldOf(bag, u"address-zip");
  const std::u16string zip4 = FieldOf(bag, u"address-zip4");
  if (!zip4.empty()) text += u"-" + zip4;
  text += FieldOf(bag, u"address-postalcode");
  const std::u16string email = FieldOf(bag, u"email");
  if (!email.empty()) text += u"\r\n" + email;
  return text;
}

// The length counted is that of the text sent, where a line break is one character.
int CSendMessageView3::MessageCount() const {
  // Gives 0 for an empty text, since CSendCost returns 0 for a length of 0 or less.
  return CSendCost::MessageCount(destination_->Entries(), int64_t(MessageText().size()));
}

int CSendMessageView3::CheckInput() const {
  const int count = MessageCount();
  // An empty text and a text past kMaxMessages each get their own code; 0 lets the send go ahead.
  if (count == 0) return 225;
  if (count > CSendCost::kMaxMessages) return 229;
  return 0;
}

void CSendMessageView3::FillFields(CKeloData& bag) {
  std::u16string message = FieldOf(bag, KeloField::kMessage);
  // A contact bag supplies the text only when it has no message of its own.
  if (message.empty() && FieldOf(bag, KeloField::kItemType) == KeloItemType::kContact)
    message = ContactAsText(bag);
  // The CR LF lines of ContactAsText become line feeds before they reach the editor.
  message_->setPlainText(QString::fromStdU16String(CrLfToLf(message)));
}

void CSendMessageView3::WriteFields(CKeloData* bag) {
  bag->Set(KeloField::kMessage, MessageText());
  // Whatever function and item type the bag held, it leaves as a text to send.
  bag->Set(KeloField::kFunction, KeloFunction::kSendData);
  bag->Set(KeloField::kItemType, KeloItemType::kText);
}
