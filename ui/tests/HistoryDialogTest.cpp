// The sent-items page: its rows, sorting, controls and actions over a queue of finished
// items, and, against a real kelo-service, sends that the service refuses: the user is told
// why, the text stays reachable, and the window never looks signed out.
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"
#include "ui/HistoryDialog.h"
#include "ui/KeloIcons.h"
#include "ui/NoticeDialog.h"
#include "ui/SendMessageView3.h"
#include "ui/tests/support/ServiceWindowFixture.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include "ui/ElidedLabel.h"

namespace {

using Ids = std::vector<int32_t>;

// One finished text item: its message, destination, status and the minute it was made.
struct ItemSetup {
  // The text Add stores under the message field; the data column shows it shortened to one line,
  // and an empty one leaves the cell empty.
  const char16_t* message;
  // Stored as the destination number; an empty one is listed under the string table's kMyself
  // text, as LongAndEmptyTextsStayOneShortLine checks.
  const char16_t* destination;
  // One of CKeloWorkItem's status constants, set straight on the item because the queue never runs
  // it.
  int32_t status;
  // Only the minute differs between items, since Add fixes the year, month, day and hour, so a
  // sort by time follows this value alone.
  int minute;
};

// A page over a queue that is never started, so nothing is sent; ids follow the specs
// from 2 on, in order.
class HistoryPageTest : public ::testing::Test {
 protected:
  // Every test's page works over this one queue, which is set on the page before any item is
  // added.
  HistoryPageTest() : queue_(RefPtr<CKeloWorkQueue>::Adopt(CKeloWorkQueue::Create())) {
    page_.SetQueueForTesting(queue_);
  }

  // Builds a text send item, gives it the setup's status and time, and queues it. The id is read
  // before AddWorkItem because the unique_ptr is moved away in that call.
  int32_t Add(const ItemSetup& setup) {
    std::unique_ptr<CKeloWorkItem> item;
    // gtest's ASSERT macros only work in functions that return void, so this helper reports
    // failures with EXPECT and goes on.
    EXPECT_EQ(queue_->CreateWorkItem(CKeloWorkItem::Type::kFields, &item), S_OK);
    CKeloData bag;
    bag.Set(KeloField::kItemType, KeloItemType::kText);
    bag.Set(KeloField::kFunction, KeloFunction::kSendData);
    bag.Set(KeloField::kMessage, setup.message);
    bag.Set(KeloField::kDestNumber, setup.destination);
    // The cast relies on the kFields type requested above; SendData hands the bag's fields to the
    // item.
    static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
    item->SetStatus(setup.status);
    // Value-initialised, so every field not set below is zero. Items differ only in minute, and
    // minute 10 sorts before 20 and 30.
    platform::SystemTime time{};
    time.year = 2026;
    time.month = 3;
    time.day = 5;
    time.hour = 10;
    time.minute = setup.minute;
    item->SetTimestamp(time);
    const int32_t id = item->GetId();
    EXPECT_EQ(queue_->AddWorkItem(std::move(item)), S_OK);
    return id;
  }
  // Hands back the queue's own item, so a test can change its status, edit option or keep option
  // behind the page's back and then tell the page with WorkItemChanged.
  CKeloWorkItem* Item(int32_t id) {
    CKeloWorkItem* item = nullptr;
    EXPECT_EQ(queue_->FindWorkItem(id, &item), S_OK);
    return item;
  }
  // Matches rows by the item id each row keeps under Qt::UserRole in column 0, so it works
  // whatever order a sort left. The selection is cleared first, so an empty list selects nothing
  // and cases do not add up.
  void Select(const Ids& ids) {
    page_.List()->clearSelection();
    for (int index = 0; index < page_.List()->topLevelItemCount(); ++index) {
      QTreeWidgetItem* row = page_.List()->topLevelItem(index);
      const int32_t id = row->data(0, Qt::UserRole).toInt();
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) row->setSelected(true);
    }
  }
  // Addresses a row by its position on screen, not by item id, so the result depends on the
  // current sort.
  QString Cell(int row, int column) { return page_.List()->topLevelItem(row)->text(column); }

  // Declared first, so the isolated environment exists before the queue and the page are built.
  // Members are destroyed in reverse order, so it also outlives them.
  IsolatedEnvironment env_;
  RefPtr<CKeloWorkQueue> queue_;
  CHistoryDialog page_{nullptr};
};

