// The compose views on their own, over an address book filled by hand: recognition,
// completion, counts and costs, the checks, filling from a bag and the bag written.
#include "core/StringTable.h"
#include "hub/UserContacts.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "ui/SendContactView3.h"
#include "ui/SendMessageView3.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

std::string U8(const QString& text) { return text.toStdString(); }
std::string U8(const std::u16string& text) { return U8(QString::fromStdU16String(text)); }

void AddContact(CUserContacts& book,
                std::initializer_list<std::pair<const char16_t*, const char16_t*>> fields) {
  auto bag = std::make_unique<CKeloData>();
  bag->Set(u"item-type", u"ctct");
  for (const auto& [name, value] : fields) bag->Set(name, value);
  ASSERT_EQ(book.Add(std::move(bag)), CUserContacts::AddOutcome::kAdded);
}

// Keys as the user types them, one character at a time.
void Type(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, c.toUpper().unicode(), Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &release);
  }
}

class ComposeViewsTest : public ::testing::Test {
 protected:
  ComposeViewsTest() {
    // The user's own phone, as the address book makes it from the user's data.
    AddContact(book_, {{u"itemkey", u"myself"},
                       {u"name", u"myself"},
                       {u"number", u"+1 555 0100"},
                       {u"system-contact", u"1"},
                       {u"kelo-registered", u"1"},
                       {u"send-text-cost-free", u"1"},
                       {u"send-text-cost-paid", u"0"},
                       {u"send-ctct-cost-free", u"1"},
                       {u"send-ctct-cost-paid", u"0"},
                       {u"send-text-length-max", u"159"},
                       {u"send-text-length-firstheader", u"0"},
                       {u"send-text-length-lastheader", u"20"},
                       {u"send-text-length-splitheader", u"5"}});
    // A member of the service who costs premium credits for texts but not for contacts.
    AddContact(book_, {{u"itemkey", u"k1"},
                       {u"name", u"Ann Lee"},
                       {u"number", u"+1 555 0111"},
                       {u"kelo-registered", u"1"},
                       {u"send-text-cost-free", u"0"},
                       {u"send-text-cost-paid", u"1"},
                       {u"send-ctct-cost-free", u"1"},
                       {u"send-ctct-cost-paid", u"0"}});
    // Someone outside the service, on a network with short messages.
    AddContact(book_, {{u"itemkey", u"k2"},
                       {u"name", u"Bob"},
                       {u"number", u"5550122"},
                       {u"kelo-registered", u"0"},
                       {u"send-text-cost-free", u"0"},
                       {u"send-text-cost-paid", u"2"},
                       {u"send-text-length-max", u"100"},
                       {u"send-text-length-firstheader", u"10"},
                       {u"send-text-length-lastheader", u"10"},
                       {u"send-text-length-splitheader", u"10"}});
    AddContact(book_, {{u"itemkey", u"k3"}, {u"name", u"John"}, {u"number", u"5550133"}});
    AddContact(book_, {{u"itemkey", u"k4"}, {u"name", u"Joan"}, {u"number", u"5550144"}});
    // Headers that leave no room for text.
    AddContact(book_, {{u"itemkey", u"k5"},
                       {u"name", u"Tiny"},
                       {u"number", u"5550155"},
                       {u"send-text-length-max", u"5"},
                       {u"send-text-length-firstheader", u"0"},
                       {u"send-text-length-lastheader", u"0"},
                       {u"send-text-length-splitheader", u"10"}});
  }

  void Show(const char16_t* destinations, const QString& message) {
    messageView_.DestinationField()->SetDestinations(QString::fromStdU16String(destinations));
    messageView_.MessageEdit()->setPlainText(message);
  }
  QMessageBox* CheckBox(QWidget* view) { return view->findChild<QMessageBox*>("itemNotSent"); }
  void CloseCheckBoxes(QWidget* view) {
    while (QMessageBox* box = CheckBox(view)) delete box;
  }

  IsolatedEnvironment env_;
  CUserContacts book_;
  CSendMessageView3 messageView_{nullptr, &book_};
  CSendContactView3 contactView_{nullptr, &book_};
};

