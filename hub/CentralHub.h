#pragma once
// The centre of KeloCentral: one object per process, living on the main thread. It owns
// the main window (through IMainDialog), answers the single-instance question, takes the
// command lines that later starts hand over, and ends the program on DoQuit. Other
// threads reach it only by posting registered messages to its window.
#include "hub/ClientServer.h"
#include "hub/IMainDialog.h"
#include "platform/ipc/WindowEndpoint.h"
#include "platform/messages/Window.h"

#include <memory>
#include <string>

class CCentralHub : public platform::Window {
 public:
  // What Run does after a command line was processed.
  enum StartAction {
    kStartHub = 1,        // start, nothing more
    kLeave = 2,           // do not start; leave at once
    kProcessAgain = 3,    // start, then process the command line again
    kShowMainWindow = 4,  // start and show the main window
    kStartHidden = 5,     // start hidden in the notification area
  };

  explicit CCentralHub(MainDialogFactory mainDialogFactory);
  ~CCentralHub() override;

  CClientServer& ClientServer() { return clientServer_; }
  bool IsStarted() const { return started_; }

  HRESULT Startup();
  HRESULT Shutdown();
  HRESULT ShowMainWindow();
  HRESULT HideMainWindow();
  HRESULT DoQuit();

  HRESULT ProcessCmdLine(const char16_t* line, int* action);

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;
  bool AcceptsRemoteMessage(UINT message) const override;

 private:
  HRESULT ProcessCmdLine_req(const char16_t* url, int* action);
  HRESULT ProcessCmdLine_reg(int* action);
  HRESULT ProcessCmdLine_urg(int* action);
  HRESULT ProcessCmdLine_ext(int* action);
  HRESULT ProcessCmdLine_hid(int* action);
  HRESULT ProcessCmdLine_sho(int* action);
  LRESULT OnCopyData(LPARAM lParam, bool& handled);
  LRESULT OnCommandLine(LPARAM lParam);

  MainDialogFactory mainDialogFactory_;
  std::unique_ptr<IMainDialog> mainDialog_;
  std::unique_ptr<platform::WindowEndpoint> endpoint_;
  CClientServer clientServer_;
  bool started_ = false;
};
