// The window used from the keyboard alone: where Tab goes on each page, Enter and Ctrl+Enter
// on the compose pages, and Escape in each dialog.
#include "hub/UserContacts.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/IWorkItemQuestions.h"
#include "ui/AddressBookView3.h"
#include "ui/ContactPickerDialog.h"
#include "ui/FirstRunDialog.h"
#include "ui/NoticeDialog.h"
#include "ui/SendContactView3.h"
#include "ui/SendMessageView3.h"
#include "ui/SignInPage.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <functional>
#include <memory>

namespace {

void Press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
           const QString& text = QString()) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(widget, &release);
}

// The named controls that Tab reaches from the first one, in order, until it comes round.
std::vector<std::string> TabWalk(QWidget* page, const char* first, size_t steps) {
  auto* start = page->findChild<QWidget*>(QString::fromLatin1(first));
  if (!start) return {"no " + std::string(first)};
  start->setFocus(Qt::TabFocusReason);
  std::vector<std::string> names;
  for (size_t i = 0; i < steps; ++i) {
    QWidget* focused = page->window()->focusWidget();
    if (!focused) break;
    names.push_back(focused->objectName().toStdString());
    Press(focused, Qt::Key_Tab);
  }
  return names;
}

class KeyboardTest : public ::testing::Test {
 protected:
  KeyboardTest() {
    auto bag = std::make_unique<CKeloData>();
    bag->Set(u"item-type", u"ctct");
    bag->Set(u"itemkey", u"k1");
    bag->Set(u"name", u"Ann Lee");
    bag->Set(u"number", u"+1 555 0111");
    book_.Add(std::move(bag));
  }
  QMessageBox* CheckBox(QWidget* view) { return view->findChild<QMessageBox*>("itemNotSent"); }

  IsolatedEnvironment env_;
  CUserContacts book_;
};

TEST_F(KeyboardTest, TabWalksEachPageInReadingOrder) {
  struct Case {
    const char* page;
    std::function<QWidget*(CUserContacts*)> make;
    const char* first;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"message",
       [](CUserContacts* book) { return new CSendMessageView3(nullptr, book); },
       "sendTo",
       {"sendTo", "pickContacts", "messageText", "sendButton", "sendTo"}},
      {"contact",
       [](CUserContacts* book) { return new CSendContactView3(nullptr, book); },
       "sendTo",
       {"sendTo", "pickContacts", "contactName", "contactNumber", "addAndSend", "addOnly", "sendOnly",
        "sendAsVCard", "sendButton", "sendTo"}},
      {"address book",
       [](CUserContacts* book) {
         return new CAddressBookView3(nullptr, book, CAddressBookView3::Mode::kPage);
       },
       "contactSearch",
       {"contactSearch", "contactList", "sendToContacts", "forwardContact", "addContact", "editContact",
        "deleteContact", "contactSearch"}},
      {"sign in",
       [](CUserContacts*) { return new CSignInPage(CSignInPage::Handlers{}, nullptr); },
       "userName",
       {"userName", "password", "savePassword", "signInButton", "cancelButton", "userName"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::unique_ptr<QWidget> page(c.make(&book_));
    page->show();
    // Filled and selected, so that every button is enabled and so a stop of its own.
    if (auto* name = page->findChild<QLineEdit*>("contactName")) name->setText("Bob");
    if (auto* number = page->findChild<QLineEdit*>("contactNumber")) number->setText("5550122");
    if (auto* text = page->findChild<QPlainTextEdit*>("messageText")) text->setPlainText("Hi");
    if (auto* list = page->findChild<QTreeWidget*>("contactList"))
      list->setCurrentItem(list->topLevelItem(0));
    EXPECT_EQ(TabWalk(page.get(), c.first, c.order.size()), c.order);
  }
}

// Enter in the text is a new line; Ctrl+Enter sends, so an empty text is refused with the reason.
TEST_F(KeyboardTest, CtrlEnterSendsFromTheMessageWhereEnterMakesANewLine) {
  CSendMessageView3 view(nullptr, &book_);
  view.show();
  QPlainTextEdit* text = view.MessageEdit();
  text->setFocus();
  Press(text, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  EXPECT_EQ(text->toPlainText().toStdString(), "\n");
  EXPECT_EQ(CheckBox(&view), nullptr);
  text->clear();
  for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
    Press(text, key, Qt::ControlModifier);
    ASSERT_NE(CheckBox(&view), nullptr) << key;
    delete CheckBox(&view);
    EXPECT_EQ(text->toPlainText().toStdString(), "") << key;
  }
}

// In a single-line field, and on a choice, Enter sends; on the picker button it opens the picker.
TEST_F(KeyboardTest, EnterInTheContactPageSends) {
  CSendContactView3 view(nullptr, &book_);
  view.show();
  for (const char* name : {"contactName", "contactNumber", "addOnly", "sendAsVCard", "sendTo"}) {
    SCOPED_TRACE(name);
    auto* control = view.findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(control, nullptr);
    control->setFocus();
    Press(control, Qt::Key_Return);
    ASSERT_NE(CheckBox(&view), nullptr);
    delete CheckBox(&view);
  }
}

TEST_F(KeyboardTest, EscapeClosesEachDialog) {
  struct Case {
    const char* dialog;
    std::function<QDialog*(CUserContacts*)> make;
  };
  const std::vector<Case> cases = {
      {"contact picker", [](CUserContacts* book) { return new CContactPickerDialog(book, nullptr); }},
      {"notice",
       [](CUserContacts*) {
         WorkItemNotice notice;
         notice.headline = u"Not sent";
         notice.message = u"Too few credits";
         auto* dialog = new CNoticeDialog(notice, nullptr);
         dialog->AddAction(QStringLiteral("Show in Sent Items"), [] {});
         return dialog;
       }},
      {"first run", [](CUserContacts*) { return new CFirstRunDialog(QStringLiteral("Ann"), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    std::unique_ptr<QDialog> dialog(c.make(&book_));
    dialog->show();
    ASSERT_TRUE(dialog->isVisible());
    QWidget* focused = dialog->focusWidget() ? dialog->focusWidget() : dialog.get();
    Press(focused, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
  }
}

}  // namespace
