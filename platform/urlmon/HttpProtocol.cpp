/*
 * Implements an http/https protocol handler on libcurl. Start reads options and extra request
 * headers from the bind info, then hands an easy handle to a TransferLoop. It returns E_PENDING
 * while the transfer runs. The libcurl callbacks OnHeader, OnBody and Finished queue events under
 * lock_ and call the sink's Switch. Continue then drains the queue into response, progress, data
 * and result notifications. Body bytes wait in buffer_ for Read, and a full buffer pauses the
 * transfer until Read drains it. Terminate and Abort mark the object cancelled, drop the sink and
 * cancel the transfer.
 */
#include "platform/urlmon/HttpProtocol.h"

#include "platform/com/ComRuntime.h"

#include <curl/curl.h>
#include <QString>
#include <algorithm>
#include <cstring>
#include <new>

namespace platform {
namespace {

constexpr long kConnectTimeoutSeconds = 60;
constexpr long kMaxRedirects = 20;
// These schemes limit both the first address and every redirect target.
constexpr char kAllowedProtocols[] = "http,https";
// libcurl's receive buffer: with its 16 KB default a page arrived in many small pieces, each
// one a wake-up of the reading thread. Kept below malloc's mmap threshold, which a buffer per
// download would otherwise map and unmap each time.
constexpr long kReceiveBuffer = 64 * 1024;

std::u16string Wide(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toStdU16String();
}

std::string Utf8(std::u16string_view text) {
  return QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
}

// Uses ASCII-only case folding, which is enough for header names.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Leading CR and LF stay; trailing ones go, which strips a header line's CRLF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The value of "Name: value" when the line carries that header.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view* value) {
  // Example: "content-length: 42\r\n" with name "Content-Length" finds ':' at 14 and yields "42".
  // "Content-Length-X: 1" fails the colon check.
  if (line.size() <= name.size() || line[name.size()] != ':' || !StartsWithNoCase(line, name)) return false;
  *value = Trim(line.substr(name.size() + 1));
  return true;
}

// Cancelling through the progress callback and refusing body bytes both come back as E_ABORT.
// Codes not listed become a general download failure.
HRESULT FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return S_OK;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return E_ABORT;
    case CURLE_COULDNT_RESOLVE_HOST:
      return INET_E_RESOURCE_NOT_FOUND;
    case CURLE_COULDNT_CONNECT:
      return INET_E_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return INET_E_CONNECTION_TIMEOUT;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return INET_E_INVALID_URL;
    default:
      return INET_E_DOWNLOAD_FAILURE;
  }
}

// The redirect target, resolved against the address that answered.
std::string Resolve(const char* base, const std::string& location) {
  // If either part cannot be parsed, the Location is returned as it arrived.
  std::string out = location;
  CURLU* url = curl_url();
  char* joined = nullptr;
  if (url && curl_url_set(url, CURLUPART_URL, base, 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &joined, 0) == CURLUE_OK)
    out = joined;
  curl_free(joined);
  curl_url_cleanup(url);
  return out;
}

class HttpProtocolFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Reference counting does nothing because the single factory is allocated once and never freed.
  ULONG AddRef() override { return 2; }  // lives as long as the process
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return HttpProtocol::Create(iid, object);
  }
  HRESULT LockServer(int32_t) override { return S_OK; }
};

// The system's protocol is a class every process offers.
const bool offered = [] {
  DWORD cookie = 0;
  static auto* factory = new HttpProtocolFactory;
  return SUCCEEDED(ComRuntime::RegisterClassObject(CLSID_HttpProtocol, factory, &cookie));
}();

}  // namespace

HRESULT HttpProtocol::Create(REFIID iid, void** object) {
  auto* protocol = new (std::nothrow) HttpProtocol;
  if (!protocol) return E_OUTOFMEMORY;
  // QueryInterface adds the caller's reference, and Release then gives up the one this function
  // held.
  const HRESULT hr = protocol->QueryInterface(iid, object);
  protocol->Release();
  return hr;
}

HRESULT HttpProtocol::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IInternetProtocol || iid == IID_IInternetProtocolRoot)
    *object = static_cast<IInternetProtocol*>(this);
  else if (iid == IID_IInternetPriority)
    *object = static_cast<IInternetPriority*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG HttpProtocol::AddRef() { return ++refs_; }

