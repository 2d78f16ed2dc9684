/*
 * Runs each request on the worker window's thread. DoRequest posts it, and WindowProc hands it to
 * OnDoAPICommand, which picks by command name: a download, a download of a built service address,
 * or an API call. API calls build a GET address from the server, command and escaped arguments,
 * send it through the one CHttpClient, parse the name=value answer and give it to the request's
 * callback. Downloads put the file in the downloads cache and answer with its path. Proxy user,
 * owner window and server override may be set from any thread and are guarded by settingsLock_.
 */
#include "protocol/KeloAPIWorker.h"

#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/TickCount.h"

#include <random>

namespace {

// Bytes that travel as themselves in an argument value; every other byte is escaped.
bool TravelsAsItIs(unsigned char c) {
  // Control bytes and every byte above 0x7E fail, so each UTF-8 byte of a non-ASCII character is
  // escaped.
  if (c < 0x20 || c > 0x7E) return false;
  static constexpr std::string_view kEscaped = " \"#$%&+,;<=>?@[\\]^`{|}";
  return kEscaped.find(static_cast<char>(c)) == std::string_view::npos;
}

void AppendHex(std::string* out, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  out->push_back('%');
  out->push_back(kDigits[c >> 4]);
  out->push_back(kDigits[c & 0xF]);
}

// Works on UTF-8 bytes: "a b" becomes "a%20b" and "é" becomes "%c3%a9".
std::string EscapeValue(std::u16string_view value) {
  std::string out;
  for (unsigned char c : Strings::ToUtf8(value)) {
    if (TravelsAsItIs(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendHex(&out, c);
    }
  }
  return out;
}

// A password travels entirely in escapes: what is escaped already stays, the rest is escaped.
std::string EscapeAgain(const std::string& escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      // Copies an existing escape with its two digits, so "a%20" becomes "%61%20".
      out.append(escaped, i, 3);
      i += 2;
    } else {
      AppendHex(&out, static_cast<unsigned char>(escaped[i]));
    }
  }
  return out;
}

bool IsPasswordName(std::u16string_view name) { return name == u"password" || name == u"newpassword"; }

std::u16string FileNameFor(const std::u16string& url) {
  std::u16string name = url.substr(0, url.find_first_of(u"?#"));
  name = name.substr(name.find_last_of(u'/') + 1);
  std::u16string safe;
  for (char16_t c : name) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                       c == u'.' || c == u'-' || c == u'_';
    safe.push_back(plain ? c : u'_');
  }
  while (!safe.empty() && safe.front() == u'.') safe.erase(safe.begin());
  // Leading dots were dropped, so ".." becomes empty and then "download". Longer names are cut to
  // 100 characters.
  return safe.empty() ? u"download" : safe.substr(0, 100);
}

}  // namespace

CKeloAPIWorker::CKeloAPIWorker() = default;
CKeloAPIWorker::~CKeloAPIWorker() = default;

HRESULT CKeloAPIWorker::DoRequest(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  // The posted message owns this reference; if the post fails, the reference is released here at
  // once.
  request->AddRef();  // released by OnDoAPICommand
  if (!platform::PostMessage(Handle(), KeloMessages::DoRequest, 0, reinterpret_cast<LPARAM>(request))) {
    request->Release();
  }
  return hr;
}

void CKeloAPIWorker::SetProxyCredentials(std::u16string_view user, std::u16string_view password) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  proxyUser_ = user;
  proxyPassword_ = password;
}

void CKeloAPIWorker::SetOwnerWindow(platform::HWND window) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  ownerWindow_ = window;
}

void CKeloAPIWorker::SetServerOverride(std::u16string_view server) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  serverOverride_ = server;
}

LRESULT CKeloAPIWorker::WindowProc(UINT message, WPARAM, LPARAM lParam, bool& handled) {
  if (message == KeloMessages::DoRequest) {
    OnDoAPICommand(reinterpret_cast<CKeloRequest*>(lParam));
    return 0;
  }
  // WM_COPYDATA is answered as handled with 0; any other message is marked unhandled.
  if (message == WM_COPYDATA) return 0;
  handled = false;
  return 0;
}

// All three paths end here, so the reference taken in DoRequest is released once, whatever the
// outcome.
HRESULT CKeloAPIWorker::OnDoAPICommand(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  if (IsDownloadRequest(request)) {
    hr = DoDownloadRequest(request);
  } else if (IsDownloadFileRequest(request)) {
    hr = DoDownloadFileRequest(request);
  } else {
    hr = DoAPIRequest(request);
  }
  request->Release();
  return hr;
}

bool CKeloAPIWorker::IsDownloadRequest(CKeloRequest* request) {
  std::u16string command;
  // Command names compare without case, so "DOWNLOAD" also takes this path.
  return SUCCEEDED(request->GetCommand(&command)) && Strings::EqualsNoCase(command, u"download");
}

