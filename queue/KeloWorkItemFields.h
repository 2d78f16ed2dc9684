#pragma once
// The work item of everything the user sends or changes through the service: messages,
// contacts, reminders and appointments. Its payload is a field bag whose "item-type" and
// "function" choose the service command; the item turns the bag into requests one step
// at a time, reads each answer, and asks the user before premium credits are spent.
#include "core/KeloData.h"
#include "queue/KeloWorkItem.h"

#include <memory>
#include <optional>
#include <string>

class CKeloWorkItemFields : public CKeloWorkItem {
 public:
  // What the bag's "item-type" names; kOther for a missing or unknown one, which gets no
  // command of its own and no display text.
  enum class ItemKind { kOther, kText, kContact, kAppointment, kVCal };

  // A new item of type 5 for the hub; null when memory runs out.
  static CKeloWorkItemFields* Create(IWorkQueueHost* host);

  // Replaces the item's bag with a copy of the given one.
  HRESULT SendData(const IKeloData* data);
  // A copy of the item's bag, owned by the caller.
  HRESULT GetData(std::unique_ptr<CKeloData>* data) const;

  // The user's answer to a premium question that was left open (E_PENDING): 0 declines.
  // S_FALSE when the item no longer waits for one (it was cancelled meanwhile, say).
  HRESULT AnswerPremiumQuestion(int answer);
  bool IsWaitingForAnswer() const { return waitingForAnswer_; }

  HRESULT GetNextRequest(CKeloRequest** request) override;
  HRESULT GetDataText(std::u16string* text) override;
  HRESULT GetDetailsText(std::u16string* text) override;
  HRESULT GetStatusBarText(std::u16string* text) override;
  HRESULT GetDestinationText(std::u16string* text) override;
  HRESULT Persist(const KeloXML::Node& node) override;
  HRESULT Restore(const KeloXML::Node& node) override;
  HRESULT Clone(CKeloWorkItem** item) override;

 private:
  explicit CKeloWorkItemFields(IWorkQueueHost* host);

  // The main value of a field, empty when the bag lacks it (the look-up creates nothing).
  std::u16string Field(std::u16string_view name) const;
  bool Has(std::u16string_view name) const { return data_.HasField(std::u16string(name).c_str()) != 0; }
  ItemKind Kind() const;
  std::u16string Destination() const;
  std::u16string StatusBarDescription() const;

  HRESULT BuildRequest(RefPtr<CKeloRequest>* request);
  HRESULT BuildVCal(std::u16string* text) const;
  HRESULT EvaluateResponse(RefPtr<CKeloRequest>* next);
  HRESULT ResolvePremium(int answer, RefPtr<CKeloRequest>* next);
  void Fail(int32_t status);

  CKeloData data_;
  RefPtr<CKeloRequest> request_;
  bool waitingForAnswer_ = false;
  std::optional<int> answer_;
};
