// The address-book page and the "Send To" field's contact look-ups over a book filled by
// hand: rows and images, the search, the buttons' states, changes arriving, the drop-down
// list of matching contacts and the picker.
#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "hub/UserContacts.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "ui/AddressBookView3.h"
#include "ui/ContactPickerDialog.h"
#include "ui/SendMessageView3.h"

#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QWindow>

namespace {

std::string U8(const QString& text) { return text.toStdString(); }

// Fills a contact bag marked as item type ctct with the given fields, keeping the item key before
// the bag is moved into the book. It then finds the stored copy by that key and returns the local
// id the book gave it. The book must report kAdded, not a merge.
int32_t AddContact(CUserContacts& book,
                   std::initializer_list<std::pair<const char16_t*, const char16_t*>> fields) {
  auto bag = std::make_unique<CKeloData>();
  bag->Set(u"item-type", u"ctct");
  for (const auto& [name, value] : fields) bag->Set(name, value);
  const std::u16string key(bag->ViewValue(KeloField::kItemKey));
  EXPECT_EQ(book.Add(std::move(bag)), CUserContacts::AddOutcome::kAdded);
  CKeloData added;
  EXPECT_TRUE(book.FindByItemKey(key.c_str(), &added));
  return Strings::ToInt(std::u16string(added.ViewValue(KeloField::kLocalContactId)));
}

// Only key presses are sent, one per character and straight to the widget, each with the
// upper-case key code and the character itself as text. This is enough to drive typing in both the
// search line and the destination field.
void Type(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
  }
}