// Ids 2, 3, 4: message, destination, status and time all in different orders.
const ItemSetup kThree[] = {
    {u"banana", u"+1 555 0102", CKeloWorkItem::kDone, 30},
    {u"Apple", u"+1 555 0103", CKeloWorkItem::kError, 10},
    {u"cherry", u"+1 555 0101", CKeloWorkItem::kCancelled, 20},
};

// The first click on a column sorts ascending, a second click on the same column reverses it, and
// a click on another column starts ascending again. An index equal to kColumnCount is refused with
// E_INVALIDARG.
TEST_F(HistoryPageTest, ColumnClicksSortWithDirectionAndMoveTheArrow) {
  for (const ItemSetup& setup : kThree) Add(setup);
  ASSERT_EQ(page_.PopulateLogList(), S_OK);
  EXPECT_EQ(page_.RowIds(), (Ids{2, 3, 4}));  // queue order until a column is chosen
  EXPECT_EQ(page_.SortColumn(), CHistoryDialog::kNoSortColumn);
  EXPECT_FALSE(page_.List()->header()->isSortIndicatorShown());

  // One click: the column, the row ids it must give, and the arrow the header must then show.
  struct Step {
    int column;
    Ids rows;
    Qt::SortOrder arrow;
  } steps[] = {
      {CHistoryDialog::kStatusColumn, {4, 2, 3}, Qt::AscendingOrder},     // Cancelled, Done, Error
      {CHistoryDialog::kStatusColumn, {3, 2, 4}, Qt::DescendingOrder},    // again: reversed
      {CHistoryDialog::kTimestampColumn, {3, 4, 2}, Qt::AscendingOrder},  // another: ascending
      {CHistoryDialog::kDataColumn, {3, 2, 4}, Qt::AscendingOrder},       // case-blind: Apple first
      {CHistoryDialog::kDestinationColumn, {4, 2, 3}, Qt::AscendingOrder},
  };
  // Clicks build on each other, so each expected order depends on the step before. The third step
  // is ascending only because it moves to a different column than the second.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.column);
    ASSERT_EQ(page_.OnColumnClick(step.column), S_OK);
    EXPECT_EQ(page_.RowIds(), step.rows);
    EXPECT_EQ(page_.List()->header()->sortIndicatorSection(), step.column);
    EXPECT_EQ(page_.List()->header()->sortIndicatorOrder(), step.arrow);
    EXPECT_TRUE(page_.List()->header()->isSortIndicatorShown());
  }
  EXPECT_EQ(page_.OnColumnClick(CHistoryDialog::kColumnCount), E_INVALIDARG);
}

// The selection follows the item, not the row position. By timestamp, id 3 (minute 10) moves from
// the second row to the first and is still the only one selected, so the single-item button stays
// on.
TEST_F(HistoryPageTest, SortingKeepsTheSelection) {
  for (const ItemSetup& setup : kThree) Add(setup);
  page_.PopulateLogList();
  Select({3});
  page_.OnColumnClick(CHistoryDialog::kTimestampColumn);
  EXPECT_EQ(page_.Selection(), (Ids{3}));
  EXPECT_TRUE(page_.EditAndSendButton()->isEnabled());
}