ULONG HttpProtocol::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT HttpProtocol::Start(const char16_t* url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo,
                            DWORD, HANDLE_PTR) {
  if (!url || !sink) return E_POINTER;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A second Start on the same object is refused.
    if (started_) return E_UNEXPECTED;
    started_ = true;
    sink_ = sink;
  }
  BINDINFO info;
  DWORD bindFlags = 0;
  if (bindInfo) bindInfo->GetBindInfo(&bindFlags, &info);
  std::u16string extra;
  ComPtr<IServiceProvider> services;
  ComPtr<IHttpNegotiate> negotiate;
  // A negotiator, when the binding offers one, supplies extra request headers now and hears the
  // response later in Continue.
  if (bindInfo && SUCCEEDED(bindInfo->QueryInterface(IID_IServiceProvider, services.PutVoid())) &&
      SUCCEEDED(services->QueryService(IID_IHttpNegotiate, IID_IHttpNegotiate, negotiate.PutVoid())))
    negotiate->BeginningTransaction(url, u"", 0, &extra);
  {
    std::lock_guard<std::mutex> guard(lock_);
    negotiate_ = negotiate;
  }
  const bool follow = (info.options & BINDINFO_OPTIONS_DISABLEAUTOREDIRECTS) == 0;
  // Keeps the object alive while libcurl holds a pointer to it. Finished balances it, or the
  // Release just below does when the transfer never starts.
  AddRef();  // the download's own reference, let go when it ends
  if (!Download(Utf8(url), Utf8(extra), follow)) {
    Release();
    return E_OUTOFMEMORY;
  }
  return E_PENDING;
}

void HttpProtocol::Post(Event event) {
  ComPtr<IInternetProtocolSink> sink;
  PROTOCOLDATA data;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (cancelled_) return;
    // A data report not yet delivered only needs its count brought up to date.
    if (event.kind == Event::Kind::Data && !events_.empty() && events_.back().kind == Event::Kind::Data)
      return;
    events_.push_back(std::move(event));
    // While a Switch is outstanding, the event only joins the queue, and the pending Continue
    // takes it too.
    if (switchPending_) return;
    switchPending_ = true;
    sink = sink_;
  }
  data.pData = this;
  // Called outside lock_, so a sink that calls back into this object does not block on it.
  if (sink) sink->Switch(&data);
}

HRESULT HttpProtocol::Continue(PROTOCOLDATA*) {
  std::deque<Event> events;
  ComPtr<IInternetProtocolSink> sink;
  ComPtr<IHttpNegotiate> negotiate;
  uint64_t received = 0, expected = 0;
  bool first = false, finished = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Clearing the flag before taking the queue means any event posted after this point asks for a
    // new Switch.
    switchPending_ = false;
    events.swap(events_);
    sink = sink_;
    negotiate = negotiate_;
    received = received_;
    expected = expected_;
    finished = finished_;
  }
  if (!sink) return E_UNEXPECTED;
  for (Event& e : events) {
    switch (e.kind) {
      case Event::Kind::Response:
        if (negotiate) {
          std::u16string unused;
          negotiate->OnResponse(e.code, e.text.c_str(), u"", &unused);
        }
        break;
      case Event::Kind::Progress:
        sink->ReportProgress(e.code, e.text.c_str());
        break;
      case Event::Kind::Data: {
        {
          std::lock_guard<std::mutex> guard(lock_);
          // Counts are read again for each Data event because bytes keep arriving during delivery.
          // Only the first report carries the first-data flag.
          first = std::exchange(firstData_, false);
          received = received_;
          finished = finished_;
        }
        DWORD flags = first ? BSCF_FIRSTDATANOTIFICATION : BSCF_INTERMEDIATEDATANOTIFICATION;
        if (finished) flags |= BSCF_LASTDATANOTIFICATION | BSCF_DATAFULLYAVAILABLE;
        if (!expected) flags |= BSCF_AVAILABLEDATASIZEUNKNOWN;
        const ULONG progress = ULONG(std::min<uint64_t>(received, UINT32_MAX));
        sink->ReportData(flags, progress,
                         finished ? progress : ULONG(std::min<uint64_t>(expected, UINT32_MAX)));
        break;
      }
      case Event::Kind::Result:
        sink->ReportResult(e.result, 0, e.text.empty() ? nullptr : e.text.c_str());
        break;
    }
  }
  return S_OK;
}

