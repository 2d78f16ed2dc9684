/*
 * Runs an update check as a work-queue item. A CUpdateSequence does the steps: this item feeds it
 * the queue's last response and hands its requests back to the queue with the user's name and
 * password set. When the sequence stops to ask the user, GetNextRequest gives no request until
 * AnswerQuestion has stored an answer, and the sequence's answer function carries that answer
 * through the queue by item id. EndWithOutcome turns a finished or failed sequence into the item's
 * status. Persist and Restore keep only the sequence's step, and Clone starts a fresh check in the
 * same mode.
 */
#include "updates/KeloWorkItemUpdate.h"

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/UpdatedFiles.h"
#include "platform/folders/KnownFolders.h"
#include "queue/KeloWorkQueue.h"

#include <new>

namespace {
// GetDetailsText returns this text for every update item.
constexpr char16_t kDetailsText[] = u"update!";
}  // namespace

// The sequence gets the UI and an installer over the program folder and the user's updated-files
// folder; ui_ is kept so that Clone can build its copy.
CKeloWorkItemUpdate::CKeloWorkItemUpdate(IWorkQueueHost* host, IUpdateUI* ui)
    : CKeloWorkItem(host, Type::kUpdate),
      ui_(ui),
      sequence_(std::make_unique<CUpdateSequence>(
          ui, CUpdateInstaller(platform::KnownFolders::ProgramFolder(), CUpdatedFiles::UserFolder()),
          kAskTextId)) {}

// Clears any stored answer so it cannot reach the new run, and keeps the mode for Clone.
HRESULT CKeloWorkItemUpdate::CheckForUpdates(CUpdateSequence::Mode mode) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  mode_ = mode;
  answered_ = false;
  sequence_->Start(mode);
  return hr;
}

HRESULT CKeloWorkItemUpdate::GetNextRequest(CKeloRequest** request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  *request = nullptr;
  // A done item returns S_OK with no request.
  if (IsDone()) return hr;
  if (sequence_->GetOutcome() == CUpdateSequence::Outcome::kWaitingForAnswer) {
    // Giving no request while still waiting leaves the item at work, and the queue asks again
    // later.
    if (!answered_) return hr;  // the user has not answered yet
    // The answer is used once: the flag is cleared before the sequence gets it.
    answered_ = false;
    sequence_->Answer(answer_);
  }
  // The answer goes to the queue by id: the item may be gone when the user answers.
  RefPtr<CKeloWorkQueue> queue(GetQueue());
  const int32_t id = GetId();
  // The function holds a reference to the queue and the id, not this item, which is why
  // EndWithOutcome and Cancel drop it.
  sequence_->SetAnswerFunction([queue, id](UpdateAnswer answer) {
    if (queue) queue->AnswerItemQuestion(id, static_cast<int>(answer));
  });
  RefPtr<CKeloResponse> response;
  // The last response is taken and cleared, so the sequence is fed each response only once.
  GetLastResponse(&response);
  SetLastResponse(nullptr);
  RefPtr<CKeloRequest> next;
  hr = sequence_->Next(response.get(), &next);
  // Steps that produce no request are driven on with no response until one gives a request, the
  // sequence stops running, or a step fails.
  while (!next && sequence_->GetOutcome() == CUpdateSequence::Outcome::kRunning && SUCCEEDED(hr)) {
    hr = sequence_->Next(nullptr, &next);
  }
  if (next) {
    // Every request carries the user's name and password; if they cannot be set, the request is
    // not handed over.
    if (FAILED(hr = SetUsernamePassword(next.get()))) return hr;
    *request = next.Detach();
    return hr;
  }
  // With no request to give, the sequence's outcome decides the item's status, and S_OK is
  // returned even for a failed check, whose result is stored instead.
  EndWithOutcome();
  return S_OK;
}

void CKeloWorkItemUpdate::EndWithOutcome() {
  // While waiting, the function is kept so the user's answer can still reach the queue.
  if (sequence_->GetOutcome() != CUpdateSequence::Outcome::kWaitingForAnswer) {
    sequence_->SetAnswerFunction(nullptr);  // it holds the queue
  }
  switch (sequence_->GetOutcome()) {
    case CUpdateSequence::Outcome::kFinished:
      SetStatus(kDone);
      break;
    case CUpdateSequence::Outcome::kFailed:
      SetLastResult(sequence_->GetLastResult());
      SetStatus(kError);
      break;
    default:
      break;  // waiting for the user's answer: the item stays at work
  }
}

HRESULT CKeloWorkItemUpdate::AnswerQuestion(int answer) {
  if (IsDone() || answered_ || sequence_->GetOutcome() != CUpdateSequence::Outcome::kWaitingForAnswer)
    return S_FALSE;
  // An answer out of range counts as kLater, so 0 or 4 both become 3.
  if (answer < static_cast<int>(UpdateAnswer::kProceed) || answer > static_cast<int>(UpdateAnswer::kLater)) {
    answer = static_cast<int>(UpdateAnswer::kLater);
  }
  answer_ = static_cast<UpdateAnswer>(answer);
  answered_ = true;
  return S_OK;
}

HRESULT CKeloWorkItemUpdate::Cancel() {
  // Stops the sequence and releases its hold on the queue before the base cancel.
  sequence_->Cancel();
  sequence_->SetAnswerFunction(nullptr);
  return CKeloWorkItem::Cancel();
}

HRESULT CKeloWorkItemUpdate::GetDetailsText(std::u16string* text) {
  if (!text) return E_POINTER;
  *text = kDetailsText;
  return S_OK;
}

HRESULT CKeloWorkItemUpdate::Persist(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (FAILED(hr = CKeloWorkItem::Persist(node))) return hr;
  // Only the sequence's step is stored beside the base item's data.
  return hr = KeloXML::AppendXMLNode(node, u"step", Strings::FromInt(sequence_->GetStep()).c_str());
}

HRESULT CKeloWorkItemUpdate::Restore(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  hr = CKeloWorkItem::Restore(node);
  KeloXML::Node step;
  bool found = false;
  int32_t value = 0;
  // A missing step leaves the sequence as built; an unreadable or out-of-range step gives
  // E_INVALIDARG unless the base restore already failed.
  if (SUCCEEDED(KeloXML::FindChildNode(node, u"step", &step, &found)) && found) {
    if (Strings::ScanInt(step.Text(), &value) && value >= CUpdateSequence::kAskService &&
        value <= CUpdateSequence::kInstall) {
      sequence_->SetStep(value);
    } else if (SUCCEEDED(hr)) {
      hr = E_INVALIDARG;
    }
  }
  return hr;
}

HRESULT CKeloWorkItemUpdate::Clone(CKeloWorkItem** item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!item) return hr = E_POINTER;
  *item = nullptr;
  // The clone shares the host and UI and starts a fresh check in the stored mode; step and answer
  // are not copied.
  auto* clone = new (std::nothrow) CKeloWorkItemUpdate(GetHost(), ui_);
  if (!clone) return hr = E_OUTOFMEMORY;
  clone->CheckForUpdates(mode_);
  *item = clone;
  return hr;
}
