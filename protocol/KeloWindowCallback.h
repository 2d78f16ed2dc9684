#pragma once
// Carries a response from the API worker's thread to a window's thread: the response is
// posted as the KELOWINDOWCALLBACK message (cookie, response), and the window procedure
// that receives it owns the reference and releases it.
#include "platform/messages/Window.h"
#include "protocol/KeloCallback.h"

#include <atomic>

class CKeloWindowCallback : public IKeloCallback {
 public:
  static CKeloWindowCallback* Create();  // count 1

  HRESULT OnKeloResponse(int32_t cookie, CKeloResponse* response) override;
  HRESULT SetHWND(platform::HWND window);
  HRESULT GetHWND(platform::HWND* window);

 private:
  CKeloWindowCallback() = default;
  std::atomic<platform::HWND> window_{0};
};
