#pragma once
// Every work item of the signed-in user, in the order they were added, carried to the
// service strictly one at a time: the item at work runs its whole request sequence before
// the next pending item starts. The queue is the callback of every request it sends, and
// keeps the items, finished ones included, in an XML log per user across runs.
//
// The queue never drives itself: each step is a ProcessWorkItem message that the hub's
// window receives and hands back (ProcessWorkItems), so items are processed on the hub's
// thread. Only OnKeloResponse runs elsewhere, on the API worker's thread. One re-entrant
// lock serialises both; messages carry item ids, never item pointers.
#include "core/KeloXML.h"
#include "platform/messages/Window.h"
#include "protocol/KeloCallback.h"
#include "queue/KeloWorkItem.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IWorkQueueHost;

class CKeloWorkQueue : public IKeloCallback {
 public:
  // How long changes may wait to be written while the queue is busy.
  static constexpr DWORD kLogDelayMs = 1000;
  // How soon a log that could not be written is tried again.
  static constexpr DWORD kLogRetryMs = 30000;

  static CKeloWorkQueue* Create();  // count 1; null when memory runs out

  // Remembers the hub and restores the user's log. E_INVALIDARG when the account's
  // "userkey" cannot name a file (1 to 64 letters, digits, '-' or '_'); nothing starts then.
  HRESULT Startup(IWorkQueueHost* host);
  // S_FALSE while any item is unfinished (nothing changes); otherwise writes the log and
  // frees every item. A failed write is returned and the items stay, still to be written.
  HRESULT Shutdown();
  // Whether any item has yet to end (what makes Shutdown refuse).
  bool HasUnfinishedItems();

  // A new item of the type with the next id, not yet in the queue; E_INVALIDARG for a
  // number that names no type.
  HRESULT CreateWorkItem(CKeloWorkItem::Type type, std::unique_ptr<CKeloWorkItem>* item);
  // Takes the item: appends it, marks it pending and asks for processing. A kept item goes
  // into the log while it waits, so a crash leaves it in the history.
  HRESULT AddWorkItem(std::unique_ptr<CKeloWorkItem> item);
  int GetWorkItemCount();
  // Items stay owned by the queue: use them on the hub's thread, or under Lock().
  HRESULT GetWorkItem(int index, CKeloWorkItem** item);
  HRESULT FindWorkItem(int32_t id, CKeloWorkItem** item, int* index = nullptr);
  HRESULT CancelWorkItem(int32_t id);
  HRESULT CancelAllWorkItems();
  HRESULT DeleteWorkItem(int32_t id);
  // The user's answer to an item's premium question that was left open.
  HRESULT AnswerPremiumQuestion(int32_t id, int answer);
  // The user's answer to any other question an item left open (the update item's).
  HRESULT AnswerItemQuestion(int32_t id, int answer);

  // Post ProcessWorkItem / WorkItemChange to the hub's window (any thread, no lock).
  HRESULT RequestProcessing(int32_t id);
  HRESULT NotifyWorkItemChange(int32_t id);
  HRESULT ProcessWorkItem(int32_t id);
  HRESULT ProcessWorkItems();

  HRESULT OnKeloResponse(int32_t cookie, CKeloResponse* response) override;

  HRESULT Persist();
  HRESULT Restore();
  // The host's log timer: writes what has changed since the last write.
  HRESULT WriteLogIfDue();
  static void SetLogRetryDelayForTesting(DWORD delayMs);

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // The user's log file: the Kelo folder, "/data" and the key.
  static HRESULT GetLogPath(std::u16string_view userKey, std::string* path);
  static bool IsUsableUserKey(std::u16string_view key);

 private:
  CKeloWorkQueue() = default;
  ~CKeloWorkQueue() override;

  CKeloWorkItem* Find(int32_t id, int* index = nullptr);
  HRESULT ProcessOne(CKeloWorkItem* item);
  // An item that has ended: the hub hears of it once, the queue moves on, the log follows.
  HRESULT FinishItem(CKeloWorkItem* item);
  void PersistIfDue();
  // Persist, telling the user once when the log cannot be saved and trying again later.
  HRESULT WriteLog();
  void ScheduleLogWrite(DWORD delayMs);
  HRESULT LoadLog(KeloXML::Node* document, bool* migrated, std::string* olderPath);

  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<CKeloWorkItem>> items_;
  IWorkQueueHost* host_ = nullptr;
  std::atomic<platform::HWND> hubWindow_{0};
  std::u16string userKey_;
  int32_t idCounter_ = 1;
  int32_t currentId_ = -1;
  bool started_ = false;
  int stepDepth_ = 0;  // inside a step: the hub must not tear the queue down now
  bool logDirty_ = false;
  bool logFailureShown_ = false;  // the user has heard that the log cannot be saved
  DWORD lastPersist_ = 0;
};
