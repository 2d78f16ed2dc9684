/*
 * Shows the work queue's kept items as a sortable list, one row per item, with the whole status
 * and details of a single selected item below and buttons to send again, edit and send, or delete
 * from the log. rows_ maps each item id to its row and the status last seen, and every read of
 * queue items happens under QueueLock. PopulateLogList rebuilds the whole list, while
 * WorkItemChanged adds, updates or removes one row and calls onFinished_ when an item first turns
 * done. The selection is read again from the view into selection_ before each use, and it sets
 * which buttons are enabled. Sorting takes every row out of the tree and puts them back in order,
 * then selects again the rows that were selected.
 */
#include "ui/HistoryDialog.h"

#include "core/KeloData.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "hub/CentralHub.h"
#include "queue/KeloWorkItem.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextDocument>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace {

// The item id is stored on the data column of each row; RowId reads it back, and it is a row's
// only link to its queue item.
constexpr int kIdRole = Qt::UserRole;
// The details field is made tall enough for this many lines; the widths below are in pixels, and
// the data column stretches to take the rest.
constexpr int kDetailsLines = 4;
constexpr int kDestinationWidth = 150;
constexpr int kStatusWidth = 120;
constexpr int kTimestampWidth = 140;

// The queue's lock for the span of a block: items change on the worker's thread otherwise.
class QueueLock {
 public:
  // Locks in the constructor and unlocks in the destructor, so an early return inside the block
  // still unlocks; copying is deleted so that one lock cannot be released twice.
  explicit QueueLock(CKeloWorkQueue* queue) : queue_(queue) { queue_->Lock(); }
  ~QueueLock() { queue_->Unlock(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  CKeloWorkQueue* queue_;
};

// One line of at most the cell's limit: a cell is no place for line breaks or pages of text.
QString CellText(const std::u16string& text) {
  // For a limit of N, a text of N+1 characters keeps its first N and gains "...", while a text of
  // exactly N characters keeps them all with no ellipsis.
  QString cell = QString::fromStdU16String(text.substr(0, CHistoryDialog::kCellTextLimit));
  for (QChar& c : cell) {
    if (c == u'\n' || c == u'\r' || c == u'\t') c = u' ';
  }
  if (text.size() > size_t(CHistoryDialog::kCellTextLimit)) cell += QStringLiteral("...");
  return cell;
}

using TextGetter = HRESULT (CKeloWorkItem::*)(std::u16string*);

// Indexed by column number, so the getters must stay in the order of the column constants and of
// the header labels: message, destination, status, date.
constexpr TextGetter kColumnText[CHistoryDialog::kColumnCount] = {
    &CKeloWorkItem::GetDataText, &CKeloWorkItem::GetDestinationText, &CKeloWorkItem::GetShortStatusText,
    &CKeloWorkItem::GetTimestampText};

// Negative, zero or positive as the items' own comparisons return; any column other than the first
// three compares by timestamp.
int Compare(int column, CKeloWorkItem* a, CKeloWorkItem* b) {
  switch (column) {
    case CHistoryDialog::kDataColumn:
      return a->CompareData(b);
    case CHistoryDialog::kDestinationColumn:
      return a->CompareDestination(b);
    case CHistoryDialog::kStatusColumn:
      return a->CompareStatus(b);
    default:
      return a->CompareTimestamp(b);
  }
}

int32_t RowId(const QTreeWidgetItem* row) { return row->data(CHistoryDialog::kDataColumn, kIdRole).toInt(); }

}  // namespace

CHistoryDialog::CHistoryDialog(CCentralHub* hub, QWidget* parent) : QWidget(parent), hub_(hub) {
  setObjectName(QStringLiteral("sentItemsView"));
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("sentItemsList"));
  list_->setColumnCount(kColumnCount);
  list_->setHeaderLabels({tr("Message"), tr("Sent to"), tr("Status"), tr("Date")});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);  // ten thousand rows lay out without measuring each
  list_->setAlternatingRowColors(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setTextElideMode(Qt::ElideRight);
  list_->setAllColumnsShowFocus(true);
  QHeaderView* header = list_->header();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(false);
  header->setStretchLastSection(false);
  header->setSectionResizeMode(kDataColumn, QHeaderView::Stretch);
  header->resizeSection(kDestinationColumn, kDestinationWidth);
  header->resizeSection(kStatusColumn, kStatusWidth);
  header->resizeSection(kTimestampColumn, kTimestampWidth);
  connect(header, &QHeaderView::sectionClicked, this, [this](int column) { OnColumnClick(column); });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateLogControls(); });
  // Lets eventFilter answer tooltip requests over the cells.
  list_->viewport()->installEventFilter(this);
  // A widget shortcut fires only while the list has focus, so Delete pressed in another field does
  // not delete log entries.
  auto* deleteKey = new QShortcut(QKeySequence::Delete, list_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(deleteKey, &QShortcut::activated, this, [this] { OnDeleteFromLog(); });

  status_ = new QLineEdit(this);
  status_->setObjectName(QStringLiteral("sentItemStatus"));
  status_->setReadOnly(true);
  details_ = new QPlainTextEdit(this);
  details_->setObjectName(QStringLiteral("sentItemDetails"));
  details_->setReadOnly(true);
  // Four line spacings plus the frame and the document margin on both sides, so exactly four whole
  // lines show.
  details_->setFixedHeight(details_->fontMetrics().lineSpacing() * kDetailsLines +
                           2 * details_->frameWidth() + int(details_->document()->documentMargin() * 2));
  auto* fields = new QFormLayout;
  fields->addRow(tr("Status:"), status_);
  fields->addRow(tr("Details:"), details_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_, 1);
  layout->addLayout(fields);
  layout->addWidget(MakeButtons());
  // Nothing is selected yet, so this disables the buttons and leaves the status and details empty.
  UpdateLogControls();
}