HRESULT HttpProtocol::Abort(HRESULT, DWORD) { return Terminate(0); }

HRESULT HttpProtocol::Terminate(DWORD) {
  ComPtr<IInternetProtocolSink> sink;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
    events_.clear();
    sink = std::move(sink_);
    negotiate_.Reset();
    // There is nothing to cancel when the transfer never started, has already finished or never
    // reached a loop.
    if (!started_ || finished_ || !loop_) return S_OK;
  }
  loop_->Cancel(this);
  return S_OK;
}

HRESULT HttpProtocol::Read(void* buffer, ULONG size, ULONG* read) {
  if (!read) return E_POINTER;
  *read = 0;
  if (!buffer && size) return E_POINTER;
  std::unique_lock<std::mutex> guard(lock_);
  const size_t available = buffer_.size() - readAt_;
  // S_FALSE marks the end once everything is read; E_PENDING asks the caller to wait for the next
  // data report.
  if (available == 0) return finished_ ? S_FALSE : E_PENDING;
  const size_t n = std::min<size_t>(available, size);
  std::memcpy(buffer, buffer_.data() + readAt_, n);
  readAt_ += n;
  // A fully read buffer is reset. A partly read one is compacted only after more than kBufferLimit
  // bytes were consumed, which bounds both copying and memory.
  if (readAt_ == buffer_.size()) {
    buffer_.clear();
    readAt_ = 0;
  } else if (readAt_ > kBufferLimit) {
    buffer_.erase(0, readAt_);
    readAt_ = 0;
  }
  *read = ULONG(n);
  const bool more = buffer_.size() > readAt_ && !finished_;  // after the end, the result says it
  // Resumes once the unread part falls below the limit OnBody paused at. Resume is called only
  // after unlocking.
  const bool resume = paused_ && buffer_.size() - readAt_ < kBufferLimit;
  if (resume) paused_ = false;
  guard.unlock();
  if (resume) loop_->Resume(this);
  // A reader above that stops short (a filter that holds back what it read) hears again
  // that data waits, even when the origin sends nothing new meanwhile.
  if (more) Post({Event::Kind::Data, 0, {}, S_OK});
  return S_OK;
}

HRESULT HttpProtocol::SetPriority(LONG priority) {
  std::lock_guard<std::mutex> guard(lock_);
  priority_ = priority;
  return S_OK;
}

HRESULT HttpProtocol::GetPriority(LONG* priority) {
  if (!priority) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *priority = priority_;
  return S_OK;
}

bool HttpProtocol::Cancelled() {
  std::lock_guard<std::mutex> guard(lock_);
  return cancelled_;
}

size_t HttpProtocol::OnHeader(const char* line, size_t size) {
  if (Cancelled()) return 0;
  const std::string_view text(line, size);
  if (StartsWithNoCase(text, "HTTP/")) {
    const size_t space = text.find(' ');
    // The three digits after the first space give the status.
    status_ = space == std::string_view::npos
                  ? 0
                  : ULONG(std::strtoul(std::string(text.substr(space + 1, 3)).c_str(), nullptr, 10));
    // Each new status line clears what the previous answer set, including after a redirect or an
    // interim 1xx.
    headers_.clear();
    location_.clear();
    contentType_.clear();
    encoded_ = false;
    expected_ = 0;
    return size;
  }
  // The blank line ends this answer's headers.
  if (Trim(text).empty()) {
    FinishHeaders();
    return size;
  }
  headers_.append(text);
  std::string_view value;
  if (HeaderValue(text, "Location", &value)) location_ = value;
  // Parameters after ';', such as charset, are dropped.
  if (HeaderValue(text, "Content-Type", &value)) contentType_ = value.substr(0, value.find(';'));
  if (HeaderValue(text, "Content-Encoding", &value) && !value.empty() && value != "identity") encoded_ = true;
  if (HeaderValue(text, "Content-Length", &value)) {
    std::lock_guard<std::mutex> guard(lock_);
    expected_ = std::strtoull(std::string(value).c_str(), nullptr, 10);
  }
  return size;
}

