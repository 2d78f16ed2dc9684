/*
 * Keeps the user's work items in one ordered array and runs them one at a time. Each step takes
 * the item at work, or else the first pending one, and asks it for its next request. It hands that
 * request to the API with the queue as callback. OnKeloResponse then stores the answer and posts a
 * new processing message to the hub window. The recursive lock guards the array, the current id
 * and the log state, and StepScope lets Shutdown refuse to run inside a step. Startup must come
 * first: it sets the host, window and key, then restores the XML log named after the key.
 */
#include "queue/KeloWorkQueue.h"

#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "platform/kernel/TickCount.h"
#include "protocol/KeloAPI.h"
#include "queue/IWorkItemQuestions.h"
#include "queue/IWorkQueueHost.h"
#include "queue/KeloWorkItemFields.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

namespace {

// Upper bound on the user key that becomes part of the log file name; IsUsableUserKey refuses
// longer keys.
constexpr size_t kMaxUserKeyLength = 64;
// The notice about the log concerns no item.
constexpr int32_t kNoItem = -1;

// Delay before a failed log write is tried again; it starts at the class default and only
// SetLogRetryDelayForTesting changes it.
DWORD g_logRetryMs = CKeloWorkQueue::kLogRetryMs;

// Marks a queue step so that the hub cannot tear the queue down from inside it.
class StepScope {
 public:
  // The counter rises on construction and falls on destruction, so it drops back on every early
  // return of the step that holds it.
  explicit StepScope(int* depth) : depth_(depth) { ++*depth_; }
  ~StepScope() { --*depth_; }

 private:
  int* depth_;
};

// Reads the file as raw bytes; a file that cannot be opened yields an empty string, in which
// LoadLog then finds no closing tag to salvage.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns the write error into the sentence that opens the notice; disk-full and file-too-large
// share one text, and any other code is shown as its hexadecimal value.
std::u16string WriteFailureReason(HRESULT hr) {
  switch (hr) {
    case HRESULT_FROM_WIN32(ERROR_DISK_FULL):
    case HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE):
      return u"There is not enough space on the disk.";
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED):
      return u"Access to the history file was denied.";
    case HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT):
      return u"The disk is read-only.";
    default:
      return u"The error was 0x" + Strings::ToHex(static_cast<uint32_t>(hr)) + u".";
  }
}

// Builds the notice shown when the log cannot be written; the details carry the log path converted
// from UTF-8.
WorkItemNotice LogNotSavedNotice(HRESULT hr, const std::string& path) {
  WorkItemNotice notice;
  notice.title = u"History not saved";
  notice.headline = u"Your history could not be saved.";
  notice.message = WriteFailureReason(hr) +
                   u" Nothing is lost yet: Kelo Swoop keeps the items and saves them as soon as it can."
                   u" Until then, they would be lost if the computer stopped.";
  notice.details = Strings::FromUtf8(path);
  return notice;
}

}  // namespace

CKeloWorkQueue* CKeloWorkQueue::Create() {
  auto* queue = new (std::nothrow) CKeloWorkQueue;
  if (!queue) TraceAllocationFailed();
  return queue;
}

CKeloWorkQueue::~CKeloWorkQueue() = default;

// Accepts 1 to 64 ASCII letters, digits, '-' or '_'. For example, "ab_7" passes, while an empty
// key, "a/b" or "a.b" fail, so the key can never step outside the log folder.
bool CKeloWorkQueue::IsUsableUserKey(std::u16string_view key) {
  if (key.empty() || key.size() > kMaxUserKeyLength) return false;
  for (char16_t c : key) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                    c == u'-' || c == u'_';
    if (!ok) return false;
  }
  return true;
}