TEST_F(ComposeViewsTest, CountsAndCreditsFollowTheDestinationsAndTheLength) {
  struct Case {
    const char16_t* destinations;
    int length;
    const char* count;
    const char* credits;
  } cases[] = {
      // Numbers outside the book: 139 characters fit one message, 140 take two.
      {u"5550001", 139, "1 message", "1 Premium credit"},
      {u"5550001", 140, "2 messages", "2 Premium credits"},
      {u"5550001, 5550002", 300, "3 messages", "6 Premium credits"},
      {u"5550001", 1217, "8 messages", "8 Premium credits"},
      {u"5550001", 1218, "9 messages", "9 Premium credits"},
      // No text, no message: nothing to count nor to charge.
      {u"", 0, "", ""},
      {u"5550001", 0, "", ""},
      {u"myself", 10, "1 message", "1 FREE credit"},
      {u"myself", 300, "3 messages", "3 FREE credits"},
      {u"MYSELF, 5550001", 200, "2 messages", "2 FREE credits, 2 Premium credits"},
      // Blanks and empty pieces are no destinations.
      {u" , ,5550001 ,", 10, "1 message", "1 Premium credit"},
      // The shortest limit and the longest headers among the destinations count.
      {u"Bob", 80, "1 message", "2 Premium credits"},
      {u"Bob", 81, "2 messages", "4 Premium credits"},
      {u"Bob, myself", 70, "1 message", "1 FREE credit, 2 Premium credits"},
      {u"Bob, myself", 71, "2 messages", "2 FREE credits, 4 Premium credits"},
      // A contact that only begins like the destination is not it.
      {u"Bo", 10, "1 message", "1 Premium credit"},
      // A member reached by number.
      {u"+1 555 0111", 10, "1 message", "1 Premium credit"},
      // Headers longer than the limit: the text goes whole, never a negative count.
      {u"Tiny", 50, "1 message", ""},
  };
  for (const Case& c : cases) {
    Show(c.destinations, QString(c.length, u'x'));
    EXPECT_EQ(U8(messageView_.CountLabel()->text()), c.count) << U8(c.destinations) << " / " << c.length;
    EXPECT_EQ(U8(messageView_.CreditLabel()->text()), c.credits) << U8(c.destinations) << " / " << c.length;
  }
}

TEST_F(ComposeViewsTest, AContactIsOneMessageAtTheContactCosts) {
  struct Case {
    const char16_t* destinations;
    const char* credits;
  } cases[] = {
      {u"Ann Lee", "1 FREE credit"},  // free for contacts, where a text would cost premium
      {u"myself, 5550001", "1 FREE credit, 1 Premium credit"},
      {u"5550001, 5550002, 5550003", "3 Premium credits"},
  };
  contactView_.NameEdit()->setText(QStringLiteral("Cy"));
  for (const Case& c : cases) {
    contactView_.DestinationField()->SetDestinations(QString::fromStdU16String(c.destinations));
    EXPECT_EQ(U8(contactView_.CountLabel()->text()), "1 message") << U8(c.destinations);
    EXPECT_EQ(U8(contactView_.CreditLabel()->text()), c.credits) << U8(c.destinations);
  }
  // No card yet, or one that only goes into the book: nothing to count or pay.
  contactView_.AddOnlyBox()->setChecked(true);
  EXPECT_EQ(U8(contactView_.CountLabel()->text()), "");
  contactView_.AddAndSendButton()->setChecked(true);
  EXPECT_EQ(U8(contactView_.CountLabel()->text()), "1 message");
  contactView_.NameEdit()->setText(QStringLiteral("  "));
  EXPECT_EQ(U8(contactView_.CountLabel()->text()), "");
  EXPECT_EQ(U8(contactView_.CreditLabel()->text()), "");
}

