// The address-book page in the signed-in main window against a real kelo-service: the bags
// that its actions hand to the compose views, the "myself" entry, and deletions.
#include "core/KeloFieldNames.h"
#include "core/Strings.h"
#include "hub/UserContacts.h"
#include "ui/AddressBookView3.h"
#include "ui/SendContactView3.h"
#include "ui/SendMessageView3.h"
#include "ui/tests/support/ServiceWindowFixture.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>

namespace {

std::string U8(std::u16string_view text) {
  return QString::fromStdU16String(std::u16string(text)).toStdString();
}

int32_t LocalId(const CKeloData& contact) {
  return Strings::ToInt(std::u16string(contact.ViewValue(KeloField::kLocalContactId)));
}

class AddressBookActionsTest : public ServiceWindowFixture {
 protected:
  void SignIn() {
    StartAndSignIn();
    if (IsSkipped() || HasFatalFailure()) return;
    view_ = Dialog()->AddressBookView();
    ASSERT_NE(view_, nullptr);
    EXPECT_EQ(Window()->Tabs()->widget(CMainWindow::kAddressBookPage), view_);
  }

  // A contact of the book as the service would have sent it; its row appears through the
  // hub's ContactChange message.
  int32_t AddContact(const char16_t* key, const char16_t* name, const char16_t* number) {
    auto bag = std::make_unique<CKeloData>();
    bag->Set(KeloField::kItemType, KeloItemType::kContact);
    bag->Set(KeloField::kItemKey, key);
    bag->Set(KeloField::kName, name);
    bag->Set(KeloField::kNumber, number);
    bag->Set(u"email", u"someone@example.com");
    hub_.AddressBook().Add(std::move(bag));
    CKeloData added;
    EXPECT_TRUE(hub_.AddressBook().FindByItemKey(key, &added));
    const int32_t id = LocalId(added);
    EXPECT_TRUE(PumpUntil([&] { return view_->RowForId(id) != nullptr; }));
    return id;
  }
  int32_t MyselfId() {
    CKeloData myself;
    EXPECT_TRUE(hub_.AddressBook().FindByItemKey(u"myself", &myself));
    const int32_t id = LocalId(myself);
    EXPECT_TRUE(PumpUntil([&] { return view_->RowForId(id) != nullptr; }));
    return id;
  }
  void Select(std::initializer_list<int32_t> ids) {
    view_->List()->clearSelection();
    for (int32_t id : ids) view_->RowForId(id)->setSelected(true);
  }
  std::string Edit(const char16_t* field) {
    const CKeloData& bag = hub_.EditBag();
    return bag.HasField(field) ? U8(bag.ViewValue(field)) : "<none>";
  }

