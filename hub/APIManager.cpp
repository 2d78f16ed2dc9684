/*
 * Creates the protocol object on the first Startup and hands it the owner window; Shutdown drops
 * it, and a repeated call in either state changes nothing.
 */
#include "hub/APIManager.h"

#include "core/TraceFrame.h"
#include "core/TraceLog.h"

HRESULT CAPIManager::Startup(platform::HWND owner) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (started_) return hr;
  api_ = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create());
  if (!api_) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  api_->SetOwnerWindow(owner);
  started_ = true;
  return hr;
}

HRESULT CAPIManager::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (started_) {
    api_.reset();
    started_ = false;
  }
  return hr;
}
