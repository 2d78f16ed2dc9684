#pragma once
// The client's handle on the service: creates requests and sends them. Sending is
// asynchronous: each CKeloAPI owns one worker thread that carries its requests in order
// and delivers every answer to the request's callback.
#include "core/RefCounted.h"
#include "platform/messages/Window.h"
#include "protocol/KeloRequest.h"

#include <mutex>
#include <string>

class CKeloAPIWorker;

class CKeloAPI : public CRefCounted {
 public:
  static CKeloAPI* Create();  // count 1

  virtual HRESULT CreateRequest(CKeloRequest** request);
  virtual HRESULT DoRequest(CKeloRequest* request);
  virtual HRESULT SetProxyCredentials(std::u16string_view user, std::u16string_view password);
  virtual HRESULT SetOwnerWindow(platform::HWND window);
  // Sends to this endpoint instead of the configured one (the command-line tool's --server).
  HRESULT SetServerOverride(std::u16string_view server);

 protected:
  ~CKeloAPI() override;

 private:
  CKeloAPI();
  HRESULT CreateWorker();

  std::mutex lock_;
  CKeloAPIWorker* worker_ = nullptr;
};