// Icons are compared by the pixels of their 16×16 renderings, so two separately built icons with
// the same picture compare equal.
bool SameImage(const QIcon& a, const QIcon& b) {
  return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

class AddressBookViewTest : public ::testing::Test {
 protected:
  // The book holds four contacts, in the order myself, Ann, John and Joan. Their paid-cost values
  // are "0", "1", absent and "0", which covers every case the image test needs.
  AddressBookViewTest() {
    myself_ = AddContact(book_, {{u"itemkey", u"myself"},
                                 {u"name", u"myself"},
                                 {u"number", u"+1 555 0100"},
                                 {u"system-contact", u"1"},
                                 {u"send-text-cost-paid", u"0"}});
    ann_ = AddContact(book_, {{u"itemkey", u"k1"},
                              {u"name", u"Ann Lee"},
                              {u"number", u"+1 (555) 0111"},
                              {u"send-text-cost-paid", u"1"}});
    john_ = AddContact(book_, {{u"itemkey", u"k3"}, {u"name", u"John"}, {u"number", u"5550133"}});
    joan_ = AddContact(
        book_,
        {{u"itemkey", u"k4"}, {u"name", u"Joan"}, {u"number", u"5550144"}, {u"send-text-cost-paid", u"0"}});
  }

  QTreeWidgetItem* Row(CAddressBookView3& view, int32_t id) { return view.RowForId(id); }
  // The old selection is cleared first, so exactly the given rows end up selected.
  void Select(CAddressBookView3& view, std::initializer_list<int32_t> ids) {
    view.List()->clearSelection();
    for (int32_t id : ids) Row(view, id)->setSelected(true);
  }

  // Declared before book_, so the environment is built before the book and destroyed after it.
  IsolatedEnvironment env_;
  CUserContacts book_;
  int32_t myself_ = 0, ann_ = 0, john_ = 0, joan_ = 0;
};

TEST_F(AddressBookViewTest, RowsShowTheContactsInBookOrderWithTheirCostImage) {
  CAddressBookView3 view(nullptr, &book_, CAddressBookView3::Mode::kPage);
  ASSERT_EQ(view.List()->topLevelItemCount(), 4);
  struct Case {
    int32_t id;
    const char* name;
    const char* number;
    bool free;  // a missing paid cost counts as premium
  } cases[] = {{myself_, "myself", "+1 555 0100", true},
               {ann_, "Ann Lee", "+1 (555) 0111", false},
               {john_, "John", "5550133", false},
               {joan_, "Joan", "5550144", true}};
  int position = 0;
  for (const Case& c : cases) {
    QTreeWidgetItem* row = view.List()->topLevelItem(position++);
    EXPECT_EQ(row->data(0, CAddressBookView3::kIdRole).toInt(), c.id) << c.name;
    EXPECT_EQ(U8(row->text(CAddressBookView3::kNameColumn)), c.name);
    EXPECT_EQ(U8(row->text(CAddressBookView3::kNumberColumn)), c.number);
    const QIcon expected = c.free ? CAddressBookView3::FreeImage() : CAddressBookView3::PremiumImage();
    EXPECT_TRUE(SameImage(row->icon(0), expected)) << c.name;
  }
  // Keeps the test from passing trivially because both images were the same.
  EXPECT_FALSE(SameImage(CAddressBookView3::FreeImage(), CAddressBookView3::PremiumImage()));
}

TEST_F(AddressBookViewTest, ButtonsFollowTheSelection) {
  CAddressBookView3 view(nullptr, &book_, CAddressBookView3::Mode::kPage);
  struct Case {
    std::initializer_list<int32_t> selected;
    bool send, forward, edit, remove;
  } cases[] = {
      {{}, false, false, false, false},
      {{ann_}, true, true, true, true},
      {{ann_, john_}, true, false, true, true},
  };
  for (const Case& c : cases) {
    Select(view, c.selected);
    const auto enabled = [&](const char* name) { return view.findChild<QPushButton*>(name)->isEnabled(); };
    SCOPED_TRACE(c.selected.size());
    EXPECT_TRUE(enabled("addContact"));
    EXPECT_EQ(enabled("sendToContacts"), c.send);
    EXPECT_EQ(enabled("forwardContact"), c.forward);
    EXPECT_EQ(enabled("editContact"), c.edit);
    EXPECT_EQ(enabled("deleteContact"), c.remove);
  }
}

TEST_F(AddressBookViewTest, SearchFiltersAsOneTypes) {
  CAddressBookView3 view(nullptr, &book_, CAddressBookView3::Mode::kPage);
  struct Case {
    const char* typed;
    std::vector<int32_t> shown;
  } cases[] = {
      {"jo", {john_, joan_}},  // any part of the name, any case
      {"0111", {ann_}},        // the number
      {"nobody", {}},
      {"", {myself_, ann_, john_, joan_}},
  };
  for (const Case& c : cases) {
    // Clearing before each case keeps a case's text from adding to the last one's. The last case
    // checks that an empty search shows every row again.
    view.SearchField()->clear();
    Type(view.SearchField(), QString::fromLatin1(c.typed));
    std::vector<int32_t> shown;
    for (int i = 0; i < view.List()->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = view.List()->topLevelItem(i);
      if (!row->isHidden()) shown.push_back(row->data(0, CAddressBookView3::kIdRole).toInt());
    }
    EXPECT_EQ(shown, c.shown) << c.typed;
  }
}

TEST_F(AddressBookViewTest, AnActionNeverReachesAContactTheSearchHid) {
  CAddressBookView3 view(nullptr, &book_, CAddressBookView3::Mode::kPage);
  Select(view, {ann_, john_});
  Type(view.SearchField(), QStringLiteral("jo"));
  // Ann stays selected while hidden, yet only the visible John counts as selected.
  std::vector<CKeloData> selected = view.SelectedContacts();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(std::u16string(selected[0].ViewValue(u"name")), u"John");
  // Cleared again, Ann is back but not selected behind the user's back.
  view.SearchField()->clear();
  EXPECT_FALSE(Row(view, ann_)->isHidden());
  // Only John is still selected after the clear, so forwarding, which needs exactly one contact,
  // stays enabled.
  EXPECT_EQ(view.SelectedContacts().size(), 1u);
  EXPECT_TRUE(view.findChild<QPushButton*>("forwardContact")->isEnabled());
}

TEST_F(AddressBookViewTest, ChangesAddUpdateAndRemoveRows) {
  CAddressBookView3 view(nullptr, &book_, CAddressBookView3::Mode::kPage);
  // The search is active before the changes arrive, so added and updated rows must be filtered as
  // they come in.
  Type(view.SearchField(), QStringLiteral("a"));
  const int32_t ada = AddContact(book_, {{u"itemkey", u"k9"}, {u"name", u"Ada"}, {u"number", u"777"}});
  const int32_t cy = AddContact(book_, {{u"itemkey", u"k10"}, {u"name", u"Cay"}, {u"number", u"778"}});
  auto more = std::make_unique<CKeloData>();
  more->Set(u"item-type", u"ctct");
  more->Set(u"itemkey", u"k3");
  more->Set(u"name", u"Johnny");
  more->Set(u"send-text-cost-paid", u"0");
  // The same item key k3 merges into John, renaming him and making his cost paid-free. The deleted
  // flag on k4 removes Joan.
  ASSERT_EQ(book_.Add(std::move(more)), CUserContacts::AddOutcome::kMerged);
  auto gone = std::make_unique<CKeloData>();
  gone->Set(u"item-type", u"ctct");
  gone->Set(u"itemkey", u"k4");
  gone->Set(u"deleted", u"1");
  ASSERT_EQ(book_.Add(std::move(gone)), CUserContacts::AddOutcome::kRemoved);

  // The ids are announced out of book order, and id 0, which no contact has, is refused with
  // E_UNEXPECTED.
  for (int32_t id : {cy, joan_, ada, john_}) EXPECT_EQ(view.ContactChanged(id), S_OK);
  EXPECT_EQ(view.ContactChanged(0), E_UNEXPECTED);
  ASSERT_EQ(view.ApplyContactChanges(), S_OK);

  ASSERT_NE(Row(view, ada), nullptr);
  // Appended in the book's order, whatever the order of the announcements.
  EXPECT_EQ(view.List()->indexOfTopLevelItem(Row(view, ada)), 3);
  EXPECT_EQ(view.List()->indexOfTopLevelItem(Row(view, cy)), 4);
  EXPECT_FALSE(Row(view, ada)->isHidden());  // "Ada" matches the search
  ASSERT_NE(Row(view, john_), nullptr);
  EXPECT_EQ(U8(Row(view, john_)->text(0)), "Johnny");
  EXPECT_TRUE(Row(view, john_)->isHidden());  // no "a" in it
  // The merge set the paid cost to "0", so the row's image changes to the free one along with its
  // name.
  EXPECT_TRUE(SameImage(Row(view, john_)->icon(0), CAddressBookView3::FreeImage()));
  EXPECT_EQ(Row(view, joan_), nullptr);
  EXPECT_EQ(view.List()->topLevelItemCount(), 5);
}

TEST_F(AddressBookViewTest, ManyChangesAtOnceAreShownInOnePass) {
  CAddressBookView3 view(nullptr, &book_, CAddressBookView3::Mode::kPage);
  std::vector<int32_t> ids;
  for (int i = 0; i < 200; ++i) {
    const std::u16string key = u"m" + Strings::FromUtf8(std::to_string(i));
    const std::u16string name = u"Member " + Strings::FromUtf8(std::to_string(i));
    ids.push_back(AddContact(book_, {{u"itemkey", key.c_str()}, {u"name", name.c_str()}, {u"number", u"1"}}));
  }
  for (int32_t id : ids) view.ContactChanged(id);
  // An id the book no longer holds must add no row. The count of 204 is the 4 fixture contacts
  // plus the 200 added here.
  view.ContactChanged(9999);  // announced, then gone before the window got to it
  // Shown once the window's events are served, as the hub's messages are.
  QApplication::processEvents();
  EXPECT_EQ(view.List()->topLevelItemCount(), 204);
  EXPECT_EQ(U8(Row(view, ids.back())->text(0)), "Member 199");
}

TEST_F(AddressBookViewTest, MyselfCannotBeEditedOrDeleted) {
  CAddressBookView3 view(nullptr, &book_, CAddressBookView3::Mode::kPage);
  Select(view, {myself_});
  struct Case {
    // Each case names an action through a member pointer, the object name of the box it must open,
    // and the string-table entry its title must match.
    HRESULT (CAddressBookView3::*action)();
    const char* box;
    int title;
  } cases[] = {{&CAddressBookView3::OnEditContact, "contactNotEdited", 237},
               {&CAddressBookView3::OnDeleteContact, "contactNotDeleted", 233}};
  for (const Case& c : cases) {
    (view.*c.action)();
    auto* box = view.findChild<QMessageBox*>(c.box);
    ASSERT_NE(box, nullptr) << c.box;
    EXPECT_EQ(box->windowTitle().toStdU16String(), StringTable::Get(c.title));
    EXPECT_EQ(U8(box->text()),
              "The \"myself\" entry is maintained by the system and cannot be edited or removed from the "
              "address book.");
    // Each box is deleted once checked, so the next case finds only the box its own action opened.
    delete box;
  }
  EXPECT_NE(Row(view, myself_), nullptr);
  EXPECT_TRUE(book_.FindByItemKey(u"myself"));
}

// ---- The "Send To" field

class DestinationLookupTest : public AddressBookViewTest {
 protected:
  QStringList Listed() {
    QStringList rows;
    // Reads the completer's full model, so the expected lists give every matching contact in the
    // order the field offers them.
    QAbstractItemModel* model = Field()->MatchList()->model();
    for (int i = 0; i < model->rowCount(); ++i) rows << model->index(i, 0).data().toString();
    return rows;
  }
  CDestinationField* Field() { return view_.DestinationField(); }

  // Built after the base fixture has filled book_, so the field sees the four contacts from the
  // start.
  CSendMessageView3 view_{nullptr, &book_};
};

TEST_F(DestinationLookupTest, TypingListsTheMatchingContactsWithNameAndNumber) {
  struct Case {
    const char* already;
    const char* typed;
    QStringList listed;
  } cases[] = {
      {"", "jo", {"Joan   5550144", "John   5550133"}},
      {"", "lee", {"Ann Lee   +1 (555) 0111"}},                // the start of any word of a name
      {"5550133, ", "555-0111", {"Ann Lee   +1 (555) 0111"}},  // a number by its digits
      {"", "zed", {}},
  };
  for (const Case& c : cases) {
    Field()->SetDestinations(QString::fromLatin1(c.already));
    Type(Field(), QString::fromLatin1(c.typed));
    EXPECT_EQ(Listed(), c.listed) << c.typed;
    EXPECT_EQ(Field()->MatchList()->popup()->isVisible(), !c.listed.isEmpty()) << c.typed;
  }
}

TEST_F(DestinationLookupTest, ChoosingAMatchReplacesWhatWasTypedAndIsRecognised) {
  Field()->SetDestinations(QStringLiteral("5550001, "));
  Type(Field(), QStringLiteral("jo"));
  // The inline completion offers Joan; the user picks John from the list instead.
  EXPECT_EQ(U8(Field()->toPlainText()), "5550001, joan");
  QAbstractItemModel* model = Field()->MatchList()->completionModel();
  ASSERT_EQ(model->rowCount(), 2);
  // Row 1 of the sorted matches is John.
  emit Field()->MatchList()->activated(model->index(1, 0));
  EXPECT_EQ(U8(Field()->toPlainText()), "5550001, John");
  // The shown text keeps the space after the comma, while DestNumber joins the destinations with a
  // bare comma.
  EXPECT_EQ(Field()->DestNumber(), u"5550001,John");
  // Position 9 is the "J" of John, after the seven digits, the comma and the space. The underline
  // marks the name as a recognised contact.
  EXPECT_TRUE(Field()->FormatAt(9).fontUnderline());
}

// The field keeps what it read of the book between keys; a change of the book is seen at the
// next key, a contact deleted meanwhile is no longer offered.
TEST_F(DestinationLookupTest, TheListFollowsTheBookBetweenKeys) {
  Type(Field(), QStringLiteral("jo"));
  EXPECT_EQ(Listed(), (QStringList{"Joan   5550144", "John   5550133"}));
  AddContact(book_, {{u"itemkey", u"k9"}, {u"name", u"Jody"}, {u"number", u"5550199"}});
  // Clearing the text between rounds makes the next key start a new lookup, which is when the book
  // is read again.
  Field()->SetDestinations(QString());
  Type(Field(), QStringLiteral("jo"));
  EXPECT_EQ(Listed(), (QStringList{"Joan   5550144", "Jody   5550199", "John   5550133"}));
  auto gone = std::make_unique<CKeloData>();
  gone->Set(u"item-type", u"ctct");
  gone->Set(u"itemkey", u"k9");
  gone->Set(u"deleted", u"1");
  book_.Add(std::move(gone));
  Field()->SetDestinations(QString());
  Type(Field(), QStringLiteral("jo"));
  EXPECT_EQ(Listed(), (QStringList{"Joan   5550144", "John   5550133"}));
}

// With the list open, a click elsewhere in the window closes it and still does what it was
// for: Send sends once.
TEST_F(DestinationLookupTest, AClickOnSendWhileTheListIsOpenSends) {
  // The view must be shown so it has a window handle for QTest to click through.
  view_.resize(640, 400);
  view_.show();
  view_.MessageEdit()->setPlainText(QStringLiteral("Hi"));
  Type(Field(), QStringLiteral("jo"));
  ASSERT_TRUE(Field()->MatchList()->popup()->isVisible());
  int clicks = 0;
  QObject::connect(view_.SendButton(), &QPushButton::clicked, [&clicks] { ++clicks; });
  // Through the window system, where the open list holds the mouse; a quick click, whose
  // release follows the press before anything else runs.
  const QPoint at = view_.SendButton()->mapTo(&view_, view_.SendButton()->rect().center());
  // The point is mapped to the view's own coordinates because the click goes to the view's window,
  // not to the button.
  QTest::mouseClick(view_.windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
  QApplication::processEvents();
  EXPECT_FALSE(Field()->MatchList()->popup()->isVisible());
  EXPECT_EQ(clicks, 1);
}

TEST_F(DestinationLookupTest, ASharedNameIsChosenByItsNumber) {
  // A second contact named John makes the name ambiguous.
  AddContact(book_, {{u"itemkey", u"k8"}, {u"name", u"John"}, {u"number", u"5550188"}});
  Type(Field(), QStringLiteral("john"));
  QAbstractItemModel* model = Field()->MatchList()->completionModel();
  ASSERT_EQ(model->rowCount(), 2);
  emit Field()->MatchList()->activated(model->index(1, 0));
  // Picking the second match therefore inserts that contact's number in place of the shared name.
  EXPECT_EQ(U8(Field()->toPlainText()), "5550188");
}

TEST_F(DestinationLookupTest, ThePickerAppendsThePickedNumbers) {
  struct Case {
    const char* already;
    std::initializer_list<int32_t> picked;
    bool confirm;
    const char* result;
  } cases[] = {
      {"myself", {ann_, john_}, true, "myself, +1 (555) 0111, 5550133"},
      {"5550001, ", {joan_}, true, "5550001, 5550144"},  // no empty destination in between
      {"", {john_}, true, "5550133"},
      {"5550001", {john_}, false, "5550001"},  // cancelled
  };
  for (const Case& c : cases) {
    Field()->SetDestinations(QString::fromLatin1(c.already));
    view_.findChild<QPushButton*>("pickContacts")->click();
    auto* picker = view_.findChild<CContactPickerDialog*>("contactPicker");
    ASSERT_NE(picker, nullptr);
    // The pick button stays disabled until at least one row is selected.
    EXPECT_FALSE(picker->PickButton()->isEnabled());
    for (int32_t id : c.picked) picker->View()->RowForId(id)->setSelected(true);
    EXPECT_TRUE(picker->PickButton()->isEnabled());
    if (c.confirm) {
      picker->PickButton()->click();
    } else {
      picker->reject();
    }
    EXPECT_EQ(U8(Field()->toPlainText()), c.result) << c.already;
    // The picker is closed but not destroyed, so deleting it keeps the next case's findChild from
    // finding this one.
    delete view_.findChild<CContactPickerDialog*>("contactPicker");  // closed, not yet deleted
  }
}

}  // namespace