// Joins the configured folder, "/data" and the key with no separator between the last two: folder
// "/logs" and key "u1" give "/logs/datau1".
HRESULT CKeloWorkQueue::GetLogPath(std::u16string_view userKey, std::string* path) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  if (!path) return hr = E_POINTER;
  // The key comes from the service; only a plain name may become part of a path.
  if (!IsUsableUserKey(userKey)) return hr = E_INVALIDARG;
  std::u16string folder;
  if (FAILED(hr = CUserSettings().GetLogFilePath(&folder))) return hr;
  *path = Strings::ToUtf8(folder) + "/data" + Strings::ToUtf8(userKey);
  return hr;
}

// Only the first successful call takes effect; later calls return S_OK without looking at the new
// host. The key is checked before any state changes, so a refused key leaves the queue unstarted.
HRESULT CKeloWorkQueue::Startup(IWorkQueueHost* host) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!host) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (started_) return hr;
  const std::u16string key = host->GetUserValue(KeloField::kUserKey);
  if (!IsUsableUserKey(key)) return hr = E_INVALIDARG;
  host_ = host;
  hubWindow_ = host->GetHubWindow();
  userKey_ = key;
  started_ = true;
  // A missing or unreadable log leaves an empty queue; that is not a failed start.
  const HRESULT restored = Restore();
  if (FAILED(restored)) TraceMessage(3, "CKeloWorkQueue::Startup: no log restored %8.8x", restored);
  return hr;
}

// Returns E_UNEXPECTED inside a processing step, S_FALSE while any item is unfinished, and the
// write error if the log cannot be saved. In each of those cases the items and state stay as they
// were, so the caller can try again later.
HRESULT CKeloWorkQueue::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (stepDepth_ > 0) return hr = E_UNEXPECTED;
  if (started_) {
    if (HasUnfinishedItems()) return hr = S_FALSE;
    // Items that could not be saved stay in memory: freeing them would lose the history.
    if (FAILED(hr = WriteLog())) return hr;
  }
  // Also reached when the queue was never started, clearing whatever it holds.
  items_.clear();
  currentId_ = -1;
  started_ = false;
  logDirty_ = false;
  return hr;
}

// Takes the lock itself so outside callers can use it; the recursive mutex lets Shutdown call it
// while already holding the lock.
bool CKeloWorkQueue::HasUnfinishedItems() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& item : items_) {
    if (!item->IsDone()) return true;
  }
  return false;
}

// Ids come from one counter that rises even when creation then fails, so ids keep increasing but
// may have gaps. The three older data types and kFields all become field items, while update items
// come from the host.
HRESULT CKeloWorkQueue::CreateWorkItem(CKeloWorkItem::Type type, std::unique_ptr<CKeloWorkItem>* item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!item) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int32_t id = ++idCounter_;
  std::unique_ptr<CKeloWorkItem> created;
  switch (type) {
    case CKeloWorkItem::Type::kOlderData1:
    case CKeloWorkItem::Type::kOlderData2:
    case CKeloWorkItem::Type::kOlderData3:
    case CKeloWorkItem::Type::kFields:
      created.reset(CKeloWorkItemFields::Create(host_));
      if (!created) return hr = E_OUTOFMEMORY;
      break;
    case CKeloWorkItem::Type::kUpdate: {
      CKeloWorkItem* update = nullptr;
      if (!host_) return hr = E_UNEXPECTED;
      if (FAILED(hr = host_->CreateUpdateWorkItem(&update))) return hr;
      if (!update) return hr = E_OUTOFMEMORY;
      created.reset(update);
      break;
    }
    default:
      // A number from a log or a caller that names no kind of item.
      return hr = E_INVALIDARG;
  }
  created->SetId(id);
  *item = std::move(created);
  return hr;
}

// Takes ownership; a new item becomes pending, and only items that ShouldKeep mark the log dirty.
// The change notice and processing request are posted rather than run, so no step starts before
// this call returns.
HRESULT CKeloWorkQueue::AddWorkItem(std::unique_ptr<CKeloWorkItem> item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!item) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int32_t id = item->GetId();
  if (item->GetStatus() == CKeloWorkItem::kNew) item->SetStatus(CKeloWorkItem::kPending);
  item->SetQueue(this);
  if (item->ShouldKeep()) logDirty_ = true;
  items_.push_back(std::move(item));
  NotifyWorkItemChange(id);
  RequestProcessing(-1);
  return hr;
}

