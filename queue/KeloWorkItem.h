#pragma once
// One thing the user asked the service to do: send a message, change a contact, set a
// reminder, install updates. The base of every item: identity, status, time stamp, costs
// and the last answer, their texts for the history list and status bar, the comparisons
// that sort the history, and the item's part of the work-item log.
//
// Items belong to their queue and are touched only on the hub's thread or under the
// queue's lock; answers reach them through the queue.
#include "core/KeloXML.h"
#include "core/RefCounted.h"
#include "platform/time/LocalTime.h"
#include "protocol/KeloRequest.h"
#include "protocol/KeloResponse.h"

#include <cstdint>
#include <string>

class CKeloWorkQueue;
class IWorkQueueHost;

class CKeloWorkItem {
 public:
  enum Status {
    kNew = 0,
    kPending = 1,
    kWorking = 2,
    kCancelled = 3,
    kDone = 4,
    kError = 5,
    kDeleted = 6,
    kSplitMessage = 7,
  };
  // Persisted kinds of item, kept as numbers in the work-item log. Logs of older versions
  // also hold 1 to 3, read as data items; any other number is not an item this version knows.
  enum class Type : int32_t {
    kOlderData1 = 1,
    kOlderData2 = 2,
    kOlderData3 = 3,
    kUpdate = 4,
    kFields = 5,
  };
  static constexpr int32_t kUnknownCost = -1;
  static constexpr int32_t kNoPluginRecord = -1;

  virtual ~CKeloWorkItem();

  // Whether the item is shown and written to the log; a hidden item is neither.
  virtual HRESULT SetKeep(bool keep);
  virtual bool ShouldKeep() const;
  virtual HRESULT GetLastResponse(RefPtr<CKeloResponse>* response) const;
  virtual HRESULT SetLastResponse(CKeloResponse* response);
  // The next request of the item's sequence (with a reference for the caller), or none
  // when the item has no further step.
  virtual HRESULT GetNextRequest(CKeloRequest** request) = 0;
  virtual HRESULT ShowNextUI();
  // Cancelled with last result -1; an item that has already ended stays as it is (S_FALSE).
  virtual HRESULT Cancel();
  virtual HRESULT GetDataText(std::u16string* text);
  virtual HRESULT GetTimestampText(std::u16string* text);
  virtual HRESULT GetShortStatusText(std::u16string* text);
  virtual HRESULT GetLongStatusText(std::u16string* text);
  virtual HRESULT GetDetailsText(std::u16string* text);
  virtual HRESULT GetStatusBarText(std::u16string* text);
  virtual HRESULT GetDestinationText(std::u16string* text);
  virtual HRESULT GetCost(int32_t* free, int32_t* paid);
  // Writes the base elements into the item's "workitem" element, and reads them back.
  // Restore reads what it can: an element that cannot be read leaves its field as it was
  // and makes the result E_INVALIDARG.
  virtual HRESULT Persist(const KeloXML::Node& node);
  virtual HRESULT Restore(const KeloXML::Node& node);
  virtual HRESULT Clone(CKeloWorkItem** item) = 0;
  // The user's answer to a question the item left open; S_FALSE when it asked none.
  virtual HRESULT AnswerQuestion(int) { return S_FALSE; }

  int32_t GetId() const { return id_; }
  void SetId(int32_t id) { id_ = id; }
  Type GetType() const { return static_cast<Type>(type_); }
  int32_t GetStatus() const { return status_; }
  void SetStatus(int32_t status) { status_ = status; }
  // Cancelled, Done, Error, Deleted and Split Message are final.
  bool IsDone() const { return IsFinalStatus(status_); }
  static bool IsFinalStatus(int32_t status) { return status >= kCancelled && status <= kSplitMessage; }
  int32_t GetLastResult() const { return lastResult_; }
  void SetLastResult(int32_t result) { lastResult_ = result; }
  void SetCost(int32_t free, int32_t paid) {
    freeCost_ = free;
    paidCost_ = paid;
  }
  HRESULT GetTimestamp(platform::SystemTime* time) const;
  void SetTimestamp(const platform::SystemTime& time) { timestamp_ = time; }
  // Copies the signed-in user's "username" and "password" into the request's arguments.
  HRESULT SetUsernamePassword(CKeloRequest* request);

  // Set by the hub when it first lists the item in the history.
  bool IsListed() const { return listed_; }
  void SetListed(bool listed) { listed_ = listed; }
  // The plugin that queued the item and its context; kNoPluginRecord for the user's own.
  int32_t GetPluginRecordId() const { return pluginRecordId_; }
  void* GetPluginContext() const { return pluginContext_; }
  void SetPluginRecord(int32_t recordId, void* context) {
    pluginRecordId_ = recordId;
    pluginContext_ = context;
  }
  // The option bits a plugin's flags 0x02 and 0x08 carry, kept for whoever reads them.
  int32_t GetOptions() const { return options_; }
  void SetOptions(int32_t options) { options_ = options; }
  // Whether "Edit and Send" may take the item back into a compose view: never for the update
  // item, nor for what a plugin sent hidden, where there is nothing a user could edit.
  bool IsEditable() const { return editable_; }
  void SetEditable(bool editable) { editable_ = editable; }
  // Whether the hub has had the item's PostProcessWorkItem (once per item).
  bool IsPostProcessed() const { return postProcessed_; }
  void SetPostProcessed() { postProcessed_ = true; }

  IWorkQueueHost* GetHost() const { return host_; }
  CKeloWorkQueue* GetQueue() const { return queue_; }
  void SetQueue(CKeloWorkQueue* queue) { queue_ = queue; }

  // For sorting the history: negative, zero or positive.
  int CompareData(CKeloWorkItem* other);
  int CompareDestination(CKeloWorkItem* other);
  int CompareTimestamp(const CKeloWorkItem* other) const;
  int CompareStatus(const CKeloWorkItem* other) const;

 protected:
  CKeloWorkItem(IWorkQueueHost* host, Type type);
  CKeloWorkItem(const CKeloWorkItem&) = delete;
  CKeloWorkItem& operator=(const CKeloWorkItem&) = delete;

  RefPtr<CKeloResponse> lastResponse_;
  // A number rather than a Type: it is read back from the log as it stands.
  int32_t type_;

 private:
  int32_t id_ = -1;
  int32_t status_ = kNew;
  platform::SystemTime timestamp_;
  int32_t lastResult_ = kResultSuccess;
  int32_t freeCost_ = kUnknownCost;
  int32_t paidCost_ = kUnknownCost;
  bool keep_ = true;
  bool listed_ = false;
  bool postProcessed_ = false;
  bool editable_;
  int32_t pluginRecordId_ = kNoPluginRecord;
  void* pluginContext_ = nullptr;
  int32_t options_ = 0;
  IWorkQueueHost* host_;
  CKeloWorkQueue* queue_ = nullptr;
};
