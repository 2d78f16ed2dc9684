#pragma once
// The browser's side of one download: the sink, bind information and header negotiation
// that a protocol reports to, and the loop that hands switched notifications back through
// Continue and reads what was reported. Notifications may arrive on any thread (the
// protocol's own, a watchdog's); Continue and Read run only on the thread that calls Pump.
#include "platform/com/ComPtr.h"
#include "platform/urlmon/ProtocolInterfaces.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class ProtocolClient final : public IInternetProtocolSink,
                             public IInternetBindInfo,
                             public IServiceProvider,
                             public IHttpNegotiate {
 public:
  struct Options {
    DWORD bindOptions = 0;
    std::u16string requestHeaders;  // "Name: value\r\n" lines for the origin
  };
  // One notification as it reached this sink, for whoever watches the download.
  struct Report {
    enum class Kind { Progress, Data, Result } kind;
    ULONG code = 0;  // progress code, data flags
    std::u16string text;
    HRESULT result = S_OK;
  };

  static ComPtr<ProtocolClient> Create();
  static ComPtr<ProtocolClient> Create(Options options);

  // Starts the download with the protocol the URL session gives for the URL's scheme.
  HRESULT Start(const std::u16string& url);
  // Starts it with the given protocol.
  HRESULT Start(IInternetProtocol* protocol, const std::u16string& url);

  // Waits until a notification or Wake calls for Pump, or the limit passes; true when
  // there is something to do.
  bool Wait(std::chrono::milliseconds limit);
  // Makes Wait return (from any thread).
  void Wake();
  // Hands switched notifications back to the protocol and reads what was reported, at most
  // maxBytes and for about the time budget (a filter may hand out a held page a little at a
  // time), appending it to *out. Returns the last Read result (E_PENDING when nothing was
  // read).
  HRESULT Pump(std::string* out, size_t maxBytes, std::chrono::milliseconds budget = std::chrono::hours(24));
  // Whether reading may give more now (a data report arrived, or the last read was cut off
  // by maxBytes).
  bool Readable();
  // The protocol's Read said S_FALSE: the answer is complete.
  bool Ended();
  // The protocol's ReportResult, once it has come.
  bool HasResult(HRESULT* result = nullptr, std::u16string* text = nullptr);
  // The answer's status code and header block (IHttpNegotiate::OnResponse), once known.
  bool HasResponse(DWORD* code = nullptr, std::u16string* headers = nullptr);
  std::vector<Report> Reports();
  void Terminate();

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Switch(PROTOCOLDATA* data) override;
  HRESULT ReportProgress(ULONG status, const char16_t* text) override;
  HRESULT ReportData(DWORD flags, ULONG progress, ULONG progressMax) override;
  HRESULT ReportResult(HRESULT result, DWORD error, const char16_t* text) override;

  HRESULT GetBindInfo(DWORD* bindFlags, BINDINFO* info) override;
  HRESULT GetBindString(ULONG, std::u16string*) override { return E_NOTIMPL; }

  HRESULT QueryService(const GUID& service, REFIID iid, void** object) override;

  HRESULT BeginningTransaction(const char16_t* url, const char16_t* headers, DWORD reserved,
                               std::u16string* additionalHeaders) override;
  HRESULT OnResponse(DWORD code, const char16_t* responseHeaders, const char16_t* requestHeaders,
                     std::u16string* additionalRequestHeaders) override;

 private:
  explicit ProtocolClient(Options options) : options_(std::move(options)) {}
  ~ProtocolClient() = default;
  void Record(Report report);

  static constexpr ULONG kReadPiece = 64 * 1024;

  Options options_;
  std::unique_ptr<char[]> piece_;  // Pump's read buffer
  std::atomic<ULONG> refs_{1};
  ComPtr<IInternetProtocol> protocol_;  // used on the pumping thread only
  std::mutex lock_;
  std::condition_variable news_;
  std::deque<PROTOCOLDATA> switches_;
  std::vector<Report> reports_;
  bool readable_ = false;
  uint64_t reported_ = 0;  // the most bytes a data report has told of
  uint64_t read_ = 0;
  bool woken_ = false;
  bool ended_ = false;
  bool hasResult_ = false;
  HRESULT result_ = S_OK;
  std::u16string resultText_;
  bool hasResponse_ = false;
  DWORD status_ = 0;
  std::u16string responseHeaders_;
};

}  // namespace platform
