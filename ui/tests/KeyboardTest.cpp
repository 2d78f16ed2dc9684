// The window used from the keyboard alone: where Tab goes on each page, Enter and Ctrl+Enter
// on the compose pages, and Escape in each dialog.
#include "hub/UserContacts.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/IWorkItemQuestions.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"
#include "ui/AddressBookView3.h"
#include "ui/ContactPickerDialog.h"
#include "ui/FirstRunDialog.h"
#include "ui/HistoryDialog.h"
#include "ui/NoticeDialog.h"
#include "ui/OptionsView.h"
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
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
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

// The controls of a page that Tab must reach. Of a set of choices only the chosen one: the
// arrow keys move between them.
std::vector<QWidget*> TabStops(QWidget* page) {
  std::vector<QWidget*> stops;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(page->window()) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) ||
        w->focusProxy())
      continue;
    if (auto* choice = qobject_cast<QRadioButton*>(w); choice && !choice->isChecked()) continue;
    stops.push_back(w);
  }
  return stops;
}

// Whether a comes before b as one reads: on an earlier line, or further left on the same one.
bool ReadsBefore(const QWidget* a, const QWidget* b) {
  const QRect ra(a->mapTo(a->window(), QPoint()), a->size());
  const QRect rb(b->mapTo(b->window(), QPoint()), b->size());
  if (ra.bottom() < rb.top()) return true;
  if (rb.bottom() < ra.top()) return false;
  return ra.left() < rb.left();
}

// Tab from the window's focus through a page: every control of the page in reading order,
// each once. Returns what is out of order or missing, empty when none.
std::string TabOrderFaults(QWidget* start, QWidget* page) {
  const std::vector<QWidget*> stops = TabStops(page);
  start->setFocus(Qt::TabFocusReason);
  std::vector<QWidget*> walk;
  for (size_t i = 0; i < 3 * stops.size() + 4; ++i) {
    QWidget* focused = page->window()->focusWidget();
    if (!focused) break;
    if (page->isAncestorOf(focused) && std::find(walk.begin(), walk.end(), focused) == walk.end())
      walk.push_back(focused);
    Press(focused, Qt::Key_Tab);
  }
  std::string faults;
  const auto name = [](const QWidget* w) {
    return w->objectName().isEmpty() ? std::string(w->metaObject()->className())
                                     : w->objectName().toStdString();
  };
  for (size_t i = 1; i < walk.size(); ++i) {
    if (ReadsBefore(walk[i], walk[i - 1])) faults += name(walk[i]) + " after " + name(walk[i - 1]) + "; ";
  }
  for (QWidget* stop : stops) {
    if (std::find(walk.begin(), walk.end(), stop) == walk.end())
      faults += "never reached " + name(stop) + "; ";
  }
  return faults;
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

// The sent items with a row selected, so that every button is a stop of its own.
TEST_F(KeyboardTest, TabReadsTheSentItemsPageInOrder) {
  auto queue = RefPtr<CKeloWorkQueue>::Adopt(CKeloWorkQueue::Create());
  std::unique_ptr<CKeloWorkItem> item;
  ASSERT_EQ(queue->CreateWorkItem(CKeloWorkItem::Type::kFields, &item), S_OK);
  CKeloData bag;
  bag.Set(u"item-type", u"text");
  bag.Set(u"function", u"send-data");
  bag.Set(u"message", u"Hi");
  bag.Set(u"dest-number", u"+1 555 0111");
  static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
  item->SetStatus(CKeloWorkItem::kDone);
  const int32_t id = item->GetId();
  ASSERT_EQ(queue->AddWorkItem(std::move(item)), S_OK);
  CHistoryDialog page(nullptr);
  page.SetQueueForTesting(queue);
  page.resize(640, 480);
  page.show();
  ASSERT_EQ(page.PopulateLogList(), S_OK);
  ASSERT_EQ(page.SelectItem(id), S_OK);
  EXPECT_EQ(TabOrderFaults(page.List(), &page), "");
}

// Each options page from its tab: down the page, then on to the sheet's buttons.
TEST_F(KeyboardTest, TabReadsEachOptionsPageInOrder) {
  COptionsView sheet(nullptr);
  sheet.show();
  for (int index = 0; index < sheet.Tabs()->count(); ++index) {
    SCOPED_TRACE(sheet.Tabs()->tabText(index).toStdString());
    sheet.Tabs()->setCurrentIndex(index);
    QApplication::processEvents();
    EXPECT_EQ(TabOrderFaults(sheet.Tabs()->tabBar(), sheet.Tabs()->currentWidget()), "");
  }
}

}  // namespace
