#pragma once
// The system's protocol for "http" and "https" (class CLSID_HttpProtocol): a libcurl
// download driven by the process's transfer loop. It reports the answer's headers (IHttpNegotiate), MIME
// type, redirects and data to the browser's sink as they arrive, through Switch and
// Continue on the browser's thread, and serves Read from what has arrived: E_PENDING while
// waiting, S_FALSE at the end (also after a failure, which ReportResult tells). Compressed
// answers are decoded. A browser that reads slowly pauses the download instead of filling
// memory.
#include "platform/com/ComPtr.h"
#include "platform/urlmon/ProtocolInterfaces.h"
#include "platform/urlmon/TransferLoop.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace platform {

class HttpProtocol final : public IInternetProtocol,
                           public IInternetPriority,
                           private TransferLoop::Transfer {
 public:
  // How much arrived data waits for the browser before the download pauses.
  static constexpr size_t kBufferLimit = 1 << 20;

  static HRESULT Create(REFIID iid, void** object);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Start(const char16_t* url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo, DWORD flags,
                HANDLE_PTR reserved) override;
  HRESULT Continue(PROTOCOLDATA* data) override;
  HRESULT Abort(HRESULT reason, DWORD options) override;
  HRESULT Terminate(DWORD options) override;
  HRESULT Suspend() override { return E_NOTIMPL; }
  HRESULT Resume() override { return E_NOTIMPL; }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override;
  HRESULT Seek(int64_t, DWORD, uint64_t*) override { return E_FAIL; }
  HRESULT LockRequest(DWORD) override { return S_OK; }
  HRESULT UnlockRequest() override { return S_OK; }

  HRESULT SetPriority(LONG priority) override;
  HRESULT GetPriority(LONG* priority) override;

 private:
  // A notification waiting for the browser's thread.
  struct Event {
    enum class Kind { Response, Progress, Data, Result } kind;
    ULONG code = 0;  // status code, progress code
    std::u16string text;
    HRESULT result = S_OK;
  };

  HttpProtocol() = default;
  ~HttpProtocol() = default;
  bool Download(const std::string& url, const std::string& requestHeaders, bool followRedirects);
  void Finished(int curlCode) override;
  void Post(Event event);
  // libcurl's callbacks, on the transfer loop's thread.
  size_t OnHeader(const char* line, size_t size);
  size_t OnBody(const char* data, size_t size);
  bool Cancelled();
  void FinishHeaders();

  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  ComPtr<IInternetProtocolSink> sink_;
  ComPtr<IHttpNegotiate> negotiate_;
  std::deque<Event> events_;
  bool switchPending_ = false;
  std::string buffer_;
  size_t readAt_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_ = 0;  // Content-Length of a plain answer, else 0
  bool firstData_ = true;
  bool finished_ = false;
  bool cancelled_ = false;
  bool started_ = false;
  bool paused_ = false;  // the download waits for the browser to read
  LONG priority_ = 0;
  // The answer's headers as they arrive (transfer loop's thread only).
  ULONG status_ = 0;
  std::string headers_;
  std::string location_;
  std::string contentType_;
  bool encoded_ = false;
  bool followRedirects_ = true;
  TransferLoop* loop_ = nullptr;  // set before the download starts
  void* curl_ = nullptr;
  void* requestHeaders_ = nullptr;  // curl_slist*, the download's own
  char error_[256] = {};            // CURL_ERROR_SIZE
};

}  // namespace platform
