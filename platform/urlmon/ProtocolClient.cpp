/*
 * Gathers notifications from any thread under lock_ and wakes the pumping thread through news_.
 * Switch queues data in switches_; ReportData, ReportResult and OnResponse set flags and counters.
 * Pump first hands queued switches back through Continue, then reads while readable_, reported_,
 * read_ and hasResult_ allow. Start must come before Pump, or Pump answers E_UNEXPECTED.
 */
#include "platform/urlmon/ProtocolClient.h"

#include "platform/urlmon/InternetSession.h"

#include <algorithm>
#include <memory>
#include <new>

namespace platform {

ComPtr<ProtocolClient> ProtocolClient::Create() { return Create(Options()); }

ComPtr<ProtocolClient> ProtocolClient::Create(Options options) {
  // With std::nothrow, a failed allocation gives a null pointer instead of throwing.
  return ComPtr<ProtocolClient>::Adopt(new (std::nothrow) ProtocolClient(std::move(options)));
}

HRESULT ProtocolClient::Start(const std::u16string& url) {
  ComPtr<IInternetProtocol> protocol;
  const HRESULT hr = InternetSession::Instance().StartDownload(url.c_str(), this, this, 0, &protocol);
  // StartDownload fills the pointer only on S_OK or E_PENDING, so after a failure protocol_ is
  // empty.
  protocol_ = protocol;
  return hr;
}

HRESULT ProtocolClient::Start(IInternetProtocol* protocol, const std::u16string& url) {
  if (!protocol) return E_POINTER;
  // protocol_ is set before Start and is kept whatever Start returns.
  protocol_ = protocol;
  return protocol->Start(url.c_str(), this, this, 0, 0);
}

bool ProtocolClient::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate also covers news that came before the wait began. Clearing woken_ means one Wake
  // serves one Wait, and a timeout returns false.
  const bool news = news_.wait_for(guard, limit, [&] { return !switches_.empty() || readable_ || woken_; });
  woken_ = false;
  return news;
}

void ProtocolClient::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
  }
  news_.notify_all();
}

HRESULT ProtocolClient::Pump(std::string* out, size_t maxBytes, std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  if (!protocol_) return E_UNEXPECTED;
  for (;;) {
    PROTOCOLDATA data;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (switches_.empty()) break;
      data = switches_.front();
      switches_.pop_front();
    }
    // Continue runs outside the lock because a protocol may call Switch or report from inside it.
    // Those calls lock lock_, which is not recursive.
    protocol_->Continue(&data);
  }
  HRESULT hr = E_PENDING;
  // With nothing to read, the switches are still handed back and E_PENDING is returned.
  if (!Readable()) return hr;
  // Kept for the download, never cleared: a fresh piece per call cost an allocation and a
  // fill for every read.
  if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kReadPiece);
  size_t total = 0;
  bool cutShort = false;
  // Every data report earns one read; more follow while the protocol has told of bytes not
  // yet read, or, once its result is in, until it says there is no more. Reading past what
  // a filter reported would make it wait for bytes that only this thread brings.
  bool first = true;
  // For example, with maxBytes 100000 the first Read asks for 65536 bytes and the second for
  // 34464. The total then reaches maxBytes, so cutShort ends the loop.
  while (!(cutShort = total >= maxBytes || std::chrono::steady_clock::now() - start > budget)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The first pass always reads. Later passes stop once every reported byte is read, unless a
      // result has come.
      if (!first && !hasResult_ && read_ >= reported_) break;
      first = false;
      readable_ = false;  // a report that arrives during the read sets it again
    }
    ULONG read = 0;
    hr = protocol_->Read(piece_.get(), ULONG(std::min<size_t>(kReadPiece, maxBytes - total)), &read);
    if (read) out->append(piece_.get(), read);
    total += read;
    {
      std::lock_guard<std::mutex> guard(lock_);
      read_ += read;
    }
    if (hr == S_FALSE) {
      std::lock_guard<std::mutex> guard(lock_);
      ended_ = true;
      break;
    }
    // E_PENDING with no bytes, or any failure, ends the pump. Until a new report arrives,
    // readable_ stays false.
    if (FAILED(hr) || read == 0) break;
  }
  if (cutShort) {
    std::lock_guard<std::mutex> guard(lock_);
    // A cut-off read leaves more behind, so the next Pump must not wait for another data report.
    readable_ = true;
  }
  return hr;
}

bool ProtocolClient::Readable() {
  std::lock_guard<std::mutex> guard(lock_);
  return readable_ && !ended_;
}

bool ProtocolClient::Ended() {
  std::lock_guard<std::mutex> guard(lock_);
  return ended_;
}