  CAddressBookView3* view_ = nullptr;
};

TEST_F(AddressBookActionsTest, ActionsHandTheirBagsToTheComposeViews) {
  SignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  const int32_t ann = AddContact(u"k1", u"Ann Lee", u"+1 555 0111");
  const int32_t bob = AddContact(u"k2", u"Bob", u"5550122");
  const int32_t myself = MyselfId();

  struct Field {
    const char16_t* name;
    const char* value;
  };
  struct Case {
    const char* action;
    const char* button;
    const char16_t* startType;  // of the bag being edited; null for none
    std::initializer_list<int32_t> selected;
    int page;  // shown afterwards
    std::vector<Field> fields;
  } cases[] = {
      {"send to two behind what is there",
       "sendToContacts",
       u"text",
       {ann, bob},
       CMainWindow::kMessagePage,
       {{u"dest-number", "5550001, +1 555 0111, 5550122"}, {u"function", "send-data"}, {u"message", "kept"}}},
      {"send to a contact while composing a card",
       "sendToContacts",
       u"ctct",
       {bob},
       CMainWindow::kContactPage,
       {{u"dest-number", "5550001, 5550122"}, {u"item-type", "ctct"}}},
      {"send between items writes a message",
       "sendToContacts",
       nullptr,
       {bob},
       CMainWindow::kMessagePage,
       {{u"dest-number", "5550001, 5550122"}, {u"item-type", "text"}}},
      {"forward one",
       "forwardContact",
       u"text",
       {bob},
       CMainWindow::kContactPage,
       {{u"item-type", "ctct"},
        {u"function", "send-data"},
        {u"name", "Bob"},
        {u"number", "5550122"},
        {u"email", "someone@example.com"},
        {u"message", "<none>"}}},
      {"add",
       "addContact",
       u"text",
       {},
       CMainWindow::kContactPage,
       {{u"item-type", "ctct"}, {u"function", "add-data"}, {u"name", "<none>"}, {u"message", "<none>"}}},
      // The empty destination of an edited contact is the user's own phone once the hub has it.
      {"edit",
       "editContact",
       u"text",
       {ann},
       CMainWindow::kContactPage,
       {{u"item-type", "ctct"},
        {u"function", "update-data"},
        {u"itemkey", "k1"},
        {u"name", "Ann Lee"},
        {u"dest-number", "myself"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    CKeloData start;
    if (c.startType) start.Set(KeloField::kItemType, c.startType);
    start.Set(KeloField::kDestNumber, u"5550001");
    start.Set(KeloField::kMessage, u"kept");
    ASSERT_EQ(hub_.EditData(&start), S_OK);
    Window()->Tabs()->setCurrentIndex(CMainWindow::kAddressBookPage);
    Select(c.selected);
    view_->findChild<QPushButton*>(c.button)->click();
    for (const Field& f : c.fields) EXPECT_EQ(Edit(f.name), f.value) << U8(f.name);
    EXPECT_EQ(Window()->Tabs()->currentIndex(), c.page);
  }
  // "Add New Contact" shows a card that only goes into the book.
  view_->findChild<QPushButton*>("addContact")->click();
  EXPECT_TRUE(Dialog()->ContactView()->AddOnlyBox()->isChecked());
  // What the message view shows after "Send to Contact(s)" is checked through the window.
  Select({ann, bob});
  CKeloData start;
  start.Set(KeloField::kItemType, KeloItemType::kText);
  start.Set(KeloField::kDestNumber, u"Bob");
  ASSERT_EQ(hub_.EditData(&start), S_OK);
  view_->findChild<QPushButton*>("sendToContacts")->click();
  EXPECT_EQ(Dialog()->MessageView()->DestinationField()->toPlainText().toStdString(),
            "Bob, +1 555 0111, 5550122");
  // What the user typed since is what the contacts join, and the text stays.
  Dialog()->MessageView()->DestinationField()->SetDestinations(QStringLiteral("5550333"));
  Dialog()->MessageView()->MessageEdit()->setPlainText(QStringLiteral("typed, not sent"));
  Select({bob});
  view_->findChild<QPushButton*>("sendToContacts")->click();
  EXPECT_EQ(Dialog()->MessageView()->DestinationField()->toPlainText().toStdString(), "5550333, 5550122");
  EXPECT_EQ(Dialog()->MessageView()->MessageEdit()->toPlainText().toStdString(), "typed, not sent");

  // "myself" cannot be edited: a message, and the compose views keep what they had.
  Select({myself});
  view_->findChild<QPushButton*>("editContact")->click();
  auto* box = view_->findChild<QMessageBox*>("contactNotEdited");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Edit(u"function"), "send-data");
  EXPECT_EQ(Dialog()->ContactView()->NameEdit()->text().toStdString(), "");
  delete box;
}

TEST_F(AddressBookActionsTest, DeletedContactsLeaveTheListAndTheBookButMyselfStays) {
  SignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  // Kept by the service, so that its deletion is answered.
  CKeloData eli;
  eli.Set(KeloField::kItemType, KeloItemType::kContact);
  eli.Set(KeloField::kFunction, KeloFunction::kAddData);
  eli.Set(KeloField::kName, u"Eli");
  eli.Set(KeloField::kNumber, u"5550199");
  ASSERT_EQ(hub_.AddressBook().SendContact(&eli), S_OK);
  CKeloData stored;
  ASSERT_TRUE(PumpUntil([&] {
    return hub_.AddressBook().FindByField(u"name", u"Eli", CUserContacts::Match::kWhole, &stored);
  }));
  const int32_t id = LocalId(stored);
  ASSERT_TRUE(PumpUntil([&] { return view_->RowForId(id) != nullptr; }));
  const int32_t myself = MyselfId();

  Select({myself, id});
  view_->findChild<QPushButton*>("deleteContact")->click();
  auto* box = view_->findChild<QMessageBox*>("contactNotDeleted");
  ASSERT_NE(box, nullptr);
  delete box;
  EXPECT_EQ(view_->RowForId(id), nullptr);
  EXPECT_NE(view_->RowForId(myself), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !hub_.AddressBook().FindById(id, nullptr); }));
  // The service's answer announced the deletion again: no row came back with it.
  QApplication::processEvents();
  EXPECT_EQ(view_->RowForId(id), nullptr);
  EXPECT_TRUE(hub_.AddressBook().FindByItemKey(u"myself"));
}

}  // namespace
