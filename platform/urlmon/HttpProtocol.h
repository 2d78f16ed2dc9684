#pragma once
// The system's protocol for "http" and "https" (class CLSID_HttpProtocol): a libcurl
// download on a thread of its own. It reports the answer's headers (IHttpNegotiate), MIME
// type, redirects and data to the browser's sink as they arrive, through Switch and
// Continue on the browser's thread, and serves Read from what has arrived: E_PENDING while
// waiting, S_FALSE at the end (also after a failure, which ReportResult tells). Compressed
// answers are decoded. A browser that reads slowly slows the download instead of filling
// memory.
#include "platform/com/ComPtr.h"
#include "platform/urlmon/ProtocolInterfaces.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class HttpProtocol final : public IInternetProtocol, public IInternetPriority {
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
  ~HttpProtocol();
  void Download(std::string url, std::string requestHeaders, bool followRedirects);
  void Post(Event event);
  // libcurl's callbacks, on the download thread.
  size_t OnHeader(const char* line, size_t size);
  size_t OnBody(const char* data, size_t size);
  bool Cancelled();
  void FinishHeaders();

  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  std::condition_variable drained_;  // the browser read, or the download is cancelled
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
  LONG priority_ = 0;
  // The answer's headers as they arrive (download thread only).
  ULONG status_ = 0;
  std::string headers_;
  std::string location_;
  std::string contentType_;
  bool encoded_ = false;
  bool followRedirects_ = true;
  void* curl_ = nullptr;
  std::thread thread_;
};

}  // namespace platform
