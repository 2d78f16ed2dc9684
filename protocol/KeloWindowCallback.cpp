/*
 * Passes a response from the worker's thread to a window by posting it as a message, with wParam
 * holding the cookie and lParam the response pointer. The response gets an extra reference for the
 * trip. The handle is atomic because SetHWND and OnKeloResponse can run on different threads.
 */
#include "protocol/KeloWindowCallback.h"

#include "core/KeloMessages.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "protocol/KeloResponse.h"

#include <new>

CKeloWindowCallback* CKeloWindowCallback::Create() {
  auto* callback = new (std::nothrow) CKeloWindowCallback;
  if (!callback) TraceAllocationFailed();
  return callback;
}

HRESULT CKeloWindowCallback::OnKeloResponse(int32_t cookie, CKeloResponse* response) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The handle is loaded once, so the null check and the post use the same value.
  const platform::HWND window = window_.load();
  if (!window) return hr = E_UNEXPECTED;
  if (!response) return hr = E_POINTER;
  response->AddRef();  // the receiving window procedure releases it
  // Going through uint32_t keeps -1 as 0xFFFFFFFF instead of sign-extending it into a wider
  // WPARAM.
  if (!platform::PostMessage(window, KeloMessages::WindowCallback, static_cast<WPARAM>(static_cast<uint32_t>(cookie)),
                             reinterpret_cast<LPARAM>(response))) {
    // A failed post means no window procedure will release the reference, so it is dropped here.
    response->Release();
    hr = E_FAIL;
  }
  return hr;
}

HRESULT CKeloWindowCallback::SetHWND(platform::HWND window) {
  window_ = window;
  return S_OK;
}

HRESULT CKeloWindowCallback::GetHWND(platform::HWND* window) {
  if (!window) return E_POINTER;
  *window = window_.load();
  return S_OK;
}
