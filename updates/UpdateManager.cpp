#include "updates/UpdateManager.h"

#include "KeloVersion.h"
#include "core/CentralConfig.h"
#include "core/UserSettings.h"

#include <ctime>

HRESULT CUpdateManager::Startup(IUpdateManagerHost* host) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  host_ = host;
  return hr;
}

HRESULT CUpdateManager::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  host_ = nullptr;
  return hr;
}

bool CUpdateManager::IsCheckDue() const {
  CUserSettings settings;
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  return settings.GetLastUpdateCheck() + settings.GetUpdateCheckInterval() <= now;
}

HRESULT CUpdateManager::DoUpdateCheck(int silent) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  TraceMessage(2, "update check (silent %d): no update source yet", silent);
  CUserSettings().SetLastUpdateCheck(static_cast<uint64_t>(std::time(nullptr)));
  return hr;
}

HRESULT CUpdateManager::GetVersions(std::u16string* binVersion, std::u16string* sigVersion) const {
  if (!binVersion || !sigVersion) return E_POINTER;
  *binVersion = KELO_VERSION_STRING;
  CCentralConfig config;
  config.Restore();
  *sigVersion = config.GetVersion();
  return S_OK;
}

LRESULT CUpdateManager::WindowProc(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}
