// The hub's side of the update check: the work item it makes, and what the update manager
// shows the user, carried from the manager's thread to the hub's.
#include "hub/CentralHub.h"

#include "core/TraceFrame.h"
#include "updates/KeloWorkItemUpdate.h"
#include "updates/UpdateManager.h"

#include <new>

HRESULT CCentralHub::CreateUpdateWorkItem(CKeloWorkItem** item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!item) return hr = E_POINTER;
  *item = new (std::nothrow) CKeloWorkItemUpdate(this, this);
  if (!*item) hr = E_OUTOFMEMORY;
  return hr;
}

void CCentralHub::UpdateCheckEnded(bool) {
  platform::PostCall(Handle(), [this] {
    // Only a check that showed its progress gives the tip line back; a silent one never took it.
    if (!updateStatusShown_) return;
    updateStatusShown_ = false;
    if (mainDialog_) mainDialog_->UpdateHotTip(u"");
  });
}

void CCentralHub::ShowUpdateStatus(const std::u16string& text) {
  platform::PostCall(Handle(), [this, text] {
    updateStatusShown_ = true;
    if (mainDialog_) mainDialog_->UpdateHotTip(text);
  });
}

void CCentralHub::ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                                    const std::u16string& text) {
  platform::PostCall(Handle(), [this, kind, title, text] {
    if (updateUI_) updateUI_->ShowUpdateMessage(kind, title, text);
  });
}

void CCentralHub::AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) {
  const bool posted = platform::PostCall(Handle(), [this, question, answer] {
    if (updateUI_) {
      updateUI_->AskUpdateQuestion(question, answer);
    } else {
      answer(UpdateAnswer::kLater);  // nobody to ask: ask again at the next check
    }
  });
  if (!posted) answer(UpdateAnswer::kLater);
}