int CKeloWorkQueue::GetWorkItemCount() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(items_.size());
}

// Returns a borrowed pointer into the array, valid only while the item stays in the queue.
HRESULT CKeloWorkQueue::GetWorkItem(int index, CKeloWorkItem** item) {
  if (!item) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return E_INVALIDARG;
  *item = items_[static_cast<size_t>(index)].get();
  return S_OK;
}

// Caller holds the lock. Returns null when no item has the id, leaving *index untouched. A bad
// estimate only costs time, since both searches together cover every index.
CKeloWorkItem* CKeloWorkQueue::Find(int32_t id, int* index) {
  const int64_t n = static_cast<int64_t>(items_.size());
  // Ids grow along the array, so the search starts near where the id should be.
  const int64_t estimate = idCounter_ > 0 ? n * id / idCounter_ : 0;
  auto search = [&](int64_t from, int64_t to) -> CKeloWorkItem* {
    for (int64_t i = std::max<int64_t>(from, 0); i < to && i < n; ++i) {
      if (items_[static_cast<size_t>(i)]->GetId() == id) {
        if (index) *index = static_cast<int>(i);
        return items_[static_cast<size_t>(i)].get();
      }
    }
    return nullptr;
  };
  // With 10 items, counter 20 and id 14, the estimate is 7, so indices 2 to 9 are searched first,
  // then 0 and 1. An estimate below 6 scans the whole array from the start.
  if (estimate >= 6) {
    if (CKeloWorkItem* found = search(estimate - 5, n)) return found;
    return search(0, estimate - 5);
  }
  return search(0, n);
}

// E_FAIL with *item set to null when no item has the id.
HRESULT CKeloWorkQueue::FindWorkItem(int32_t id, CKeloWorkItem** item, int* index) {
  if (!item) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  *item = Find(id, index);
  return *item ? S_OK : E_FAIL;
}

// If the item's own Cancel fails, the error is returned with no notice and the queue does not move
// on.
HRESULT CKeloWorkQueue::CancelWorkItem(int32_t id) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CKeloWorkItem* item = Find(id);
  if (!item) return hr = E_FAIL;
  if (FAILED(hr = item->Cancel())) return hr;
  NotifyWorkItemChange(id);
  // Whether the item waited, was between two steps or had a request out, the queue moves
  // on now; an answer that comes back for it later is dropped.
  if (item->IsDone() && !item->IsPostProcessed()) hr = FinishItem(item);
  return hr;
}

// Cancels and finishes each unfinished item and stops at the first failure, leaving later items
// untouched. Items already done are skipped here.
HRESULT CKeloWorkQueue::CancelAllWorkItems() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& item : items_) {
    if (item->IsDone()) continue;
    if (FAILED(hr = item->Cancel())) return hr;
    NotifyWorkItemChange(item->GetId());
    if (FAILED(hr = FinishItem(item.get()))) return hr;
  }
  return hr;
}

// The item stays in the array marked deleted, and Persist leaves it out of every later log. If it
// was not yet post-processed, FinishItem does the dirtying and posts the processing request.
HRESULT CKeloWorkQueue::DeleteWorkItem(int32_t id) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CKeloWorkItem* item = Find(id);
  if (!item) return hr = E_FAIL;
  item->SetStatus(CKeloWorkItem::kDeleted);
  NotifyWorkItemChange(id);
  if (!item->IsPostProcessed()) return hr = FinishItem(item);
  logDirty_ = true;
  RequestProcessing(-1);
  return hr;
}