bool CKeloAPIWorker::IsDownloadFileRequest(CKeloRequest* request) {
  std::u16string command;
  return SUCCEEDED(request->GetCommand(&command)) && Strings::EqualsNoCase(command, u"DownloadFile");
}

HRESULT CKeloAPIWorker::CreateRequestHTTP(CKeloRequest* request, std::u16string* url) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request || !url) return hr = E_POINTER;
  CUserSettings settings;
  const std::u16string beta = settings.GetBeta();
  std::u16string server;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    server = serverOverride_;
  }
  // The override, when set, wins over the configured server. It is copied under the lock so a
  // concurrent SetServerOverride cannot change it mid-read.
  if (server.empty()) server = settings.GetServer();
  std::u16string command;
  if (FAILED(hr = request->GetCommand(&command))) return hr;
  std::string text = Strings::ToUtf8(server) + Strings::ToUtf8(command) + "/?";
  int count = 0;
  if (FAILED(hr = request->GetArgumentCount(&count))) return hr;
  for (int i = 0; i < count; ++i) {
    std::u16string name, value;
    if (FAILED(hr = request->GetArgumentByIndex(i, &name, &value))) return hr;
    if (i > 0) text += '&';
    const std::string escaped = EscapeValue(value);
    text += Strings::ToUtf8(name) + "=" + (IsPasswordName(name) ? EscapeAgain(escaped) : escaped);
  }
  // The beta value is added without escaping.
  if (!beta.empty()) text += std::string(count > 0 ? "&" : "") + "beta=" + Strings::ToUtf8(beta);
  // EscapeValue never leaves a '+', so any found here come from the server, command, names or
  // beta. The search resumes past the three inserted characters.
  for (size_t at = text.find('+'); at != std::string::npos; at = text.find('+', at + 3)) text.replace(at, 1, "%2B");
  // random= gets a leading & only when a parameter precedes it, so the address never holds "?&".
  const bool parameterBefore = count > 0 || !beta.empty();
  text += parameterBefore ? "&random=" : "random=";
  // Four letters from A to Z, drawn from a generator seeded with the tick count.
  std::minstd_rand random(platform::TickCount::Now());
  for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>('A' + random() % 26));
  *url = Strings::FromUtf8(text);
  return hr;
}

std::u16string CKeloAPIWorker::MaskPasswords(std::u16string_view url) {
  std::u16string masked(url);
  for (std::u16string_view name : {u"password=", u"newpassword="}) {
    for (size_t at = masked.find(name); at != std::u16string::npos; at = masked.find(name, at + 1)) {
      // Only a match right after '?' or '&' starts a parameter, so "password=" inside
      // "newpassword=" is skipped here and masked by its own pass. "?user=a&password=x&b=1"
      // becomes "?user=a&password=********&b=1".
      const bool startsParameter = at > 0 && (masked[at - 1] == u'?' || masked[at - 1] == u'&');
      if (!startsParameter) continue;
      const size_t valueStart = at + name.size();
      size_t valueEnd = masked.find(u'&', valueStart);
      if (valueEnd == std::u16string::npos) valueEnd = masked.size();
      masked.replace(valueStart, valueEnd - valueStart, u"********");
    }
  }
  return masked;
}

HRESULT CKeloAPIWorker::SendRequestHTTP(CKeloRequest* request, RefPtr<CKeloResponse>* response) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::u16string url;
  if (FAILED(hr = CreateRequestHTTP(request, &url))) return hr;
  // The log never shows a password; the request itself is sent unchanged.
  TraceLogWrite("CKeloAPIWorker::SendRequestHTTP: %S", MaskPasswords(url));
  TraceMessage(4, "CKeloAPIWorker::SendRequestHTTP: sending http request");
  long status = 0;
  std::string body, error;
  if (!http_.Get(Strings::ToUtf8(url), &status, &body, &error)) {
    hr = E_FAIL;
    TraceLogWrite("CKeloAPIWorker::SendRequestHTTP: IXMLHttpRequest::send failed %8.8x", static_cast<uint32_t>(hr));
    TraceMessage(3, "CKeloAPIWorker::SendRequestHTTP: %s", error);
    return hr;
  }
  const std::u16string text = Strings::FromUtf8(body);
  TraceLogWrite("CKeloAPIWorker::SendRequestHTTP got: %S", text);
  return hr = ParseResponseHTTP(status, text, response);
}