QWidget* CHistoryDialog::MakeButtons() {
  auto* bar = new QWidget(this);
  sendAgain_ = new QPushButton(tr("Send &Again"), bar);
  sendAgain_->setObjectName(QStringLiteral("sendAgainButton"));
  editAndSend_ = new QPushButton(tr("&Edit and Send"), bar);
  editAndSend_->setObjectName(QStringLiteral("editAndSendButton"));
  delete_ = new QPushButton(tr("&Delete From Log"), bar);
  delete_->setObjectName(QStringLiteral("deleteFromLogButton"));
  connect(sendAgain_, &QPushButton::clicked, this, [this] { OnSendAgain(); });
  connect(editAndSend_, &QPushButton::clicked, this, [this] { OnEditAndSend(); });
  connect(delete_, &QPushButton::clicked, this, [this] { OnDeleteFromLog(); });
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch();
  layout->addWidget(sendAgain_);
  layout->addWidget(editAndSend_);
  layout->addWidget(delete_);
  return bar;
}

RefPtr<CKeloWorkQueue> CHistoryDialog::Queue() const {
  if (queueForTesting_) return queueForTesting_;
  // Without a hub there is no queue, and every caller checks for a null one.
  return hub_ ? hub_->GetWorkQueue() : RefPtr<CKeloWorkQueue>();
}

void CHistoryDialog::FillRow(QTreeWidgetItem* row, CKeloWorkItem* item) {
  for (int column = 0; column < kColumnCount; ++column) {
    std::u16string text;
    (item->*kColumnText[column])(&text);
    row->setText(column, CellText(text));
  }
}

QTreeWidgetItem* CHistoryDialog::AddRow(CKeloWorkItem* item) {
  auto* row = new QTreeWidgetItem;
  row->setData(kDataColumn, kIdRole, item->GetId());
  FillRow(row, item);
  // Records the status at the time the row is added for WorkItemChanged to compare; the caller
  // puts the row into the view.
  rows_[item->GetId()] = {row, item->GetStatus()};
  return row;
}

void CHistoryDialog::RemoveRow(int32_t itemId) {
  auto found = rows_.find(itemId);
  if (found == rows_.end()) return;
  // Deleting a tree item also takes it out of the view.
  delete found->second.row;
  rows_.erase(found);
}