// Only field items carry premium questions, so any other type or an unknown id gives E_FAIL. Any
// result other than S_OK, S_FALSE included, is returned without touching the status.
HRESULT CKeloWorkQueue::AnswerPremiumQuestion(int32_t id, int answer) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto* item = dynamic_cast<CKeloWorkItemFields*>(Find(id));
  if (!item) return hr = E_FAIL;
  if ((hr = item->AnswerPremiumQuestion(answer)) != S_OK) return hr;
  item->SetStatus(CKeloWorkItem::kPending);
  NotifyWorkItemChange(id);
  RequestProcessing(-1);
  return hr;
}

// Same sequence as the premium answer, but for any item type through its generic AnswerQuestion.
HRESULT CKeloWorkQueue::AnswerItemQuestion(int32_t id, int answer) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CKeloWorkItem* item = Find(id);
  if (!item) return hr = E_FAIL;
  if ((hr = item->AnswerQuestion(answer)) != S_OK) return hr;
  item->SetStatus(CKeloWorkItem::kPending);
  NotifyWorkItemChange(id);
  RequestProcessing(-1);
  return hr;
}

// Both posts go asynchronously to the hub window. Id -1 asks for a general pass, which
// ProcessWorkItem hands to ProcessWorkItems.
HRESULT CKeloWorkQueue::RequestProcessing(int32_t id) {
  return platform::PostMessage(hubWindow_.load(), KeloMessages::ProcessWorkItem, 0, id) ? S_OK : E_FAIL;
}

HRESULT CKeloWorkQueue::NotifyWorkItemChange(int32_t id) {
  return platform::PostMessage(hubWindow_.load(), KeloMessages::WorkItemChange, 0, id) ? S_OK : E_FAIL;
}

// Handles the hub's processing message; -1 goes to ProcessWorkItems before any lock or step is
// taken here.
HRESULT CKeloWorkQueue::ProcessWorkItem(int32_t id) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (id == -1) return hr = ProcessWorkItems();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  StepScope step(&stepDepth_);
  CKeloWorkItem* item = Find(id);
  if (!item) return hr = E_FAIL;
  // Only the item at work, or any item when none is: never two sequences at once.
  if (currentId_ >= 1 && currentId_ != id) return hr = S_FALSE;
  currentId_ = id;
  hr = ProcessOne(item);
  PersistIfDue();
  return hr;
}

// Returns quietly before Startup. While a current item is unfinished, only it may progress, and
// only once pending, when its answer has arrived; a working item is left waiting. Otherwise the
// first pending item becomes current.
HRESULT CKeloWorkQueue::ProcessWorkItems() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!started_) return hr;
  StepScope step(&stepDepth_);
  if (currentId_ >= 1) {
    CKeloWorkItem* item = Find(currentId_);
    if (!item) {
      currentId_ = -1;
    } else if (item->IsDone()) {
      // The item ended between two steps (cancelled or deleted): move on instead of stalling.
      hr = FinishItem(item);
    } else {
      if (item->GetStatus() == CKeloWorkItem::kPending) hr = ProcessOne(item);
      PersistIfDue();
      return hr;
    }
  }
  // Array order makes the queue first in, first out; one item starts per call, and later ones wait
  // for the next posted message.
  for (const auto& item : items_) {
    if (item->GetStatus() != CKeloWorkItem::kPending) continue;
    currentId_ = item->GetId();
    hr = ProcessOne(item.get());
    break;
  }
  PersistIfDue();
  return hr;
}