void HttpProtocol::FinishHeaders() {
  if (status_ >= 100 && status_ < 200) return;  // an interim answer; the real one follows
  const bool redirect = status_ >= 300 && status_ < 400 && !location_.empty();
  // libcurl follows the redirect itself, so the client only hears the new address. No response or
  // data is reported for the 3xx.
  if (redirect && followRedirects_) {
    char* base = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_EFFECTIVE_URL, &base);
    Post({Event::Kind::Progress, BINDSTATUS_REDIRECTING, Wide(Resolve(base ? base : "", location_))});
    return;
  }
  if (encoded_) {
    std::lock_guard<std::mutex> guard(lock_);
    expected_ = 0;  // the decoded length is not known
  }
  Post({Event::Kind::Response, status_, Wide(headers_)});
  if (!contentType_.empty())
    Post({Event::Kind::Progress, BINDSTATUS_MIMETYPEAVAILABLE, Wide(Trim(contentType_))});
}

size_t HttpProtocol::OnBody(const char* data, size_t size) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (cancelled_) return 0;
    // Once kBufferLimit unread bytes are waiting, each new piece is refused with a pause.
    if (buffer_.size() - readAt_ >= kBufferLimit) {
      paused_ = true;  // libcurl keeps the piece and hands it over again on Resume
      return CURL_WRITEFUNC_PAUSE;
    }
    buffer_.append(data, size);
    received_ += size;
  }
  Post({Event::Kind::Data, 0, {}, S_OK});
  return size;
}

bool HttpProtocol::Download(const std::string& url, const std::string& requestHeaders, bool followRedirects) {
  followRedirects_ = followRedirects;
  TransferLoop& loop = TransferLoop::Next();  // sets libcurl up before the first handle
  if (!loop.Running()) return false;
  loop_ = &loop;
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = nullptr;
  for (size_t at = 0; at < requestHeaders.size();) {
    size_t end = requestHeaders.find('\n', at);
    if (end == std::string::npos) end = requestHeaders.size();
    const std::string line(Trim(std::string_view(requestHeaders).substr(at, end - at)));
    // The caller's Accept-Encoding is dropped. CURLOPT_ACCEPT_ENCODING "" below makes libcurl
    // offer the encodings it can decode and decode the body itself.
    if (!line.empty() && !StartsWithNoCase(line, "Accept-Encoding:"))
      headers = curl_slist_append(headers, line.c_str());
    at = end + 1;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never through the environment's proxy: it may be us
  // Keeps libcurl from using signals for timeouts, which a transfer on a worker thread needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // error_ collects libcurl's detailed message for Finished.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* line, size_t, size_t n, void* self) {
        return static_cast<HttpProtocol*>(self)->OnHeader(line, n);
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* self) {
        return static_cast<HttpProtocol*>(self)->OnBody(data, n);
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  // Progress must be on for the xferinfo callback, which aborts the transfer once Cancelled turns
  // true.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(
      curl, CURLOPT_XFERINFOFUNCTION, +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<HttpProtocol*>(self)->Cancelled() ? 1 : 0;
      });
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_ = curl;
  requestHeaders_ = headers;
  // If the loop refuses the handle, everything set up here is released.
  if (loop.Add(this, curl)) return true;
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_ = requestHeaders_ = nullptr;
  return false;
}

void HttpProtocol::Finished(int curlCode) {
  const auto code = static_cast<CURLcode>(curlCode);
  const HRESULT result = FromCurl(code);
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  // A last Data event carries the final flags before Result reports the outcome.
  Post({Event::Kind::Data, 0, {}, S_OK});
  // The message prefers libcurl's detailed error buffer over the generic text for the code.
  Post({Event::Kind::Result, 0, Wide(code == CURLE_OK ? "" : (error_[0] ? error_ : curl_easy_strerror(code))),
        result});
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(requestHeaders_));
  curl_ = requestHeaders_ = nullptr;
  // Gives up the reference Start took for the download. This may delete the object, so nothing
  // follows it.
  Release();
}

}  // namespace platform