HRESULT CHistoryDialog::PopulateLogList() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // clear deletes the rows, so rows_ must be emptied as well or it would hold pointers to deleted
  // rows.
  list_->clear();
  rows_.clear();
  RefPtr<CKeloWorkQueue> queue = Queue();
  if (queue) {
    QList<QTreeWidgetItem*> rows;
    QueueLock lock(queue.get());
    const int count = queue->GetWorkItemCount();
    rows.reserve(count);
    for (int index = 0; index < count; ++index) {
      CKeloWorkItem* item = nullptr;
      // Items that cannot be fetched or should not be kept get no row.
      if (FAILED(queue->GetWorkItem(index, &item)) || !item->ShouldKeep()) continue;
      rows.append(AddRow(item));
    }
    // One insertion: a row at a time makes the view recount itself for every row.
    list_->addTopLevelItems(rows);
    // A sort chosen earlier is applied again to the rebuilt list.
    if (sortColumn_ != kNoSortColumn) SortRows();
  }
  // The cleared list has no selection, so this disables the buttons.
  return hr = UpdateLogControls();
}

HRESULT CHistoryDialog::WorkItemChanged(int32_t itemId) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  RefPtr<CKeloWorkQueue> queue = Queue();
  // With no queue nothing changes and S_FALSE is returned.
  if (!queue) return hr = S_FALSE;
  bool finished = false;
  int32_t status = CKeloWorkItem::kNew;
  {
    QueueLock lock(queue.get());
    CKeloWorkItem* item = nullptr;
    // An item that is gone or no longer kept loses its row; RemoveRow ignores an id that has none.
    if (FAILED(queue->FindWorkItem(itemId, &item)) || !item->ShouldKeep()) {
      RemoveRow(itemId);
    } else if (auto found = rows_.find(itemId); found == rows_.end()) {
      // A new row goes to the bottom of the list, not to its sorted place, until the next sort or
      // rebuild.
      list_->addTopLevelItem(AddRow(item));
    } else {
      status = item->GetStatus();
      // True only when the stored status was not final and the item is done now; the new status is
      // stored at once, so the next change compares against it.
      finished = !CKeloWorkItem::IsFinalStatus(found->second.status) && item->IsDone();
      found->second.status = status;
      FillRow(found->second.row, item);
    }
  }
  // Uses the selection as last read; the fields and buttons are refreshed only when the changed
  // item is one of the selected ones.
  if (std::find(selection_.begin(), selection_.end(), itemId) != selection_.end()) UpdateLogControls();
  // Called after the block has released the queue lock.
  if (finished && onFinished_) onFinished_(itemId, status);
  return hr;
}

void CHistoryDialog::ReadSelection() {
  selection_.clear();
  for (int index = 0; index < list_->topLevelItemCount(); ++index) {
    const QTreeWidgetItem* row = list_->topLevelItem(index);
    if (row->isSelected()) selection_.push_back(RowId(row));
  }
}

HRESULT CHistoryDialog::UpdateLogControls() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  ReadSelection();
  const bool any = !selection_.empty();
  sendAgain_->setEnabled(any);
  delete_->setEnabled(any);
  status_->clear();
  details_->clear();
  bool editable = false;
  RefPtr<CKeloWorkQueue> queue = Queue();
  if (selection_.size() == 1 && queue) {
    QueueLock lock(queue.get());
    CKeloWorkItem* item = nullptr;
    if (SUCCEEDED(queue->FindWorkItem(selection_.front(), &item))) {
      // Editing needs an editable item whose data CopyItemData can copy, which only items with
      // fields have.
      editable = item->IsEditable() && dynamic_cast<CKeloWorkItemFields*>(item);
      std::u16string status, details;
      item->GetLongStatusText(&status);
      item->GetDetailsText(&details);
      status_->setText(QString::fromStdU16String(status));
      // Shows the start of a long status rather than its end.
      status_->setCursorPosition(0);
      details_->setPlainText(QString::fromStdU16String(details));
    }
  }
  editAndSend_->setEnabled(editable);
  return hr;
}

HRESULT CHistoryDialog::OnColumnClick(int column) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (column < 0 || column >= kColumnCount) return hr = E_INVALIDARG;
  if (column == sortColumn_) {
    // A second click on the same column negates the direction, which the comparator multiplies
    // into every comparison to turn the order around.
    sortDirection_ = -sortDirection_;
  } else {
    sortColumn_ = column;
    sortDirection_ = kAscending;
  }
  list_->header()->setSortIndicator(sortColumn_,
                                    sortDirection_ == kAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
  list_->header()->setSortIndicatorShown(true);
  SortRows();
  ReadSelection();
  if (!selection_.empty()) list_->scrollToItem(rows_[selection_.front()].row);
  return hr;
}