// The status becomes working before the next request is asked for, so a second step or message
// sees a working item and returns at once. In hr the first failure wins over later ones, whether
// from the item, pre-processing or the send.
HRESULT CKeloWorkQueue::ProcessOne(CKeloWorkItem* item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (item->GetStatus() == CKeloWorkItem::kWorking) return hr;
  const int32_t id = item->GetId();
  RefPtr<CKeloRequest> request;
  if (!item->IsDone()) {
    item->SetStatus(CKeloWorkItem::kWorking);
    CKeloRequest* next = nullptr;
    hr = item->GetNextRequest(&next);
    // Adopt takes over the reference handed out by GetNextRequest, so it is released when request
    // leaves scope.
    request = RefPtr<CKeloRequest>::Adopt(next);
    // A step that cannot be built ends the item, or the queue would wait for it forever.
    if (FAILED(hr) && !item->IsDone()) item->SetStatus(CKeloWorkItem::kError);
  }
  // Pre-processing runs only while the host has a main window.
  if (host_ && host_->HasMainWindow()) {
    const HRESULT shown = host_->PreProcessWorkItem(item);
    if (FAILED(shown)) {
      TraceMessage(3, "CKeloWorkQueue::ProcessOne: pre-processing failed %8.8x", shown);
      if (SUCCEEDED(hr)) hr = shown;
    }
  }
  if (request) {
    // The item id is the cookie that OnKeloResponse gets back to find the item.
    HRESULT sent = request->SetCallback(this, id);
    CKeloAPI* api = host_ ? host_->GetAPI() : nullptr;
    if (SUCCEEDED(sent)) sent = api ? api->DoRequest(request.get()) : E_UNEXPECTED;
    if (FAILED(sent)) {
      item->SetLastResult(kResultTransportFailed);
      item->SetStatus(CKeloWorkItem::kError);
      if (SUCCEEDED(hr)) hr = sent;
    }
  }
  NotifyWorkItemChange(id);
  // An item that ended in this step, by error or completion, is finished now instead of waiting
  // for another pass.
  if (item->IsDone()) {
    const HRESULT finished = FinishItem(item);
    if (SUCCEEDED(hr)) hr = finished;
  }
  return hr;
}

// The flag is set before the host call, so post-processing runs at most once per item. Clearing
// currentId_ frees the queue, and the posted request starts the next item.
HRESULT CKeloWorkQueue::FinishItem(CKeloWorkItem* item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!item->IsPostProcessed()) {
    item->SetPostProcessed();
    if (host_) hr = host_->PostProcessWorkItem(item);
  }
  if (item->GetId() == currentId_) currentId_ = -1;
  logDirty_ = true;
  RequestProcessing(-1);
  return hr;
}

// Caller holds the lock. The queue is idle when no item is current and none is pending. An idle
// queue writes at once; a busy one writes only once kLogDelayMs has passed since the last write.
// For example, with the last write at tick 5000 and now at 5300, the timer is set for 5000 +
// kLogDelayMs - 5300 ms.
void CKeloWorkQueue::PersistIfDue() {
  if (!logDirty_ || !started_) return;
  bool idle = currentId_ < 1;
  for (size_t i = 0; idle && i < items_.size(); ++i) {
    if (items_[i]->GetStatus() == CKeloWorkItem::kPending) idle = false;
  }
  // A burst of sends is written about once a second, not after every item.
  const DWORD now = platform::TickCount::Now();
  const DWORD due = lastPersist_ + kLogDelayMs;
  if (!idle && !platform::TickCount::Reached(now, due)) {
    // A queue stalled on a slow service brings no further step: the timer writes it.
    ScheduleLogWrite(due - now);
    return;
  }
  WriteLog();
}

// Timer entry point; returns S_FALSE when nothing is dirty or the queue is not started.
HRESULT CKeloWorkQueue::WriteLogIfDue() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!logDirty_ || !started_) return hr = S_FALSE;
  return hr = WriteLog();
}