TEST_F(ComposeViewsTest, RecognisedDestinationsAreUnderlinedAndColouredByCost) {
  const QColor green(0, 128, 0), olive(128, 128, 0);
  struct Case {
    const char* destination;
    bool underlined;
    QColor colour;  // invalid: not coloured
  } cases[] = {
      {"myself", true, green},       // free to send
      {"ann lee", true, olive},      // a member, at a premium cost
      {"+1 555 0111", true, olive},  // the same member by number
      {"Bob", true, QColor()},       // known, neither free nor a member
      {"555012", false, QColor()},   // only the beginning of a number
      {"5550999", false, QColor()},  // nobody in the book
  };
  QString text;
  std::vector<int> starts;
  for (const Case& c : cases) {
    if (!text.isEmpty()) text += QStringLiteral(", ");
    starts.push_back(int(text.size()));
    text += QString::fromUtf8(c.destination);
  }
  messageView_.DestinationField()->SetDestinations(text);
  QApplication::processEvents();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const QString destination = QString::fromUtf8(c.destination);
    for (int at : {starts[i], starts[i] + int(destination.size()) - 1}) {
      const QTextCharFormat format = messageView_.DestinationField()->FormatAt(at);
      EXPECT_EQ(format.fontUnderline(), c.underlined) << c.destination << " at " << at;
      if (c.colour.isValid()) {
        EXPECT_EQ(format.foreground().color(), c.colour) << c.destination;
        EXPECT_EQ(format.fontWeight(), QFont::Bold) << c.destination;
      } else {
        EXPECT_EQ(format.foreground().style(), Qt::NoBrush) << c.destination;
      }
    }
  }
  // The separator between two destinations stays plain.
  EXPECT_FALSE(messageView_.DestinationField()->FormatAt(starts[1] - 2).fontUnderline());

  // The colour follows the view's own cost: free for contacts, so green on the contact view.
  contactView_.DestinationField()->SetDestinations(QStringLiteral("Ann Lee"));
  QApplication::processEvents();
  EXPECT_EQ(contactView_.DestinationField()->FormatAt(0).foreground().color(), green);
}

TEST_F(ComposeViewsTest, UnknownDestinationsAreMarkedWithAReason) {
  struct Case {
    const char* destination;
    bool marked;
  } cases[] = {
      {"Ann Lee", false},        // a contact's name
      {"myself", false},         // the user's own entry
      {"5550999", false},        // a number outside the book
      {"+1 (555) 0199", false},  // written as numbers are
      {"Zed", true},             // no contact of that name
      {"Jo", true},              // only the beginning of names
      {"555-O1OO", true},        // letters among the digits
      {"12", true},              // too short for any number
  };
  QString text;
  std::vector<int> starts;
  for (const Case& c : cases) {
    if (!text.isEmpty()) text += QStringLiteral(", ");
    starts.push_back(int(text.size()));
    text += QString::fromUtf8(c.destination);
  }
  messageView_.DestinationField()->SetDestinations(text);
  QApplication::processEvents();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const QTextCharFormat format = messageView_.DestinationField()->FormatAt(starts[i]);
    EXPECT_EQ(format.underlineStyle() == QTextCharFormat::WaveUnderline, cases[i].marked)
        << cases[i].destination;
    EXPECT_EQ(format.toolTip().isEmpty(), !cases[i].marked) << cases[i].destination;
    if (cases[i].marked) {
      EXPECT_EQ(format.foreground().color(), QColor(CDestinationField::kUnknownColour));
    }
  }
}

TEST_F(ComposeViewsTest, TheMessageCountLimitAndSendFollowTheTyping) {
  struct Case {
    const char* what;
    int length;
    bool sendEnabled;
    const char* count;
    const char* limit;  // null: not shown
  } cases[] = {
      {"empty", 0, false, "", nullptr},
      {"one part", 139, true, "1 message", nullptr},
      {"two parts", 140, true, "2 messages", "(at most 8)"},
      {"at the limit", 1217, true, "8 messages", "(at most 8)"},
      {"over the limit", 1218, false, "9 messages", "(too long: at most 8)"},
      {"emptied again", 0, false, "", nullptr},
  };
  for (const Case& c : cases) {
    Show(u"5550001", QString(c.length, u'x'));
    EXPECT_EQ(messageView_.SendButton()->isEnabled(), c.sendEnabled) << c.what;
    EXPECT_EQ(U8(messageView_.CountLabel()->text()), c.count) << c.what;
    EXPECT_EQ(messageView_.LimitLabel()->isVisibleTo(&messageView_), c.limit != nullptr) << c.what;
    if (c.limit) {
      EXPECT_EQ(U8(messageView_.LimitLabel()->text()), c.limit) << c.what;
    }
  }
  // Typed one key at a time, the first character enables Send.
  Type(messageView_.MessageEdit(), QStringLiteral("h"));
  EXPECT_TRUE(messageView_.SendButton()->isEnabled());
  // Without a hub there is no balance to show.
  EXPECT_FALSE(messageView_.BalanceLabel()->isVisibleTo(&messageView_));
}