void CHistoryDialog::SortRows() {
  RefPtr<CKeloWorkQueue> queue = Queue();
  if (!queue || sortColumn_ == kNoSortColumn) return;
  std::vector<int32_t> selected;
  ReadSelection();
  // Rows taken out of the tree lose their selection, so the selected ids are kept here and those
  // rows are selected again at the end.
  selected.swap(selection_);
  QueueLock lock(queue.get());
  struct Entry {
    QTreeWidgetItem* row;
    CKeloWorkItem* item;
    std::u16string text;
  };
  // The text columns compare as the items' comparisons do, with each text read once rather
  // than twice per comparison: ten thousand rows sort in a fraction of the time.
  const bool byText = sortColumn_ == kDataColumn || sortColumn_ == kDestinationColumn;
  std::vector<Entry> entries;
  // Takes every row out without deleting it, so the pointers in rows_ stay valid.
  const QList<QTreeWidgetItem*> taken = list_->invisibleRootItem()->takeChildren();
  entries.reserve(size_t(taken.size()));
  for (QTreeWidgetItem* row : taken) {
    CKeloWorkItem* item = nullptr;
    queue->FindWorkItem(RowId(row), &item);
    Entry entry{row, item, {}};
    if (item && byText) (item->*kColumnText[sortColumn_])(&entry.text);
    entries.push_back(std::move(entry));
  }
  const int column = sortColumn_;
  const int direction = sortDirection_;
  // Rows whose item went meanwhile sink to the end; the next change removes them.
  std::stable_sort(
      entries.begin(), entries.end(), [column, direction, byText](const Entry& a, const Entry& b) {
        // Rows without an item go after those with one; two such rows compare equal, and the
        // stable sort keeps their order.
        if (!a.item || !b.item) return a.item && !b.item;
        const int order = byText ? Strings::CompareNoCase(a.text, b.text) : Compare(column, a.item, b.item);
        // With order -1 (a before b) and an ascending direction, a comes first; the descending
        // direction has the opposite sign and puts b first.
        return order * direction < 0;
      });
  QList<QTreeWidgetItem*> sorted;
  sorted.reserve(qsizetype(entries.size()));
  for (const Entry& entry : entries) sorted.append(entry.row);
  // Like PopulateLogList, one insertion rather than one per row.
  list_->addTopLevelItems(sorted);
  for (int32_t id : selected) {
    if (auto found = rows_.find(id); found != rows_.end()) found->second.row->setSelected(true);
  }
}

std::vector<int32_t> CHistoryDialog::SelectedDataItems() {
  std::vector<int32_t> ids;
  RefPtr<CKeloWorkQueue> queue = Queue();
  if (!queue) return ids;
  ReadSelection();
  for (int32_t id : selection_) {
    CKeloWorkItem* item = nullptr;
    // Only items with fields have data that can be copied and sent again.
    if (SUCCEEDED(queue->FindWorkItem(id, &item)) && dynamic_cast<CKeloWorkItemFields*>(item))
      ids.push_back(id);
  }
  return ids;
}

HRESULT CHistoryDialog::WithItem(CKeloWorkQueue* queue, int32_t id,
                                 const std::function<void(CKeloWorkItem*)>& use) {
  // Runs use on the item while the queue is locked, and returns E_POINTER without a queue or
  // E_FAIL when the id is not found.
  if (!queue) return E_POINTER;
  QueueLock lock(queue);
  CKeloWorkItem* item = nullptr;
  if (FAILED(queue->FindWorkItem(id, &item))) return E_FAIL;
  use(item);
  return S_OK;
}

std::unique_ptr<CKeloData> CHistoryDialog::CopyItemData(CKeloWorkQueue* queue, int32_t id) {
  std::unique_ptr<CKeloData> copy;
  // The copy stays null when the item is not found or has no fields, and callers treat a null copy
  // as the failure.
  WithItem(queue, id, [&copy](CKeloWorkItem* item) {
    if (auto* fields = dynamic_cast<CKeloWorkItemFields*>(item)) fields->GetData(&copy);
  });
  return copy;
}