// lastPersist_ is set before writing, so a failed write also restarts the delay. After a failure
// the log stays dirty and a retry timer is set. The notice appears once per run of failures, and
// the next success clears the flag.
HRESULT CKeloWorkQueue::WriteLog() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  lastPersist_ = platform::TickCount::Now();
  if (SUCCEEDED(hr = Persist())) {
    if (logFailureShown_) TraceLogWrite("CKeloWorkQueue::WriteLog: history saved again");
    logFailureShown_ = false;
    return hr;
  }
  logDirty_ = true;
  ScheduleLogWrite(g_logRetryMs);
  std::string path;
  // The path serves only the trace and notice; an error here leaves it empty.
  GetLogPath(userKey_, &path);
  if (!logFailureShown_) {
    logFailureShown_ = true;
    TraceLogWrite("CKeloWorkQueue::WriteLog: history not saved to %s %8.8x", path.c_str(), hr);
    IWorkItemQuestions* questions = host_ ? host_->GetQuestions() : nullptr;
    if (questions) questions->ShowNotice(kNoItem, LogNotSavedNotice(hr, path));
  }
  return hr;
}

void CKeloWorkQueue::ScheduleLogWrite(DWORD delayMs) {
  if (!host_) return;
  const HRESULT hr = host_->ScheduleLogWrite(delayMs);
  if (FAILED(hr)) TraceMessage(3, "CKeloWorkQueue::ScheduleLogWrite: no timer %8.8x", hr);
}

void CKeloWorkQueue::SetLogRetryDelayForTesting(DWORD delayMs) { g_logRetryMs = delayMs; }

// The cookie is the item id. The answer is stored only for the current item while it is working.
// It then becomes pending, and a general pass takes its next step.
HRESULT CKeloWorkQueue::OnKeloResponse(int32_t cookie, CKeloResponse* response) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CKeloWorkItem* item = Find(cookie);
  if (item && cookie == currentId_ && item->GetStatus() == CKeloWorkItem::kWorking) {
    if (FAILED(hr = item->SetLastResponse(response))) return hr;
    item->SetStatus(CKeloWorkItem::kPending);
    if (FAILED(hr = NotifyWorkItemChange(cookie))) return hr;
    RequestProcessing(-1);
    return hr;
  }
  // The item was cancelled, deleted or has gone meanwhile, or the answer is not for the
  // item at work: drop it. Only the item at work may move the queue on.
  if (cookie == currentId_) RequestProcessing(-1);
  return hr;
}

// Requires Startup. The whole document is built in memory first, leaving out deleted items and
// those that ShouldKeep refuses. Any failure before SaveXMLFile returns with logDirty_ unchanged.
HRESULT CKeloWorkQueue::Persist() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!started_) return hr = E_UNEXPECTED;
  KeloXML::Node root, workitems;
  if (FAILED(hr = KeloXML::CreateXMLDocument(&root, u"kelo-workitem-log"))) return hr;
  if (FAILED(hr = KeloXML::AppendXMLNode(root, u"workitems", nullptr, &workitems))) return hr;
  for (const auto& item : items_) {
    if (item->GetStatus() == CKeloWorkItem::kDeleted || !item->ShouldKeep()) continue;
    KeloXML::Node node;
    if (FAILED(hr = KeloXML::AppendXMLNode(workitems, u"workitem", nullptr, &node))) return hr;
    if (FAILED(hr = item->Persist(node))) return hr;  // the old log stays as it was
  }
  std::string path;
  if (FAILED(hr = GetLogPath(userKey_, &path))) return hr;
  // The new log goes beside the old one and replaces it whole: never half a history.
  if (FAILED(hr = KeloXML::SaveXMLFile(root, path))) return hr;
  logDirty_ = false;
  return hr;
}