TEST_F(HistoryPageTest, ControlsFollowTheSelection) {
  for (const ItemSetup& setup : kThree) Add(setup);
  page_.PopulateLogList();
  // For each selection: which buttons must be enabled, and whether the status and details texts
  // are filled. The texts are filled only when exactly one row is selected.
  struct Case {
    const char* name;
    Ids selected;
    bool sendAgain, edit, deleteRows;
    bool texts;
  } cases[] = {
      {"none", {}, false, false, false, false},
      {"one", {3}, true, true, true, true},
      {"two", {2, 3}, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Select(c.selected);
    EXPECT_EQ(page_.Selection(), c.selected);
    EXPECT_EQ(page_.SendAgainButton()->isEnabled(), c.sendAgain);
    EXPECT_EQ(page_.EditAndSendButton()->isEnabled(), c.edit);
    EXPECT_EQ(page_.DeleteButton()->isEnabled(), c.deleteRows);
    EXPECT_EQ(!page_.StatusText()->text().isEmpty(), c.texts);
    EXPECT_EQ(!page_.DetailsText()->toPlainText().isEmpty(), c.texts);
  }
  // One row: the long status names the reason, the details the message.
  Select({3});
  // Item 3 was added as kError with the message "Apple", so its long status starts with "Error: "
  // and its details contain the message.
  EXPECT_TRUE(page_.StatusText()->text().startsWith(QStringLiteral("Error: ")))
      << page_.StatusText()->text().toStdString();
  EXPECT_TRUE(page_.DetailsText()->toPlainText().contains(QStringLiteral("Apple")));

  // An item whose edit option is off offers no "Edit and Send", alone or not.
  Item(2)->SetEditable(false);
  // Item 2 is kDone. With its edit option off, Send Again stays available and only Edit and Send
  // turns off.
  Select({2});
  EXPECT_FALSE(page_.EditAndSendButton()->isEnabled());
  EXPECT_TRUE(page_.SendAgainButton()->isEnabled());
}

// After a data sort gives 3, 2, 4, a change to item 2 updates its row in place. A new item is
// appended even where the sort would place it elsewhere, until the next click re-sorts.
TEST_F(HistoryPageTest, ChangesKeepTheRowAndNewItemsComeLastUntilTheNextSort) {
  for (const ItemSetup& setup : kThree) Add(setup);
  page_.PopulateLogList();
  page_.OnColumnClick(CHistoryDialog::kDataColumn);
  ASSERT_EQ(page_.RowIds(), (Ids{3, 2, 4}));
  Item(2)->SetStatus(CKeloWorkItem::kError);
  // Only the id is passed; the Status cell then reads "Error", matching the queue item's new
  // status.
  ASSERT_EQ(page_.WorkItemChanged(2), S_OK);
  EXPECT_EQ(page_.RowIds(), (Ids{3, 2, 4}));
  EXPECT_EQ(Cell(1, CHistoryDialog::kStatusColumn).toStdString(), "Error");

  // "aardvark" at minute 40 is appended as the last row. The following click on the same column
  // sorts descending: cherry (4), banana (2), Apple (3), aardvark.
  const int32_t added = Add({u"aardvark", u"+1 555 0104", CKeloWorkItem::kDone, 40});
  page_.WorkItemChanged(added);
  page_.WorkItemChanged(added);  // a second notice adds no second row
  EXPECT_EQ(page_.RowIds(), (Ids{3, 2, 4, added}));
  page_.OnColumnClick(CHistoryDialog::kDataColumn);
  EXPECT_EQ(page_.RowIds(), (Ids{4, 2, 3, added}));  // descending now
}

// Only items that were kPending or kWorking when the page listed them are reported once they end.
// The old kError item is never reported, and the second notice for "sent" adds no second report.
TEST_F(HistoryPageTest, OnlyItemsSeenUnderWayAreReportedFinished) {
  std::vector<std::pair<int32_t, int32_t>> finished;
  // Reports are kept in call order, so the comparison checks their order and their count as well.
  page_.SetFinishedHandler([&](int32_t id, int32_t status) { finished.emplace_back(id, status); });
  const int32_t old = Add({u"from an earlier run", u"+1 555 0101", CKeloWorkItem::kError, 1});
  const int32_t sent = Add({u"sent now", u"+1 555 0101", CKeloWorkItem::kPending, 2});
  const int32_t refused = Add({u"refused now", u"+1 555 0101", CKeloWorkItem::kWorking, 3});
  page_.PopulateLogList();
  Item(sent)->SetStatus(CKeloWorkItem::kDone);
  Item(refused)->SetStatus(CKeloWorkItem::kError);
  // "sent" is notified twice on purpose; it must still appear only once in the reports.
  for (int32_t id : {old, sent, refused, sent}) page_.WorkItemChanged(id);
  EXPECT_EQ(finished, (std::vector<std::pair<int32_t, int32_t>>{{sent, CKeloWorkItem::kDone},
                                                                {refused, CKeloWorkItem::kError}}));
}

// Deleting removes the selected rows, clears the selection and turns Delete off. Neither the
// queue's notice nor a fresh populate brings them back.
TEST_F(HistoryPageTest, DeletedRowsGoAndNeverComeBack) {
  for (const ItemSetup& setup : kThree) Add(setup);
  page_.PopulateLogList();
  Select({2, 4});
  ASSERT_EQ(page_.OnDeleteFromLog(), S_OK);
  EXPECT_EQ(page_.RowIds(), (Ids{3}));
  EXPECT_TRUE(page_.Selection().empty());
  EXPECT_FALSE(page_.DeleteButton()->isEnabled());
  page_.WorkItemChanged(2);  // the queue's notice of the deletion
  page_.PopulateLogList();
  EXPECT_EQ(page_.RowIds(), (Ids{3}));
  // The deleted item is still in the queue, with status kDeleted, and is still found by id.
  EXPECT_EQ(Item(2)->GetStatus(), CKeloWorkItem::kDeleted);
}

// An item whose keep option is off stays out of the list both when the list is filled and when its
// change is reported, so only id 2 remains.
TEST_F(HistoryPageTest, HiddenItemsAreNotListed) {
  Add(kThree[0]);
  const int32_t hidden = Add(kThree[1]);
  Item(hidden)->SetKeep(false);
  page_.PopulateLogList();
  page_.WorkItemChanged(hidden);
  EXPECT_EQ(page_.RowIds(), (Ids{2}));
}

// 5000 characters plus a second line must give a single-line cell of at most kCellTextLimit
// characters plus the three dots.
TEST_F(HistoryPageTest, LongAndEmptyTextsStayOneShortLine) {
  const std::u16string longText = std::u16string(5000, u'w') + u"\nsecond line";
  Add({longText.c_str(), u"+1 555 0101", CKeloWorkItem::kDone, 1});
  Add({u"", u"", CKeloWorkItem::kDone, 2});
  page_.PopulateLogList();
  const QString cell = Cell(0, CHistoryDialog::kDataColumn);
  EXPECT_LE(cell.size(), CHistoryDialog::kCellTextLimit + 3);
  EXPECT_TRUE(cell.endsWith(QStringLiteral("...")));
  EXPECT_FALSE(cell.contains(QLatin1Char('\n')));
  EXPECT_EQ(Cell(1, CHistoryDialog::kDataColumn), QString());
  EXPECT_EQ(Cell(1, CHistoryDialog::kDestinationColumn).toStdU16String(),
            StringTable::Get(StringTable::kMyself));
}

// ---- Against the service

class SentItemsServiceTest : public ServiceWindowFixture {
 protected:
  // The sent-items page inside the fixture's main dialog.
  CHistoryDialog* Page() { return Dialog()->HistoryView(); }
  // Types a message in the compose view and sends it; the id of the item it became.
  int32_t Send(const QString& destinations, const QString& text) {
    CSendMessageView3* view = Dialog()->MessageView();
    view->DestinationField()->SetDestinations(destinations);
    view->MessageEdit()->setPlainText(text);
    // The row count is taken before the click, and the new item is taken to be the last row. This
    // holds while the page keeps queue order, with no column sort.
    const size_t before = Page()->RowIds().size();
    view->SendButton()->click();
    // -1 when no new row appears in time; callers check for an id above zero.
    if (!PumpUntil([&] { return Page()->RowIds().size() > before; })) return -1;
    return Page()->RowIds().back();
  }
  int32_t StatusOf(int32_t id) {
    CKeloWorkItem* item = nullptr;
    return SUCCEEDED(hub_.GetWorkQueue()->FindWorkItem(id, &item)) ? item->GetStatus() : -1;
  }
  bool Finished(int32_t id) { return CKeloWorkItem::IsFinalStatus(StatusOf(id)); }
  // Looked up by object name among the window's children; nullptr means no failure notice is
  // showing.
  CNoticeDialog* FailedNotice() {
    return Window()->findChild<CNoticeDialog*>(QStringLiteral("sendFailedNotice"));
  }
};

TEST_F(SentItemsServiceTest, SentItemsAreConfirmedAndADeletedOneStaysGoneAfterSigningInAgainAndARestart) {
  StartAndSignIn();
  // A fatal failure inside a helper only leaves the helper, so the test checks here for it or a
  // skip and stops.
  if (HasFatalFailure() || IsSkipped()) return;
  const int32_t first = Send(QStringLiteral("myself"), QStringLiteral("first text"));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(PumpUntil([&] { return Finished(first); }));
  EXPECT_EQ(StatusOf(first), CKeloWorkItem::kDone);
  // Confirmed in the status bar beside the state icon; no failure notice; the icon says
  // signed in.
  ASSERT_TRUE(PumpUntil([&] { return !Window()->Confirmation().isEmpty(); }));
  EXPECT_TRUE(Window()->Confirmation().startsWith(QStringLiteral("Done")))
      << Window()->Confirmation().toStdString();
  EXPECT_TRUE(Window()->findChild<QLabel*>(QStringLiteral("stateIcon"))->isVisibleTo(Window()));
  // The tip line's full text equals the confirmation, whatever shorter form it displays.
  EXPECT_EQ(Window()->findChild<CElidedLabel*>(QStringLiteral("tipLine"))->FullText(),
            Window()->Confirmation());
  EXPECT_EQ(FailedNotice(), nullptr);
  EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSignedIn);

  const int32_t second = Send(QStringLiteral("myself"), QStringLiteral("second text"));
  ASSERT_TRUE(PumpUntil([&] { return Finished(second); }));
  // SelectItem picks the row by item id. After the delete only "second" is left, and repopulating
  // does not bring "first" back.
  Page()->SelectItem(first);
  ASSERT_EQ(Page()->OnDeleteFromLog(), S_OK);
  EXPECT_EQ(Page()->RowIds(), (Ids{second}));
  Page()->PopulateLogList();
  EXPECT_EQ(Page()->RowIds(), (Ids{second}));

  // Signing out writes the log; signing in reads it back into a fresh queue.
  ASSERT_EQ(hub_.Logout(true), S_OK);
  // Signing out empties the page along with the queue.
  EXPECT_TRUE(Page()->RowIds().empty());
  ASSERT_EQ(hub_.Login(u"ann", u"pw", false), S_OK);
  // Signing in finishes later, so the wait covers both the signed-in state and the log's rows.
  // processEvents then runs events already posted, so a second load of the log would show as extra
  // rows before the count.
  ASSERT_TRUE(PumpUntil([&] { return hub_.IsSignedIn() && !Page()->RowIds().empty(); }));
  QApplication::processEvents();
  ASSERT_EQ(Page()->RowIds().size(), 1u);
  EXPECT_EQ(Page()->List()->topLevelItem(0)->text(CHistoryDialog::kDataColumn).toStdString(), "second text");

  // And a new program start reads the same log.
  hub_.Shutdown();
  // A second hub with its own main-dialog factory. It finds the log written by the first hub.
  CCentralHub restarted([] { return std::unique_ptr<IMainDialog>(new CMainDialog3); });
  ASSERT_EQ(restarted.Startup(), S_OK);
  ASSERT_EQ(restarted.Login(u"ann", u"pw", false), S_OK);
  // MainDialog returns the interface; the factory above made a CMainDialog3, so the cast must
  // succeed.
  auto* dialog = dynamic_cast<CMainDialog3*>(restarted.MainDialog());
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return restarted.IsSignedIn() && !dialog->HistoryView()->RowIds().empty(); }));
  QApplication::processEvents();
  EXPECT_EQ(dialog->HistoryView()->RowIds().size(), 1u);
  restarted.Shutdown();
}

