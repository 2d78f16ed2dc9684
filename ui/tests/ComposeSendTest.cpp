// The compose views in the signed-in main window against a real kelo-service: what the
// window hands them, and a send from them that lands in the service's outbox.
#include "core/Strings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/messages/Clipboard.h"
#include "queue/tests/support/ServiceProcess.h"
#include "ui/SendContactView3.h"
#include "ui/SendMessageView3.h"
#include "ui/tests/support/ServiceWindowFixture.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

namespace {

using namespace std::chrono_literals;

class ComposeSendTest : public ServiceWindowFixture {
 protected:
  std::string Outbox() {
    std::string output;
    service_.Admin({"outbox"}, &output);
    return output;
  }
};

TEST_F(ComposeSendTest, SendFromTheMessageViewLandsInTheOutbox) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  CSendMessageView3* view = Dialog()->MessageView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Find<QWidget>("messageView"), view);
  EXPECT_EQ(Window()->Tabs()->widget(CMainWindow::kMessagePage), view);
  // A new message is addressed to the user's own phone, which is free.
  ASSERT_EQ(Dialog()->OnSysTrayNewMessage(), S_OK);
  EXPECT_EQ(view->DestinationField()->toPlainText().toStdString(), "myself");
  EXPECT_TRUE(view->DestinationField()->FormatAt(0).fontUnderline());

  view->DestinationField()->SetDestinations(QStringLiteral("myself, myself"));
  view->MessageEdit()->setPlainText(QStringLiteral("Compose view says hello\nsecond line"));
  EXPECT_EQ(view->CreditLabel()->text().toStdString(), "2 FREE credits");
  view->SendButton()->click();
  ASSERT_TRUE(PumpUntil([&] { return Outbox().find("Compose view says hello") != std::string::npos; }))
      << Outbox();
  // Ready for the next text, to the same destinations as the user wrote them.
  EXPECT_EQ(view->MessageEdit()->toPlainText().toStdString(), "");
  EXPECT_EQ(view->DestinationField()->toPlainText().toStdString(), "myself, myself");
}

TEST_F(ComposeSendTest, DecliningPremiumCreditsKeepsTheMessageInTheComposePage) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  CUserSettings().SetAskForPremiumSend(true);
  CSendMessageView3* view = Dialog()->MessageView();
  // The balance the service gave at sign-in stands beside the counts.
  EXPECT_EQ(view->BalanceLabel()->FullText().toStdString(), "You have 5 FREE credits, 12 Premium credits");
  // A number outside the book costs premium credits: 2 messages to it take 2.
  const QString text = QString(150, u'p') + QStringLiteral(" premium hello");
  view->DestinationField()->SetDestinations(QStringLiteral("5559999"));
  view->MessageEdit()->setPlainText(text);
  view->SendButton()->click();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (box = Find<QMessageBox>("premiumQuestion")) && box->isVisible(); }));
  EXPECT_TRUE(box->text().contains("takes 2 Premium credits")) << box->text().toStdString();
  EXPECT_TRUE(box->text().contains("You have 12 Premium credits left")) << box->text().toStdString();

  box->findChild<QPushButton*>("premiumCancel")->click();
  ASSERT_TRUE(PumpUntil([&] { return view->MessageEdit()->toPlainText() == text; }))
      << view->MessageEdit()->toPlainText().toStdString();
  EXPECT_EQ(view->DestinationField()->toPlainText().toStdString(), "5559999");
  EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kMessagePage);
  EXPECT_EQ(Outbox().find("premium hello"), std::string::npos) << Outbox();

  // A draft begun while the question was open stays; the declined text waits in the sent items.
  view->SendButton()->click();
  ASSERT_TRUE(PumpUntil([&] { return (box = Find<QMessageBox>("premiumQuestion")) && box->isVisible(); }));
  view->MessageEdit()->setPlainText(QStringLiteral("a new draft"));
  box->findChild<QPushButton*>("premiumCancel")->click();
  // The answer is handled before the question goes away.
  ASSERT_TRUE(PumpUntil([&] { return !Find<QMessageBox>("premiumQuestion"); }));
  EXPECT_EQ(view->MessageEdit()->toPlainText().toStdString(), "a new draft");
}