// Yields the user's log, the readable part of a damaged one, or an older log named in the
// settings. E_INVALIDARG from the loader is what counts as damage.
HRESULT CKeloWorkQueue::LoadLog(KeloXML::Node* document, bool* migrated, std::string* olderPath) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::string path;
  if (FAILED(hr = GetLogPath(userKey_, &path))) return hr;
  hr = KeloXML::LoadXMLFile(path, document);
  if (SUCCEEDED(hr)) return hr;
  if (hr == E_INVALIDARG) {
    // A damaged log: keep what precedes the damage, and the damaged file itself beside it.
    const std::string text = ReadWholeFile(path);
    const std::string closing = "</workitem>";
    // Cuts after the last complete entry and closes the two outer elements, so a file cut off
    // inside its third entry keeps the first two.
    const size_t last = text.rfind(closing);
    const bool salvaged =
        last != std::string::npos &&
        SUCCEEDED(KeloXML::CreateXMLDocument(
            Strings::FromUtf8(text.substr(0, last + closing.size()) + "</workitems></kelo-workitem-log>"),
            document));
    // Renamed whether or not salvage worked, so the next write cannot overwrite the damaged text.
    std::rename(path.c_str(), (path + ".damaged").c_str());
    TraceMessage(2, "CKeloWorkQueue::LoadLog: damaged log %s, salvaged %d", path.c_str(), salvaged ? 1 : 0);
    if (salvaged) {
      // The salvaged part exists only in memory, so it must be written back.
      logDirty_ = true;
      return hr = S_OK;
    }
  }
  // Any other load failure, or damage with nothing salvaged, falls back to the older log. That log
  // is used only when its path differs from the current one, and migrated tells Restore to write
  // the items out and remove it.
  if (host_) host_->SetNoCurrentLogFound();
  std::u16string older;
  if (FAILED(CUserSettings().GetLogFilename(&older))) return hr = E_FAIL;
  *olderPath = Strings::ToUtf8(older);
  if (*olderPath == path || FAILED(KeloXML::LoadXMLFile(*olderPath, document))) return hr = E_FAIL;
  *migrated = true;
  return hr = S_OK;
}

// Requires started_. Items and the current id are cleared before loading, so a failed load leaves
// an empty queue. Each entry is rebuilt through CreateWorkItem and its own Restore, then added
// like a new item.
HRESULT CKeloWorkQueue::Restore() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!started_) return hr = E_UNEXPECTED;
  items_.clear();
  currentId_ = -1;
  KeloXML::Node document;
  bool migrated = false;
  std::string olderPath;
  if (FAILED(hr = LoadLog(&document, &migrated, &olderPath))) return hr;
  // Items read back are on disk already; only a salvaged log needs writing again.
  const bool dirtyAfterLoad = logDirty_;
  KeloXML::Node workitems;
  bool found = false;
  if (FAILED(KeloXML::FindChildNode(document, u"kelo-workitem-log/workitems", &workitems, &found)) ||
      !found) {
    // A document without the workitems element yields S_OK and an empty queue.
    return hr;
  }
  for (const KeloXML::Node& node : workitems.ChildElements()) {
    if (node.Name() != u"workitem") continue;
    // An entry this version cannot read is passed over; the others still come back.
    KeloXML::Node typeNode;
    bool hasType = false;
    int32_t type = 0;
    if (FAILED(KeloXML::FindChildNode(node, u"type", &typeNode, &hasType)) || !hasType ||
        !Strings::ScanInt(typeNode.Text(), &type)) {
      TraceMessage(3, "CKeloWorkQueue::Restore: entry without a type skipped");
      continue;
    }
    std::unique_ptr<CKeloWorkItem> item;
    if (FAILED(CreateWorkItem(static_cast<CKeloWorkItem::Type>(type), &item))) {
      TraceMessage(3, "CKeloWorkQueue::Restore: entry of type %d skipped", type);
      continue;
    }
    // A partly read entry is still added with whatever it restored.
    const HRESULT read = item->Restore(node);
    if (FAILED(read))
      TraceMessage(3, "CKeloWorkQueue::Restore: entry %d partly read %8.8x", item->GetId(), read);
    item->SetPostProcessed();  // history: the hub heard of it in an earlier run
    AddWorkItem(std::move(item));
  }
  // AddWorkItem marks the log dirty for kept items, so the flag is put back to its value after
  // loading.
  logDirty_ = dirtyAfterLoad;
  // The older log goes only once its items are safe in the user's own file.
  if (migrated && SUCCEEDED(Persist())) std::remove(olderPath.c_str());
  return hr;
}
