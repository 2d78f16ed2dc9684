#pragma once
// The hub's update check, on a worker thread of its own: it asks the service for update
// packs, shows the user what they ask (through the hub), fetches and installs their files.
// Owner: its worker thread. The hub calls Startup and Shutdown on the main thread; checks
// and answers may be asked from any thread and are carried over as messages.
#include "core/KeloWorkerWindow.h"
#include "protocol/KeloAPI.h"
#include "protocol/KeloWindowCallback.h"
#include "updates/IUpdateManagerHost.h"
#include "updates/UpdateSequence.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CUpdateManager : public CKeloWorkerWindow<CUpdateManager>, private IUpdateUI {
 public:
  // DoUpdateCheck's argument: the interactive check reports its outcome to the user.
  static constexpr int kInteractive = 0;
  static constexpr int kSilent = 1;

  CUpdateManager();
  ~CUpdateManager() override;

  HRESULT Startup(IUpdateManagerHost* host);
  HRESULT Shutdown();
  // Whether "LastUpdateCheck" plus "UpdateCheckInterval" has passed.
  bool IsCheckDue() const;
  // Records the time of the check at once (so that one due time gives one check) and has
  // the worker run it. S_FALSE after Shutdown.
  HRESULT DoUpdateCheck(int silent);
  HRESULT CheckForUpdates(CUpdateSequence::Mode mode);
  // The user's answer to the pack's question (any thread).
  HRESULT AnswerQuestion(UpdateAnswer answer);
  // The program's version and the signature files' (centralconfig.xml) version.
  HRESULT GetVersions(std::u16string* binVersion, std::u16string* sigVersion) const;
  // Every request the manager sends, before it goes (on the worker thread).
  void SetRequestObserverForTesting(std::function<void(CKeloRequest*)> observer);

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  // Worker thread
  LRESULT OnCheckForUpdates(WPARAM mode);
  LRESULT OnKeloCallback(WPARAM cookie, LPARAM response);
  LRESULT OnAnswer(WPARAM answer);
  LRESULT OnCancelUpdate(WPARAM answer);
  LRESULT OnShutdown();
  // Runs the sequence's steps until it sends a request, waits for the user or ends.
  HRESULT Advance(CKeloResponse* response);
  HRESULT Send(CKeloRequest* request);
  void Ended();

  // IUpdateUI, forwarded to the host while there is one.
  void ShowUpdateStatus(const std::u16string& text) override;
  void ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                         const std::u16string& text) override;
  void AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) override;

  std::atomic<IUpdateManagerHost*> host_{nullptr};
  RefPtr<CKeloAPI> api_;
  RefPtr<CKeloWindowCallback> callback_;
  std::unique_ptr<CUpdateSequence> sequence_;
  int32_t requestId_ = 0;
  std::mutex observerLock_;  // set by a test's thread while the worker may send
  std::function<void(CKeloRequest*)> observer_;
};
