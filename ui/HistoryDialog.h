#pragma once
// The "Sent Items" page: every kept work item of the queue as the history of what was sent,
// with its state, and the actions on it (send again, edit and send, delete from the log).
// Rows carry item ids, never item pointers: the queue owns the items and may drop one at any
// time. Reads the queue through the hub; changes items only through the queue and the hub.
// Main thread only.
#include "core/KeloData.h"
#include "platform/WinTypes.h"
#include "queue/KeloWorkQueue.h"

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class CCentralHub;
class CKeloWorkItem;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CHistoryDialog : public QWidget {
 public:
  enum Column {
    kDataColumn = 0,
    kDestinationColumn = 1,
    kStatusColumn = 2,
    kTimestampColumn = 3,
    kColumnCount
  };
  static constexpr int kNoSortColumn = -1;
  static constexpr int kAscending = 1;
  static constexpr int kDescending = -1;
  // Characters of an item's text shown in its cell; the tooltip holds all of it.
  static constexpr int kCellTextLimit = 200;

  // Called once when an item the page saw under way ends (sent, refused or failed), with
  // its final status.
  using FinishedHandler = std::function<void(int32_t itemId, int32_t status)>;

  explicit CHistoryDialog(CCentralHub* hub, QWidget* parent = nullptr);

  void SetFinishedHandler(FinishedHandler handler) { onFinished_ = std::move(handler); }
  // Lists this queue instead of the signed-in user's (a page without a hub).
  void SetQueueForTesting(RefPtr<CKeloWorkQueue> queue) { queueForTesting_ = std::move(queue); }

  HRESULT PopulateLogList();
  HRESULT WorkItemChanged(int32_t itemId);
  HRESULT UpdateLogControls();
  HRESULT OnColumnClick(int column);
  HRESULT OnSendAgain();
  HRESULT OnEditAndSend();
  HRESULT OnDeleteFromLog();
  // Selects the item's row alone and scrolls to it; E_FAIL when it is not listed.
  HRESULT SelectItem(int32_t itemId);

  // Runs use on the item under the queue's lock (items change on the worker's thread);
  // E_FAIL when the item went.
  static HRESULT WithItem(CKeloWorkQueue* queue, int32_t id, const std::function<void(CKeloWorkItem*)>& use);
  // A copy of the item's bag; null when the item went or has none.
  static std::unique_ptr<CKeloData> CopyItemData(CKeloWorkQueue* queue, int32_t id);

  // ---- What the page shows, for its owner and its tests
  QTreeWidget* List() const { return list_; }
  QPushButton* SendAgainButton() const { return sendAgain_; }
  QPushButton* EditAndSendButton() const { return editAndSend_; }
  QPushButton* DeleteButton() const { return delete_; }
  QLineEdit* StatusText() const { return status_; }
  QPlainTextEdit* DetailsText() const { return details_; }
  int SortColumn() const { return sortColumn_; }
  int SortDirection() const { return sortDirection_; }
  // The ids of the rows in their order on screen, and of the selected ones.
  std::vector<int32_t> RowIds() const;
  const std::vector<int32_t>& Selection() const { return selection_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* MakeButtons();
  RefPtr<CKeloWorkQueue> Queue() const;
  void ReadSelection();
  // The four texts of an item into a row.
  static void FillRow(QTreeWidgetItem* row, CKeloWorkItem* item);
  QTreeWidgetItem* AddRow(CKeloWorkItem* item);
  void RemoveRow(int32_t itemId);
  void SortRows();
  // The selected items that carry a field bag (what can be sent again or edited).
  std::vector<int32_t> SelectedDataItems();

  CCentralHub* hub_;
  QTreeWidget* list_ = nullptr;
  QPushButton* sendAgain_ = nullptr;
  QPushButton* editAndSend_ = nullptr;
  QPushButton* delete_ = nullptr;
  QLineEdit* status_ = nullptr;
  QPlainTextEdit* details_ = nullptr;
  std::vector<int32_t> selection_;
  int sortColumn_ = kNoSortColumn;
  int sortDirection_ = kAscending;
  // The row of each listed item, and the status it was last shown with.
  struct Listed {
    QTreeWidgetItem* row;
    int32_t status;
  };
  std::unordered_map<int32_t, Listed> rows_;
  FinishedHandler onFinished_;
  RefPtr<CKeloWorkQueue> queueForTesting_;
};