bool ProtocolClient::HasResult(HRESULT* result, std::u16string* text) {
  std::lock_guard<std::mutex> guard(lock_);
  // Until a result arrives, *result is S_OK and hasResult_ tells whether it is real.
  if (result) *result = result_;
  if (text) *text = resultText_;
  return hasResult_;
}

bool ProtocolClient::HasResponse(DWORD* code, std::u16string* headers) {
  std::lock_guard<std::mutex> guard(lock_);
  if (code) *code = status_;
  if (headers) *headers = responseHeaders_;
  return hasResponse_;
}

std::vector<ProtocolClient::Report> ProtocolClient::Reports() {
  std::lock_guard<std::mutex> guard(lock_);
  return reports_;
}

void ProtocolClient::Terminate() {
  if (protocol_) protocol_->Terminate(0);
  protocol_.Reset();
  std::lock_guard<std::mutex> guard(lock_);
  // Queued switches are dropped because their pData belongs to the protocol that has just been let
  // go.
  switches_.clear();
}

HRESULT ProtocolClient::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // IUnknown is always given out through the sink base, so each query for it gives the same
  // pointer.
  if (iid == IID_IUnknown || iid == IID_IInternetProtocolSink)
    *object = static_cast<IInternetProtocolSink*>(this);
  else if (iid == IID_IInternetBindInfo)
    *object = static_cast<IInternetBindInfo*>(this);
  else if (iid == IID_IServiceProvider)
    *object = static_cast<IServiceProvider*>(this);
  else if (iid == IID_IHttpNegotiate)
    *object = static_cast<IHttpNegotiate*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG ProtocolClient::AddRef() { return ++refs_; }

ULONG ProtocolClient::Release() {
  const ULONG left = --refs_;
  // The destructor is private, so only the last Release destroys the object.
  if (left == 0) delete this;
  return left;
}

void ProtocolClient::Record(Report report) {
  std::lock_guard<std::mutex> guard(lock_);
  reports_.push_back(std::move(report));
}

HRESULT ProtocolClient::Switch(PROTOCOLDATA* data) {
  if (!data) return E_POINTER;
  {
    std::lock_guard<std::mutex> guard(lock_);
    switches_.push_back(*data);
  }
  news_.notify_all();
  return S_OK;
}

HRESULT ProtocolClient::ReportProgress(ULONG status, const char16_t* text) {
  Record({Report::Kind::Progress, status, text ? text : u"", S_OK});
  return S_OK;
}

HRESULT ProtocolClient::ReportData(DWORD flags, ULONG progress, ULONG) {
  Record({Report::Kind::Data, flags, {}, S_OK});
  {
    std::lock_guard<std::mutex> guard(lock_);
    readable_ = true;
    // The largest count is kept, so a report with a smaller count that arrives late does not lower
    // it.
    reported_ = std::max<uint64_t>(reported_, progress);
  }
  news_.notify_all();
  return S_OK;
}

HRESULT ProtocolClient::ReportResult(HRESULT result, DWORD, const char16_t* text) {
  Record({Report::Kind::Result, 0, text ? text : u"", result});
  {
    std::lock_guard<std::mutex> guard(lock_);
    hasResult_ = true;
    result_ = result;
    resultText_ = text ? text : u"";
    readable_ = true;  // whatever is left can be read to the end now
  }
  news_.notify_all();
  return S_OK;
}

HRESULT ProtocolClient::GetBindInfo(DWORD* bindFlags, BINDINFO* info) {
  // Only the options are filled in; the bind flags are always 0.
  if (bindFlags) *bindFlags = 0;
  if (info) info->options = options_.bindOptions;
  return S_OK;
}

HRESULT ProtocolClient::QueryService(const GUID& service, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(service == IID_IHttpNegotiate)) return E_NOINTERFACE;
  // Only the IHttpNegotiate service is served. The interface itself is then looked up through
  // QueryInterface, so any of this object's interfaces can come back.
  return QueryInterface(iid, object);
}

HRESULT ProtocolClient::BeginningTransaction(const char16_t*, const char16_t*, DWORD,
                                             std::u16string* additionalHeaders) {
  // The headers the protocol passes in are ignored; the configured lines are given as they are.
  if (additionalHeaders) *additionalHeaders = options_.requestHeaders;
  return S_OK;
}

HRESULT ProtocolClient::OnResponse(DWORD code, const char16_t* responseHeaders, const char16_t*,
                                   std::u16string*) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The extra request headers are left untouched.
    hasResponse_ = true;
    status_ = code;
    responseHeaders_ = responseHeaders ? responseHeaders : u"";
  }
  news_.notify_all();
  return S_OK;
}

}  // namespace platform
