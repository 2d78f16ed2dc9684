#pragma once
// Owns the hub's protocol object: made at start-up with the hub window as its owner,
// released at shut-down.
#include "platform/messages/Window.h"
#include "protocol/KeloAPI.h"

class CAPIManager {
 public:
  HRESULT Startup(platform::HWND owner);
  HRESULT Shutdown();
  CKeloAPI* GetAPI() const { return api_.get(); }

 private:
  bool started_ = false;
  RefPtr<CKeloAPI> api_;
};
