#pragma once
// The worker thread of one CKeloAPI: turns each posted request into one HTTP GET on the
// service's endpoint (or a download), parses the plain-text answer into a response and
// delivers it to the request's callback, one request at a time in posting order.
#include "core/KeloWorkerWindow.h"
#include "protocol/HttpClient.h"
#include "protocol/KeloRequest.h"
#include "protocol/KeloResponse.h"

#include <memory>
#include <mutex>
#include <string>

class CKeloAPIWorker : public CKeloWorkerWindow<CKeloAPIWorker> {
 public:
  CKeloAPIWorker();
  ~CKeloAPIWorker() override;

  // Called on the client's thread: queues the request (with a reference of its own).
  HRESULT DoRequest(CKeloRequest* request);
  void SetProxyCredentials(std::u16string_view user, std::u16string_view password);
  void SetOwnerWindow(platform::HWND window);
  // An endpoint used instead of the "API"/"Server" setting (empty: the setting).
  void SetServerOverride(std::u16string_view server);

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

  // The request's URL: endpoint, command, escaped arguments, "beta", "random".
  HRESULT CreateRequestHTTP(CKeloRequest* request, std::u16string* url);
  // Parses an answer's text into a new response.
  static HRESULT ParseResponseHTTP(long status, std::u16string_view text, RefPtr<CKeloResponse>* response);
  // The URL as the file log shows it: passwords replaced by asterisks.
  static std::u16string MaskPasswords(std::u16string_view url);

 private:
  HRESULT OnDoAPICommand(CKeloRequest* request);
  static bool IsDownloadRequest(CKeloRequest* request);
  static bool IsDownloadFileRequest(CKeloRequest* request);
  HRESULT DoDownloadRequest(CKeloRequest* request);
  HRESULT DoDownloadFileRequest(CKeloRequest* request);
  HRESULT DoAPIRequest(CKeloRequest* request);
  HRESULT SendRequestHTTP(CKeloRequest* request, RefPtr<CKeloResponse>* response);
  HRESULT DownloadTo(const std::u16string& url, RefPtr<CKeloResponse>* response);
  static HRESULT HandleResponse(CKeloRequest* request, CKeloResponse* response);

  CHttpClient http_;
  std::mutex settingsLock_;  // the fields below are set from the client's thread
  std::u16string proxyUser_, proxyPassword_, serverOverride_;
  platform::HWND ownerWindow_ = 0;
};