TEST_F(ComposeSendTest, SendFromTheContactViewReachesTheService) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  CSendContactView3* view = Dialog()->ContactView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Find<QWidget>("contactView"), view);
  // Each choice: what reaches the phone, and whether the book keeps the contact.
  struct Case {
    const char* name;
    QRadioButton* choice;
    bool sent, kept;
  } cases[] = {
      {"Grace Hopper", view->AddAndSendButton(), true, true},
      {"Ada Only Phone", view->SendOnlyBox(), true, false},
      {"Alan Only Book", view->AddOnlyBox(), false, true},
  };
  const auto inBook = [this](const char* name) {
    return hub_.AddressBook().FindByField(u"name", QString::fromLatin1(name).toStdU16String(),
                                          CUserContacts::Match::kWhole, nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view->NameEdit()->setText(QString::fromLatin1(c.name));
    view->NumberEdit()->setText(QStringLiteral("+1 555 0199"));
    c.choice->setChecked(true);
    view->SendButton()->click();
    EXPECT_EQ(view->NameEdit()->text().toStdString(), "");
    if (c.kept) {
      EXPECT_TRUE(PumpUntil([&] { return inBook(c.name); }));
    }
    if (c.sent) {
      EXPECT_TRUE(PumpUntil([&] { return Outbox().find(c.name) != std::string::npos; })) << Outbox();
    }
  }
  // Whatever was to come has come by the time the last contact is in the book.
  EXPECT_FALSE(inBook("Ada Only Phone"));
  EXPECT_EQ(Outbox().find("Alan Only Book"), std::string::npos);
  // Sent and kept again: the book does not get it twice.
  view->NameEdit()->setText(QStringLiteral("Grace Hopper"));
  view->NumberEdit()->setText(QStringLiteral("+1 555 0199"));
  view->AddAndSendButton()->setChecked(true);
  const int before = hub_.AddressBook().GetCount();
  view->SendButton()->click();
  ASSERT_TRUE(PumpUntil([&] {
    const std::string box = Outbox();
    return box.find("Grace Hopper") != box.rfind("Grace Hopper");
  })) << Outbox();
  EXPECT_EQ(hub_.AddressBook().GetCount(), before);
}

TEST_F(ComposeSendTest, TheTrayCommandsOpenAnEmptyComposeViewForMyself) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  CSendMessageView3* message = Dialog()->MessageView();
  message->MessageEdit()->setPlainText(QStringLiteral("draft"));
  message->DestinationField()->SetDestinations(QStringLiteral("5550001"));
  Window()->Tabs()->setCurrentIndex(CMainWindow::kSentItemsPage);
  ASSERT_EQ(Dialog()->OnSysTrayNewMessage(), S_OK);
  EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kMessagePage);
  EXPECT_EQ(message->MessageEdit()->toPlainText().toStdString(), "");
  EXPECT_EQ(message->DestinationField()->toPlainText().toStdString(), "myself");
  EXPECT_TRUE(Window()->isVisible());
  // Ready to type: the cursor is in the text.
  EXPECT_EQ(Window()->focusWidget(), message->MessageEdit());

  // A contact handed to the window goes to both views; the message view shows it as text.
  CKeloData contact;
  contact.Set(u"item-type", u"ctct");
  contact.Set(u"name", u"Ada");
  contact.Set(u"number", u"555 0142");
  ASSERT_EQ(hub_.EditData(&contact), S_OK);
  EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kContactPage);
  EXPECT_EQ(Dialog()->ContactView()->NameEdit()->text().toStdString(), "Ada");
  EXPECT_EQ(message->MessageEdit()->toPlainText().toStdString(), "Ada\n555 0142\n");

  ASSERT_EQ(Dialog()->OnSysTrayNewContact(), S_OK);
  EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kContactPage);
  EXPECT_EQ(Dialog()->ContactView()->NameEdit()->text().toStdString(), "");
  EXPECT_EQ(Dialog()->ContactView()->DestinationField()->toPlainText().toStdString(), "myself");
  EXPECT_EQ(Window()->focusWidget(), Dialog()->ContactView()->NameEdit());
}

TEST_F(ComposeSendTest, PasteToPhoneShowsTheClipboardTextForEditing) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  CUserSettings().SetEditContactBeforeSend(CUserSettings::kAlwaysShow);
  const std::u16string text = u"Pasted: Gr\u00fc\u00dfe \U0001F600";
  ASSERT_EQ(platform::Clipboard::SetText(text), S_OK);
  platform::SendMessage(hub_.Handle(), WM_HOTKEY, 0, 0);
  EXPECT_EQ(Dialog()->MessageView()->MessageEdit()->toPlainText().toStdU16String(), text);
  EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kMessagePage);
}

}  // namespace