TEST_F(SentItemsServiceTest, ARefusedSendSaysWhyAndKeepsTheTextReachable) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  // Thirteen numbers that are no one's: a premium credit each, one more than ann has.
  QStringList thirteen;
  // Zero-padded to two digits: "+1 555 0201" through "+1 555 0213", joined with commas below.
  for (int i = 1; i <= 13; ++i) thirteen << QStringLiteral("+1 555 02%1").arg(i, 2, 10, QLatin1Char('0'));
  struct Case {
    const char* name;
    QString destinations;
    QString text;
    // The item's last result code, and the string-table id whose text the notice must contain.
    int32_t result;
    int reasonId;
  } cases[] = {
      {"unknown destination", QStringLiteral("nobody in particular"), QStringLiteral("to whom?"), -4002,
       2017},
      {"too few credits", thirteen.join(QStringLiteral(", ")), QStringLiteral("to everyone"), -6001, 2016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = Send(c.destinations, c.text);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(PumpUntil([&] { return FailedNotice() != nullptr; }));
    CKeloWorkItem* item = nullptr;
    ASSERT_EQ(hub_.GetWorkQueue()->FindWorkItem(id, &item), S_OK);
    EXPECT_EQ(item->GetStatus(), CKeloWorkItem::kError);
    EXPECT_EQ(item->GetLastResult(), c.result);

    // The reason, in the item's own words, and never the signed-out look.
    CNoticeDialog* notice = FailedNotice();
    const QString message = notice->findChild<QLabel*>(QStringLiteral("noticeMessage"))->text();
    // The expected reason is looked up in the string table, so the check follows the table's
    // wording.
    EXPECT_TRUE(message.contains(QString::fromStdU16String(StringTable::Get(c.reasonId))))
        << message.toStdString();
    // The tray shows a failed send while the hub stays signed in and the window keeps its pages.
    EXPECT_EQ(Dialog()->TrayState(), 4);
    EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSendFailed);
    EXPECT_TRUE(hub_.IsSignedIn());
    EXPECT_TRUE(Window()->IsShowingPages());

    // The notice leads to the item, and "Edit and Send" brings the text back.
    QPushButton* show = nullptr;
    // The button is found by its caption; if several matched, the last one would be used.
    for (QPushButton* button : notice->findChildren<QPushButton*>()) {
      if (button->text() == QStringLiteral("Show in Sent Items")) show = button;
    }
    ASSERT_NE(show, nullptr);
    show->click();
    // Deferred deletions normally run only from the event loop; this runs them now, so
    // FailedNotice is nullptr by the end of the case.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the notice goes
    EXPECT_EQ(Window()->Tabs()->currentWidget(), Page());
    EXPECT_EQ(Page()->Selection(), (Ids{id}));
    // The page's status line shows the same text as the notice's message.
    EXPECT_EQ(Page()->StatusText()->text(), message);
    ASSERT_TRUE(Page()->EditAndSendButton()->isEnabled());
    // The compose page comes back with the text. The notice is gone, so the next case waits for a
    // new one.
    Page()->EditAndSendButton()->click();
    EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kMessagePage);
    EXPECT_EQ(Dialog()->MessageView()->MessageEdit()->toPlainText(), c.text);
    EXPECT_EQ(FailedNotice(), nullptr);
  }
}

