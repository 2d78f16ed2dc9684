#pragma once
// The update check on its own worker thread. This is its least form so far: it knows the
// program's and the signature files' versions and when a check is due; the check itself
// (asking the service for update packs, installing them) comes with the updates work.
#include "core/KeloWorkerWindow.h"
#include "updates/IUpdateManagerHost.h"

#include <string>

class CUpdateManager : public CKeloWorkerWindow<CUpdateManager> {
 public:
  HRESULT Startup(IUpdateManagerHost* host);
  HRESULT Shutdown();
  // Whether "LastUpdateCheck" plus "UpdateCheckInterval" has passed.
  bool IsCheckDue() const;
  // Prepares and runs a check; for now it only records that one was made.
  HRESULT DoUpdateCheck(int silent);
  // The program's version and the signature files' (centralconfig.xml) version.
  HRESULT GetVersions(std::u16string* binVersion, std::u16string* sigVersion) const;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  IUpdateManagerHost* host_ = nullptr;
};