TEST_F(ComposeViewsTest, TheContactFieldsLineUpWithTheSendToField) {
  contactView_.resize(800, 600);
  contactView_.show();
  QApplication::processEvents();
  const auto edges = [this](const QWidget* w) {
    const QPoint at = w->mapTo(&contactView_, QPoint());
    return std::pair{at.x(), at.x() + w->width()};
  };
  const auto [left, right] = edges(contactView_.DestinationField());
  for (const QWidget* field : {static_cast<QWidget*>(contactView_.NameEdit()), static_cast<QWidget*>(contactView_.NumberEdit())})
    EXPECT_EQ(edges(field), std::pair(left, right)) << field->objectName().toStdString();
  EXPECT_EQ(contactView_.AddOnlyBox()->mapTo(&contactView_, QPoint()).x(), left);
}

TEST_F(ComposeViewsTest, AContactAddedLaterIsRecognisedWhenTheBookChanges) {
  Show(u"Dora", QStringLiteral("hi"));
  QApplication::processEvents();
  EXPECT_FALSE(messageView_.DestinationField()->FormatAt(0).fontUnderline());
  EXPECT_EQ(U8(messageView_.CreditLabel()->text()), "1 Premium credit");
  AddContact(book_, {{u"itemkey", u"k9"},
                     {u"name", u"Dora"},
                     {u"number", u"5550199"},
                     {u"kelo-registered", u"1"},
                     {u"send-text-cost-free", u"1"},
                     {u"send-text-cost-paid", u"0"}});
  messageView_.RefreshDestinations();
  QApplication::processEvents();
  EXPECT_TRUE(messageView_.DestinationField()->FormatAt(0).fontUnderline());
  EXPECT_EQ(U8(messageView_.CreditLabel()->text()), "1 FREE credit");
}

TEST_F(ComposeViewsTest, TypingTheBeginningOfANameCompletesIt) {
  CDestinationField* field = messageView_.DestinationField();
  // Joan sorts before John, so "jo" becomes Joan; the completed part stays selected.
  Type(field, QStringLiteral("jo"));
  EXPECT_EQ(U8(field->toPlainText()), "joan");
  EXPECT_EQ(U8(field->textCursor().selectedText()), "an");
  // The next letter replaces the completion and completes again.
  Type(field, QStringLiteral("h"));
  EXPECT_EQ(U8(field->toPlainText()), "john");
  EXPECT_EQ(field->Entries().at(0).itemKey, u"k3");
  // A second destination completes on its own, numbers too.
  field->moveCursor(QTextCursor::End);
  Type(field, QStringLiteral(", 555012"));
  EXPECT_EQ(U8(field->toPlainText()), "john, 5550122");
  // Nothing is completed in the middle of a destination, nor without a match.
  field->SetDestinations(QStringLiteral("Bob"));
  QTextCursor cursor = field->textCursor();
  cursor.setPosition(1);
  field->setTextCursor(cursor);
  Type(field, QStringLiteral("o"));
  EXPECT_EQ(U8(field->toPlainText()), "Boob");
  field->SetDestinations(QString());
  Type(field, QStringLiteral("zq"));
  EXPECT_EQ(U8(field->toPlainText()), "zq");
  // Enter does not break the line of destinations.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QApplication::sendEvent(field, &enter);
  EXPECT_EQ(U8(field->toPlainText()), "zq");
}

