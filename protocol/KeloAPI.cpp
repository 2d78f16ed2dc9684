/*
 * Fronts one lazily made worker. The first call that needs it creates the worker window under
 * lock_. DoRequest hands the request over and returns, and the settings calls pass straight
 * through. Each method assigns its result to hr, which its trace frame holds by address.
 */
#include "protocol/KeloAPI.h"

#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "protocol/KeloAPIWorker.h"

#include <new>

CKeloAPI* CKeloAPI::Create() {
  auto* api = new (std::nothrow) CKeloAPI;
  // Returns null, after tracing it, when allocation fails.
  if (!api) TraceAllocationFailed();
  return api;
}

// libcurl's process setup runs once however many CKeloAPI objects exist.
CKeloAPI::CKeloAPI() { CHttpClient::InitializeProcess(); }

CKeloAPI::~CKeloAPI() {
  if (worker_) CKeloWorkerWindow<CKeloAPIWorker>::DestroyWorkerWindow(worker_);
}

HRESULT CKeloAPI::CreateWorker() {
  std::lock_guard<std::mutex> guard(lock_);
  // Later calls find the worker and return at once.
  if (worker_) return S_OK;
  worker_ = CKeloWorkerWindow<CKeloAPIWorker>::CreateWorkerWindow(true);
  return worker_ ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKeloAPI::CreateRequest(CKeloRequest** request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  *request = CKeloRequest::Create();
  if (!*request) hr = E_OUTOFMEMORY;
  return hr;
}

HRESULT CKeloAPI::DoRequest(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  if (FAILED(hr = CreateWorker())) return hr;
  return hr = worker_->DoRequest(request);
}

HRESULT CKeloAPI::SetProxyCredentials(std::u16string_view user, std::u16string_view password) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (SUCCEEDED(hr = CreateWorker())) worker_->SetProxyCredentials(user, password);
  return hr;
}

HRESULT CKeloAPI::SetOwnerWindow(platform::HWND window) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (SUCCEEDED(hr = CreateWorker())) worker_->SetOwnerWindow(window);
  return hr;
}

HRESULT CKeloAPI::SetServerOverride(std::u16string_view server) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (SUCCEEDED(hr = CreateWorker())) worker_->SetServerOverride(server);
  return hr;
}
