#pragma once
// The steps of one update check, shared by the update work item and the update manager:
// ask the service which updates exist, fetch each pack's description, ask the user where
// the pack asks, fetch the pack's files and move them into place, or hand the pack's
// address to the browser. The driver sends each request the sequence builds and hands the
// answer back; nothing here blocks or owns a thread.
#include "core/RefCounted.h"
#include "protocol/KeloRequest.h"
#include "protocol/KeloResponse.h"
#include "updates/IUpdateUI.h"
#include "updates/UpdateInstaller.h"
#include "updates/UpdatePack.h"

#include <deque>
#include <string>
#include <vector>

class CUpdateSequence {
 public:
  enum class Mode { kSilent, kInteractive };
  enum class Outcome { kRunning, kWaitingForAnswer, kFinished, kFailed };
  enum Step {
    kAskService = 1,
    kGetPacks = 2,
    kProcessPacks = 3,
    kDownloadFiles = 4,
    kExternalDownload = 5,
    kInstall = 6,
  };
  // More updates than the service ever lists at once; a longer list is cut to this many.
  static constexpr int kMaxUpdates = 64;

  // askTextId: the status text of the first step (the work item's and the manager's differ).
  CUpdateSequence(IUpdateUI* ui, CUpdateInstaller installer, int askTextId);
  ~CUpdateSequence();
  CUpdateSequence(const CUpdateSequence&) = delete;
  CUpdateSequence& operator=(const CUpdateSequence&) = delete;

  void Start(Mode mode);
  // The user asked while a silent check runs: from here on it reports like an interactive one.
  void BecomeInteractive() { mode_ = Mode::kInteractive; }
  // Runs the step that is due with the answer to the last request (none at the start and
  // after the user's answer). *request is the next request to send, or null when the
  // sequence has ended or waits for the user.
  HRESULT Next(CKeloResponse* response, RefPtr<CKeloRequest>* request);
  // The user's answer to the question; S_FALSE when no question is open.
  HRESULT Answer(UpdateAnswer answer);
  // Ends the sequence where it stands; downloaded files not yet moved are removed.
  void Cancel();
  // Where the question's answer is to go (the driver's way back to Answer).
  void SetAnswerFunction(UpdateAnswerFunction function) { answerFunction_ = std::move(function); }

  Outcome GetOutcome() const { return outcome_; }
  bool IsRunning() const { return outcome_ == Outcome::kRunning || outcome_ == Outcome::kWaitingForAnswer; }
  int GetStep() const { return step_; }
  void SetStep(int step) { step_ = step; }
  // The server's result or the Windows error that ended a failed sequence.
  int32_t GetLastResult() const { return lastResult_; }
  HRESULT GetError() const { return error_; }

 private:
  HRESULT CheckUpdates(CKeloResponse* response, RefPtr<CKeloRequest>* request);
  HRESULT GetUpdatePacks(CKeloResponse* response, RefPtr<CKeloRequest>* request);
  HRESULT ProcessUpdatePacks(RefPtr<CKeloRequest>* request);
  bool AskForUpdates(const CUpdatePack& pack);
  HRESULT DownloadUpdates(CKeloResponse* response, RefPtr<CKeloRequest>* request);
  HRESULT ExternalDownloadUpdates();
  HRESULT InstallUpdates();
  HRESULT ContinueWithPack(RefPtr<CKeloRequest>* request);

  HRESULT DownloadRequest(const std::u16string& file, RefPtr<CKeloRequest>* request);
  // The local path of a DownloadFile answer; fails the sequence when there is none.
  HRESULT DownloadedPath(CKeloResponse* response, std::string* path);
  void Status(int textId);
  void Message(UpdateMessageKind kind, int titleId, int textId);
  void Finish(int textId);
  HRESULT Fail(HRESULT error, int32_t result);
  void RemoveDownloads();

  IUpdateUI* ui_;
  CUpdateInstaller installer_;
  int askTextId_;
  UpdateAnswerFunction answerFunction_;
  Mode mode_ = Mode::kSilent;
  Outcome outcome_ = Outcome::kFinished;
  int step_ = kAskService;
  bool awaitingAnswer_ = false;  // a request of the current step is out
  bool actedOn_ = false;         // a pack of this check was shown, asked about or installed
  int32_t lastResult_ = kResultSuccess;
  HRESULT error_ = S_OK;
  std::vector<std::u16string> names_;
  size_t index_ = 0;
  std::deque<CUpdatePack> packs_;
  CUpdatePack current_;
  std::vector<std::string> downloads_;  // downloaded, not yet moved; one per file of current_
};
