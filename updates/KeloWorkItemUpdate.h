#pragma once
// The update check as a work item (persisted kind 4): the queue carries its requests like
// any other item's, and the steps are those of the update manager. Made by the hub; a
// check restored from an earlier run is shown as cancelled and not resumed.
#include "queue/KeloWorkItem.h"
#include "updates/IUpdateUI.h"
#include "updates/UpdateSequence.h"

#include <memory>

class CKeloWorkItemUpdate : public CKeloWorkItem {
 public:
  static constexpr int kAskTextId = 147;  // "Contacting Kelo server..."

  CKeloWorkItemUpdate(IWorkQueueHost* host, IUpdateUI* ui);

  // Prepares the check (first step, nothing fetched); the caller queues the item.
  HRESULT CheckForUpdates(CUpdateSequence::Mode mode);
  int GetStep() const { return sequence_->GetStep(); }

  HRESULT GetNextRequest(CKeloRequest** request) override;
  HRESULT Cancel() override;
  HRESULT AnswerQuestion(int answer) override;
  HRESULT GetDetailsText(std::u16string* text) override;
  HRESULT Persist(const KeloXML::Node& node) override;
  HRESULT Restore(const KeloXML::Node& node) override;
  HRESULT Clone(CKeloWorkItem** item) override;

 private:
  void EndWithOutcome();

  IUpdateUI* ui_;
  CUpdateSequence::Mode mode_ = CUpdateSequence::Mode::kSilent;
  std::unique_ptr<CUpdateSequence> sequence_;
  bool answered_ = false;  // an answer arrived; the next step takes it
  UpdateAnswer answer_ = UpdateAnswer::kLater;
};