TEST_F(ComposeViewsTest, DestNumberJoinsTheDestinationsAndNamesTheUserAsMyself) {
  struct Case {
    const char16_t* typed;
    const char16_t* written;
  } cases[] = {
      {u"Ann Lee, 5550001", u"Ann Lee,5550001"},
      {u"+1 555 0100", u"myself"},  // the user's own number
      {u"MySelf", u"myself"},
      {u" 5550001 , , Bob,", u"5550001,Bob"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    messageView_.DestinationField()->SetDestinations(QString::fromStdU16String(c.typed));
    EXPECT_EQ(U8(messageView_.DestinationField()->DestNumber()), U8(c.written)) << U8(c.typed);
  }
}

TEST_F(ComposeViewsTest, TheChecksStopASendWithTheirMessage) {
  struct Case {
    const char* what;
    std::function<void()> fill;
    QWidget* view;
    std::function<HRESULT()> ok;
    const char* message;  // null: the checks pass
  } cases[] = {
      {"no text", [&] { Show(u"5550001", QString()); }, &messageView_, [&] { return messageView_.OnOK(); },
       "Please enter some text in the message field."},
      {"9 messages", [&] { Show(u"5550001", QString(1218, u'x')); }, &messageView_,
       [&] { return messageView_.OnOK(); },
       "Your message is too long to send.  Please shorten it and try again."},
      {"8 messages", [&] { Show(u"5550001", QString(1217, u'x')); }, &messageView_,
       [&] { return messageView_.OnOK(); }, nullptr},
      {"no name",
       [&] {
         contactView_.NameEdit()->setText(QStringLiteral("  "));
         contactView_.NumberEdit()->setText(QStringLiteral("555"));
       },
       &contactView_, [&] { return contactView_.OnOK(); }, "Please enter a name for your contact."},
      {"no number",
       [&] {
         contactView_.NameEdit()->setText(QStringLiteral("Ada"));
         contactView_.NumberEdit()->clear();
       },
       &contactView_, [&] { return contactView_.OnOK(); }, "Please enter a phone number for your contact"},
      {"name and number",
       [&] {
         contactView_.NameEdit()->setText(QStringLiteral("Ada"));
         contactView_.NumberEdit()->setText(QStringLiteral("555"));
       },
       &contactView_, [&] { return contactView_.OnOK(); }, nullptr},
  };
  for (const Case& c : cases) {
    c.fill();
    // Send is only offered when the checks would pass.
    EXPECT_EQ(c.view->findChild<QPushButton*>("sendButton")->isEnabled(), c.message == nullptr) << c.what;
    const HRESULT hr = c.ok();
    QMessageBox* box = CheckBox(c.view);
    if (c.message) {
      EXPECT_EQ(hr, S_FALSE) << c.what;
      ASSERT_NE(box, nullptr) << c.what;
      EXPECT_EQ(U8(box->windowTitle()), "Item not sent") << c.what;
      EXPECT_EQ(U8(box->text()), c.message) << c.what;
    } else {
      // Past the checks; with no hub to take it, nothing is sent.
      EXPECT_EQ(hr, E_UNEXPECTED) << c.what;
      EXPECT_EQ(box, nullptr) << c.what;
    }
    CloseCheckBoxes(c.view);
  }
}

TEST_F(ComposeViewsTest, FillingFromABagShowsItsFields) {
  CKeloData contact;
  contact.Set(u"item-type", u"ctct");
  contact.Set(u"name", u"Ada Lovelace");
  contact.Set(u"number", u"+44 20 7946 0000");
  contact.Set(u"address-street", u"12 St James's Square");
  contact.Set(u"address-street-suite", u"");
  contact.Set(u"address-city", u"London");
  contact.Set(u"address-province", u"Westminster");
  contact.Set(u"address-zip", u"SW1Y");
  contact.Set(u"address-zip4", u"4LB");
  contact.Set(u"email", u"ada@example.org");
  contact.Set(u"dest-number", u"myself,5550001");
  contact.Set(u"send-only", u"1");

  // The message view writes a contact without a message as text.
  ASSERT_EQ(messageView_.EditData(&contact), S_OK);
  EXPECT_EQ(
      U8(messageView_.MessageText()),
      "Ada Lovelace\n+44 20 7946 0000\n12 St James's Square\nLondon Westminster SW1Y-4LB\nada@example.org");
  EXPECT_EQ(U8(messageView_.DestinationField()->toPlainText()), "myself,5550001");
  EXPECT_EQ(U8(messageView_.CountLabel()->text()), "1 message");
  EXPECT_EQ(U8(messageView_.CreditLabel()->text()), "1 FREE credit, 1 Premium credit");
  EXPECT_EQ(CSendMessageView3::ContactAsText(contact),
            u"Ada Lovelace\r\n+44 20 7946 0000\r\n12 St James's Square\r\nLondon Westminster SW1Y-4LB\r\n"
            u"ada@example.org");

  ASSERT_EQ(contactView_.EditData(&contact), S_OK);
  EXPECT_EQ(U8(contactView_.NameEdit()->text()), "Ada Lovelace");
  EXPECT_EQ(U8(contactView_.NumberEdit()->text()), "+44 20 7946 0000");
  EXPECT_TRUE(contactView_.SendOnlyBox()->isChecked());

  // A message wins over the contact; its CR-LF pairs become single line breaks.
  CKeloData text;
  text.Set(u"item-type", u"ctct");
  text.Set(u"message", u"one\r\ntwo");
  ASSERT_EQ(messageView_.EditData(&text), S_OK);
  EXPECT_EQ(U8(messageView_.MessageText()), "one\ntwo");
  EXPECT_EQ(U8(messageView_.DestinationField()->toPlainText()), "");
  // Only the zip code of an address with nothing else.
  CKeloData bare;
  bare.Set(u"item-type", u"ctct");
  bare.Set(u"address-postalcode", u"H0H 0H0");
  EXPECT_EQ(CSendMessageView3::ContactAsText(bare), u"H0H 0H0");
}

TEST_F(ComposeViewsTest, TheBagWrittenCarriesTheViewsFields) {
  CKeloData bag;
  bag.Set(u"item-type", u"ctct");
  bag.Set(u"function", u"update-data");
  bag.Set(u"itemkey", u"k2");
  bag.Set(u"name", u"Bob");
  bag.Set(u"number", u"5550122");
  contactView_.EditData(&bag);
  contactView_.NumberEdit()->setText(QStringLiteral("5550123"));
  contactView_.VCardBox()->setChecked(true);
  contactView_.DestinationField()->SetDestinations(QStringLiteral("+1 555 0100, Ann Lee"));
  contactView_.OnOK();  // no hub: the bag is written, nothing is sent
  CKeloData written = contactView_.Data();
  EXPECT_EQ(U8(written.GetValue(u"function")), "update-data");  // an edit stays an edit
  EXPECT_EQ(U8(written.GetValue(u"itemkey")), "k2");
  EXPECT_EQ(U8(written.GetValue(u"number")), "5550123");
  EXPECT_EQ(U8(written.GetValue(u"send-as-vcard")), "1");
  EXPECT_EQ(U8(written.GetValue(u"item-type")), "ctct");
  EXPECT_EQ(U8(written.GetValue(u"source-app")), "swoop");
  EXPECT_EQ(U8(written.GetValue(u"dest-number")), "myself,Ann Lee");

  // Where the contact goes is one choice: picking one clears the others.
  struct Case {
    const char* what;
    QRadioButton* choice;
    const char* function;
    const char* sendOnlyField;  // null: absent
  } cases[] = {
      {"only send", contactView_.SendOnlyBox(), "send-data", "1"},
      {"only add", contactView_.AddOnlyBox(), "add-data", nullptr},
      {"send and add", contactView_.AddAndSendButton(), "send-data", nullptr},
  };
  for (const Case& c : cases) {
    CKeloData fresh;
    fresh.Set(u"item-type", u"ctct");
    contactView_.EditData(&fresh);
    contactView_.NameEdit()->setText(QStringLiteral("Ada"));
    contactView_.NumberEdit()->setText(QStringLiteral("555"));
    c.choice->click();
    for (QRadioButton* other :
         {contactView_.SendOnlyBox(), contactView_.AddOnlyBox(), contactView_.AddAndSendButton()})
      EXPECT_EQ(other->isChecked(), other == c.choice) << c.what;
    EXPECT_EQ(contactView_.VCardBox()->isEnabled(), c.choice != contactView_.AddOnlyBox()) << c.what;
    contactView_.OnOK();
    CKeloData out = contactView_.Data();
    EXPECT_EQ(U8(out.GetValue(u"function")), c.function) << c.what;
    EXPECT_EQ(out.HasField(u"send-only") != 0, c.sendOnlyField != nullptr) << c.what;
    if (c.sendOnlyField) {
      EXPECT_EQ(U8(out.GetValue(u"send-only")), c.sendOnlyField);
    }
  }

  Show(u"Bob", QStringLiteral("line one\nline two"));
  messageView_.OnOK();
  CKeloData message = messageView_.Data();
  EXPECT_EQ(U8(message.GetValue(u"message")), "line one\nline two");
  EXPECT_EQ(U8(message.GetValue(u"function")), "send-data");
  EXPECT_EQ(U8(message.GetValue(u"item-type")), "text");
  EXPECT_EQ(U8(message.GetValue(u"dest-number")), "Bob");
}

}  // namespace