TEST_F(SentItemsServiceTest, SendAgainSendsEverySelectedItemOnceMore) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  const int32_t one = Send(QStringLiteral("myself"), QStringLiteral("again one"));
  const int32_t two = Send(QStringLiteral("myself"), QStringLiteral("again two"));
  ASSERT_TRUE(PumpUntil([&] { return Finished(one) && Finished(two); }));
  // Both rows are selected, and Selection lists them in queue order.
  Page()->List()->selectAll();
  ASSERT_EQ(Page()->Selection(), (Ids{one, two}));
  Page()->SendAgainButton()->click();
  // Send Again adds one new item per selected one, so there are four rows, and the copies are rows
  // 2 and 3.
  ASSERT_TRUE(PumpUntil([&] {
    const Ids rows = Page()->RowIds();
    return rows.size() == 4 && Finished(rows[2]) && Finished(rows[3]);
  }));
  std::string outbox;
  // The service's outbox listing. Each text must appear there exactly twice: once from the first
  // send and once from Send Again.
  service_.Admin({"outbox"}, &outbox);
  for (const char* text : {"again one", "again two"}) {
    size_t count = 0;
    // Each search restarts one character past the last match, so every occurrence is counted.
    for (size_t at = outbox.find(text); at != std::string::npos; at = outbox.find(text, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << text << "\n" << outbox;
  }
}

TEST_F(SentItemsServiceTest, APluginsRefusedSendIsListedWithoutInterruptingTheUser) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  RefPtr<CKeloWorkQueue> queue = hub_.GetWorkQueue();
  std::unique_ptr<CKeloWorkItem> item;
  ASSERT_EQ(queue->CreateWorkItem(CKeloWorkItem::Type::kFields, &item), S_OK);
  CKeloData bag;
  bag.Set(KeloField::kItemType, KeloItemType::kText);
  bag.Set(KeloField::kFunction, KeloFunction::kSendData);
  bag.Set(KeloField::kMessage, u"reminder");
  bag.Set(KeloField::kDestNumber, u"nobody in particular");
  static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
  item->SetPluginRecord(7, nullptr);  // no such plugin: its completion goes nowhere
  const int32_t id = item->GetId();
  ASSERT_EQ(queue->AddWorkItem(std::move(item)), S_OK);
  // Once its row shows the failure, the page has seen the end.
  ASSERT_TRUE(PumpUntil([&] {
    // The list is empty until the item arrives, so row 0 may be null at first and is the new item
    // once it exists.
    QTreeWidgetItem* row = Page()->List()->topLevelItem(0);
    return row && row->text(CHistoryDialog::kStatusColumn) == QStringLiteral("Error");
  }));
  EXPECT_EQ(StatusOf(id), CKeloWorkItem::kError);
  EXPECT_EQ(Page()->RowIds(), (Ids{id}));
  // Unlike a send from the compose page, no failure notice is shown, yet the tray icon still marks
  // the failed send.
  EXPECT_EQ(FailedNotice(), nullptr);
  EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSendFailed);
}

}  // namespace