// A status other than 200 gives a response holding the status and kResultHttpStatus, with no
// parsing. With 200, each "name=value" line becomes a pair, and lines without '=' or with an empty
// name or value are skipped. So "result=1\nnote\nx=" adds only result.
HRESULT CKeloAPIWorker::ParseResponseHTTP(long status, std::u16string_view text, RefPtr<CKeloResponse>* response) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  TraceLogWrite("CKeloAPIWorker::ParseResponseHTTP: %d: %S", static_cast<int>(status), text);
  *response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
  if (!*response) return hr = E_OUTOFMEMORY;
  if (status != 200) {
    (*response)->AddResponsePair(u"http-result", Strings::FromInt(status).c_str());
    (*response)->AddResponsePair(KeloField::kResult, Strings::FromInt(kResultHttpStatus).c_str());
    return hr;
  }
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    const std::u16string_view rest = text.substr(lineStart);
    // A line starting "*raw*" ends parsing, and everything after the marker, later lines included,
    // becomes the one raw value.
    if (rest.substr(0, 5) == u"*raw*") {
      hr = (*response)->AddResponsePair(u"raw", std::u16string(rest.substr(5)).c_str());
      break;
    }
    const size_t stop = rest.find_first_of(u"=\n");
    if (stop == std::u16string_view::npos) break;  // a last line with neither
    size_t lineEnd = rest.find(u'\n');
    if (lineEnd == std::u16string_view::npos) lineEnd = rest.size();
    if (rest[stop] == u'=') {
      // A CR before the line feed stays part of the value; "%d" readers stop at it.
      const std::u16string name(rest.substr(0, stop));
      const std::u16string value(rest.substr(stop + 1, lineEnd - stop - 1));
      if (!name.empty() && !value.empty() && FAILED(hr = (*response)->AddResponsePair(name.c_str(), value.c_str()))) {
        break;
      }
    }
    // lineEnd counts from the line start, so this moves past the line feed, or past the end on the
    // last line.
    lineStart += lineEnd + 1;
  }
  return hr;
}

HRESULT CKeloAPIWorker::DoAPIRequest(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  RefPtr<CKeloResponse> response;
  // A send failure, a failed pair or a missing response is answered as kResultTransportFailed. The
  // callback therefore gets a response unless allocation fails.
  if (FAILED(SendRequestHTTP(request, &response)) || !response) {
    response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
    if (!response) return hr = E_OUTOFMEMORY;
    response->AddResponsePair(KeloField::kResult, Strings::FromInt(kResultTransportFailed).c_str());
  }
  return hr = HandleResponse(request, response.get());
}

HRESULT CKeloAPIWorker::DownloadTo(const std::u16string& url, RefPtr<CKeloResponse>* response) {
  TraceMessage(2, "CKeloAPIWorker::DoDownloadRequest: downloading file");
  TraceMessage(2, "%S", url);
  *response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
  if (!*response) return E_OUTOFMEMORY;
  const std::string folder = platform::KnownFolders::CacheDownloads();
  std::string error;
  // A folder that cannot be made, or no temp file, skips the transfer and answers
  // kResultTransportFailed like a failed download.
  bool ok = platform::KnownFolders::CreateFolders(folder, 0700);
  // A fresh name per download: two downloads of one address never overwrite each other.
  const std::string path = ok ? platform::KnownFolders::CreateTempFile(folder, Strings::ToUtf8(FileNameFor(url)) + ".")
                              : std::string();
  ok = !path.empty() && http_.Download(Strings::ToUtf8(url), path, &error);
  if (!ok) {
    TraceMessage(3, "CKeloAPIWorker::DoDownloadRequest: download failed");
    return (*response)->AddResponsePair(KeloField::kResult, Strings::FromInt(kResultTransportFailed).c_str());
  }
  TraceMessage(2, "CKeloAPIWorker::DoDownloadRequest: download succeeded");
  (*response)->AddResponsePair(KeloField::kResult, u"1");
  // On success, result is "1" and downloaded holds the temp file's path.
  return (*response)->AddResponsePair(u"downloaded", Strings::FromUtf8(path).c_str());
}

HRESULT CKeloAPIWorker::DoDownloadRequest(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::u16string source;
  request->GetArgument(u"source", &source);
  RefPtr<CKeloResponse> response;
  if (FAILED(hr = DownloadTo(source, &response))) return hr;
  return hr = HandleResponse(request, response.get());
}

HRESULT CKeloAPIWorker::DoDownloadFileRequest(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::u16string url;
  RefPtr<CKeloResponse> response;
  if (FAILED(CreateRequestHTTP(request, &url))) url.clear();  // fails as a download
  if (FAILED(hr = DownloadTo(url, &response))) return hr;
  return hr = HandleResponse(request, response.get());
}

// The callback and cookie come from the request; with no callback, the response is dropped and
// S_OK returned.
HRESULT CKeloAPIWorker::HandleResponse(CKeloRequest* request, CKeloResponse* response) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  RefPtr<IKeloCallback> callback;
  int32_t cookie = -1;
  request->GetCallback(&callback, &cookie);
  if (callback) hr = callback->OnKeloResponse(cookie, response);
  return hr;
}