HRESULT CHistoryDialog::OnSendAgain() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  RefPtr<CKeloWorkQueue> queue = Queue();
  if (!queue) return hr = E_UNEXPECTED;
  for (int32_t id : SelectedDataItems()) {
    std::unique_ptr<CKeloData> copy = CopyItemData(queue.get(), id);
    // The data is copied under the lock and sent after the lock is released; the first failing
    // send stops the rest and returns its code, and items without a copy are skipped.
    if (copy && hub_ && FAILED(hr = hub_->SendData(copy.get(), CCentralHub::kSendOption))) return hr;
  }
  return hr;
}

HRESULT CHistoryDialog::OnEditAndSend() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  RefPtr<CKeloWorkQueue> queue = Queue();
  if (!queue) return hr = E_UNEXPECTED;
  ReadSelection();
  // The enabled state that UpdateLogControls set for the button serves as the check that the one
  // selected item can be edited; otherwise S_FALSE.
  if (selection_.size() != 1 || !editAndSend_->isEnabled()) return hr = S_FALSE;
  std::unique_ptr<CKeloData> copy = CopyItemData(queue.get(), selection_.front());
  if (!copy || !hub_) return hr = E_FAIL;
  return hr = hub_->SendData(copy.get(), CCentralHub::kSendShowForEditing);
}

HRESULT CHistoryDialog::OnDeleteFromLog() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  RefPtr<CKeloWorkQueue> queue = Queue();
  if (!queue) return hr = E_UNEXPECTED;
  ReadSelection();
  // A copy, because removing a row changes the selection, and the handler for that reads
  // selection_ again during this loop.
  const std::vector<int32_t> ids = selection_;
  for (int32_t id : ids) {
    // A row whose item is already gone goes too; anything else keeps its row on failure.
    const HRESULT deleted = queue->DeleteWorkItem(id);
    if (SUCCEEDED(deleted) || deleted == E_FAIL) RemoveRow(id);
    // Other failures are still returned after the loop tries every id, the last one winning.
    if (FAILED(deleted) && deleted != E_FAIL) hr = deleted;
  }
  UpdateLogControls();
  return hr;
}

HRESULT CHistoryDialog::SelectItem(int32_t itemId) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  auto found = rows_.find(itemId);
  // E_FAIL when the item has no row, because it is not kept or the list has not been filled.
  if (found == rows_.end()) return hr = E_FAIL;
  list_->clearSelection();
  // Makes it the current row as well, so the keyboard continues from there.
  list_->setCurrentItem(found->second.row);
  found->second.row->setSelected(true);
  list_->scrollToItem(found->second.row);
  return hr;
}

std::vector<int32_t> CHistoryDialog::RowIds() const {
  std::vector<int32_t> ids;
  ids.reserve(size_t(list_->topLevelItemCount()));
  for (int index = 0; index < list_->topLevelItemCount(); ++index)
    ids.push_back(RowId(list_->topLevelItem(index)));
  return ids;
}

// The tooltip shows a cell's whole text, read when asked: ten thousand rows keep no copies.
bool CHistoryDialog::eventFilter(QObject* watched, QEvent* event) {
  // Only tooltip requests over the list's cells are answered here; every other event goes on as
  // usual.
  if (watched != list_->viewport() || event->type() != QEvent::ToolTip)
    return QWidget::eventFilter(watched, event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QModelIndex index = list_->indexAt(help->pos());
  const QTreeWidgetItem* row = index.isValid() ? list_->itemFromIndex(index) : nullptr;
  RefPtr<CKeloWorkQueue> queue = Queue();
  std::u16string text;
  if (row && queue) {
    QueueLock lock(queue.get());
    CKeloWorkItem* item = nullptr;
    // The column under the pointer also picks the text getter, giving the cell's whole text rather
    // than its cut form.
    if (SUCCEEDED(queue->FindWorkItem(RowId(row), &item))) (item->*kColumnText[index.column()])(&text);
  }
  if (text.empty()) {
    QToolTip::hideText();
  } else {
    // Escaped: a message's own markup is text, not formatting.
    QToolTip::showText(help->globalPos(),
                       Qt::convertFromPlainText(QString::fromStdU16String(text), Qt::WhiteSpaceNormal),
                       list_->viewport());
  }
  // The event counts as handled, with or without text, so the view shows no tooltip of its own.
  return true;
}
