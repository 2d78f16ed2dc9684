#pragma once
// The centre of KeloCentral: one object per process, living on the main thread. It owns
// the main window (through IMainDialog), the protocol object, the plugin manager and the
// update manager, keeps the sign-in state and the signed-in user's work queue, answers
// the single-instance question and takes the command lines that later starts hand over.
// Other threads reach it only by posting registered messages to its window.
#include "core/KeloData.h"
#include "hub/APIManager.h"
#include "hub/ClientServer.h"
#include "hub/IMainDialog.h"
#include "hub/UserContacts.h"
#include "platform/ipc/WindowEndpoint.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/messages/Window.h"
#include "plugins/IPluginManagerSite.h"
#include "queue/IWorkQueueHost.h"
#include "updates/IUpdateManagerHost.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CKeloResponse;
class CKeloWorkQueue;
class CPluginManager;
class CUpdateManager;

class CCentralHub : public platform::Window,
                    public IWorkQueueHost,
                    public IPluginManagerSite,
                    public IUserContactsSite,
                    public IUpdateManagerHost {
 public:
  // What Run does after a command line was processed.
  enum StartAction {
    kStartHub = 1,        // start, nothing more
    kLeave = 2,           // do not start; leave at once
    kProcessAgain = 3,    // start, then process the command line again
    kShowMainWindow = 4,  // start and show the main window
    kStartHidden = 5,     // start hidden in the notification area
  };
  static constexpr UINT kRetryTimer = 42;
  static constexpr UINT kLogTimer = 43;  // the work queue's deferred log write
  static constexpr DWORD kFirstRetryDelayMs = 2000;
  static constexpr DWORD kLastRetryDelayMs = 60000;
  // How long the end of the desktop session waits for sends still under way.
  static constexpr DWORD kSessionEndWaitMs = 10000;
  static constexpr DWORD kNoWaitLimit = 0xFFFFFFFF;

  explicit CCentralHub(MainDialogFactory mainDialogFactory, UpdateUIFactory updateUIFactory = nullptr);
  ~CCentralHub() override;

  CClientServer& ClientServer() { return clientServer_; }
  bool IsStarted() const { return started_; }
  bool IsSignedIn() const { return signedIn_; }
  IMainDialog* MainDialog() const { return mainDialog_.get(); }
  CUserContacts& AddressBook() { return addressBookSync_; }
  CPluginManager* PluginManager() const { return pluginManager_; }

  // ---- Lifecycle
  HRESULT Startup();
  HRESULT Shutdown();
  HRESULT ShowMainWindow();
  HRESULT HideMainWindow();

  // ---- Any thread
  HRESULT RequestProcessing(LPARAM value);
  HRESULT NotifyWorkItemChange(LPARAM value);
  HRESULT NotifyContactChange(LPARAM value) override;
  HRESULT DoQuit();

  // ---- The browser component's switch and the update check
  HRESULT EnableSkimmer();
  HRESULT DisableSkimmer();
  bool IsSkimmerEnabled() const { return skimmerLocal_ != nullptr; }
  HRESULT CheckForUpdateCheck();
  // 0 (CUpdateManager::kInteractive) reports the outcome to the user; 1 runs silently.
  HRESULT DoUpdateCheck(int silent);
  CUpdateManager* UpdateManager() const { return updateManager_; }

  // ---- Sign-in
  HRESULT Login(std::u16string_view user, std::u16string_view password, bool savePassword);
  HRESULT Logout(bool keepPassword);
  HRESULT NotifyPrefsChange(const CKeloData* prefs);
  // The sign-in retry delays are multiplied by scale/1000 (tests shorten the schedule).
  static void SetRetryScaleForTesting(DWORD perMille);
  static DWORD RetryWaitMs(DWORD delay);
  HRESULT EnablePasteToPhone();
  HRESULT DisablePasteToPhone();
  // A copy of a field's main value of the signed-in user's data.
  std::u16string UserValue(std::u16string_view name);

  // ---- Command lines and sends
  HRESULT ProcessCmdLine(const char16_t* line, int* action);
  // Send flags: from outside the compose view (the send-edit mode applies), always show
  // for editing, already listed, hidden.
  static constexpr int kSendFromOutside = 0x01;
  static constexpr int kSendOption = 0x02;  // carried along; no meaning for SendData
  static constexpr int kSendListed = 0x04;
  static constexpr int kSendShowForEditing = 0x08;
  static constexpr int kSendHidden = 0x10;
  // Requests kept while the sign-in runs, at most: far more than a user clicks, few
  // enough that a flood cannot exhaust memory.
  static constexpr size_t kMaxPendingRequests = 1000;
  // Posted to itself: tell the user about the requests dropped meanwhile.
  static constexpr UINT kReportDroppedRequestsMessage = WM_APP + 2;
  // The most text a bag may carry into the compose views: far above the longest message the
  // service takes (eight parts), far below what makes the views slow to fill.
  static constexpr size_t kMaxComposeText = 16 * 1024;
  HRESULT SendData(CKeloData* bag, int flags);
  // Shows the bag in the compose views; S_FALSE with a notice when it carries more text than
  // kMaxComposeText (nothing changes then).
  HRESULT EditData(CKeloData* bag);
  // The bag the compose views show, for actions that add to what the user is composing.
  const CKeloData& EditBag() const { return editData_; }
  size_t PendingRequestCount() const { return pendingRequests_.size(); }

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;
  bool AnswerRemoteMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) const override;

  // ---- IWorkQueueHost
  platform::HWND GetHubWindow() override { return Handle(); }
  CKeloAPI* GetAPI() override { return apiManager_.GetAPI(); }
  std::u16string GetUserValue(std::u16string_view name) override { return UserValue(name); }
  bool HasMainWindow() override { return mainDialog_ != nullptr; }
  HRESULT PreProcessWorkItem(CKeloWorkItem* item) override;
  HRESULT PostProcessWorkItem(CKeloWorkItem* item) override;
  HRESULT RequestSignOut() override;
  void SetNoCurrentLogFound() override { showFirstRunDialog_ = true; }
  IWorkItemQuestions* GetQuestions() override { return mainDialog_.get(); }
  HRESULT CreateUpdateWorkItem(CKeloWorkItem** item) override;
  HRESULT ScheduleLogWrite(DWORD delayMs) override;

  // ---- IUpdateManagerHost (any thread: what is shown is carried to the hub's thread)
  std::u16string GetUpdateUserName() override { return UserValue(u"username"); }
  void UpdateCheckEnded(bool succeeded) override;
  void ShowUpdateStatus(const std::u16string& text) override;
  void ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                         const std::u16string& text) override;
  void AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) override;

  // ---- IPluginManagerSite
  RefPtr<CKeloWorkQueue> GetWorkQueue() override;
  HRESULT CopyUserData(IKeloData* into) override;
  HRESULT SetUserData(const IKeloData* prefs) override;

 private:
  // Lifecycle and messages (CentralHub.cpp)
  LRESULT OnProcessWorkItem();
  LRESULT OnCopyData(LPARAM lParam, bool& handled);
  LRESULT OnCommandLine(LPARAM lParam);
  HRESULT OnDoRegWiz();
  LRESULT OnQueryEndSession();
  // Command lines (CentralHubCommandLine.cpp)
  HRESULT ProcessCmdLine_req(const char16_t* url, int* action);
  HRESULT ServeRequest(const char16_t* url, int type);
  HRESULT KeepPendingRequest(const char16_t* url);
  void ServePendingRequests();
  // Drops the waiting requests (the sign-in gave up) and has the user told how many.
  void DropPendingRequests();
  void CountDroppedRequests(size_t count);
  LRESULT OnReportDroppedRequests();
  HRESULT ProcessCmdLine_reg(int* action);
  HRESULT ProcessCmdLine_urg(int* action);
  HRESULT ProcessCmdLine_ext(int* action);
  HRESULT ProcessCmdLine_hid(int* action);
  HRESULT ProcessCmdLine_sho(int* action);
  // Sends (CentralHubSend.cpp)
  bool NeedsAttention(CKeloData* bag);
  static bool IsForMyself(CKeloData* bag);
  LRESULT OnPasteToPhone();
  // Sign-in (CentralHubSignIn.cpp)
  LRESULT OnLogin();
  LRESULT OnKeloCallback(WPARAM requestId, LPARAM response);
  HRESULT LoginRequest();
  HRESULT LoginResponse(CKeloResponse* response);
  HRESULT LoginGetUserStatusResponse(CKeloResponse* response);
  HRESULT LoginGetCreditsResponse(CKeloResponse* response);
  HRESULT LoginGetUserPrefsResponse(CKeloResponse* response);
  HRESULT LoginGetUserInfoResponse(CKeloResponse* response);
  HRESULT LoginLoadUserData();
  HRESULT LoginLoadPlugins();
  HRESULT LoginSucceeded();
  HRESULT LoginFailed(int32_t code);
  HRESULT CopyResponseFields(CKeloResponse* response, std::initializer_list<const char16_t*> names);
  // Waits (serving messages) until the queue has nothing left to send, at most limitMs.
  bool WaitForQueue(DWORD limitMs);
  HRESULT Logout(bool keepPassword, DWORD waitLimitMs);
  void SetUserField(std::u16string_view name, std::u16string_view value);

  MainDialogFactory mainDialogFactory_;
  UpdateUIFactory updateUIFactory_;
  std::unique_ptr<IUpdateUI> updateUI_;  // made with the main window, on the hub's thread
  bool updateStatusShown_ = false;       // the tip line shows an update check's progress
  std::unique_ptr<IMainDialog> mainDialog_;
  std::unique_ptr<platform::WindowEndpoint> endpoint_;
  CClientServer clientServer_;
  CAPIManager apiManager_;
  CPluginManager* pluginManager_ = nullptr;
  CUpdateManager* updateManager_ = nullptr;
  CUserContacts addressBookSync_;
  std::unique_ptr<platform::NamedMutex> skimmerLocal_;
  std::unique_ptr<platform::NamedMutex> skimmerGlobal_;

  bool started_ = false;
  bool signedIn_ = false;
  bool signingOut_ = false;
  bool autoRetrySignIn_ = false;
  bool showFirstRunDialog_ = false;
  DWORD retryDelay_ = kFirstRetryDelayMs;
  UINT_PTR retryTimer_ = 0;
  int32_t signInRequestId_ = 1;
  int signInPending_ = 0;

  // The queue is handed to plugin threads too; the lock guards the reference and userData.
  std::mutex dataLock_;
  RefPtr<CKeloWorkQueue> workQueue_;
  CKeloData userData_;
  CKeloData editData_;
  std::vector<std::u16string> pendingRequests_;  // "-req" URLs waiting for the sign-in
  size_t droppedRequests_ = 0;                   // dropped since the user was last told
};
