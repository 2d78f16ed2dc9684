/*
 * Fetches an iCalendar feed over HTTP(S) with libcurl and keeps, per URL, the last ETag and body
 * in a process-wide map guarded by one mutex. Fetch reads the cached ETag under the lock and runs
 * the transfer without holding it, with OnHeader capturing the response's ETag and OnBody
 * collecting the body up to kMaxBytes. It then takes the lock again to serve a 304 from the cache,
 * or to replace or drop the URL's entry after a 200. Transport failures are mapped to Win32 codes
 * through TransportError.
 */
#include "platform/calendar/CalendarFeed.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

constexpr long kHttpOk = 200;
constexpr long kHttpNotModified = 304;
// HTTP statuses are ORed into the low bits, so 404 (0x194) comes back as 0x80190194.
constexpr HRESULT kHttpStatusBase = static_cast<HRESULT>(0x80190000);
constexpr long kConnectSeconds = 30;
// Used with a low-speed limit of 1 byte per second: a transfer that stalls this long fails with
// CURLE_OPERATION_TIMEDOUT and so ERROR_TIMEOUT.
constexpr long kStallSeconds = 30;
constexpr long kMaxRedirects = 5;

struct Cached {
  std::string etag;
  std::string body;
};

// The lock and the cache are function-local statics, built on first use rather than in static
// initialisation order.
std::mutex& CacheLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, Cached>& Cache() {
  static std::map<std::string, Cached> cache;
  return cache;
}

struct Exchange {
  std::string body;
  std::string etag;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  // Returning less than the chunk size makes curl abort with a write error; tooLarge lets
  // TransportError report the size instead. With ACCEPT_ENCODING set, the limit applies to the
  // decoded body.
  if (exchange->body.size() + bytes > CalendarFeed::kMaxBytes) {
    exchange->tooLarge = true;
    return 0;
  }
  exchange->body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  constexpr std::string_view kName = "etag:";
  // Header lines arrive one per call with their CRLF; the name is matched without regard to case,
  // and the value keeps any quotes, since it is sent back as it stands in If-None-Match.
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    exchange->etag = std::string(value);
  }
  // Any other return value would make curl abort the transfer.
  return size * count;
}

HRESULT TransportError(CURLcode code, const Exchange& exchange) {
  if (exchange.tooLarge) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
    case CURLE_OPERATION_TIMEDOUT:
      return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    default:
      return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  }
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool CalendarFeed::IsFeedAddress(const std::string& profile) {
  return strncasecmp(profile.c_str(), "http://", 7) == 0 || strncasecmp(profile.c_str(), "https://", 8) == 0;
}

HRESULT CalendarFeed::Fetch(const std::string& url, std::string* body, bool* unchanged) {
  if (body == nullptr) return E_POINTER;
  if (!IsFeedAddress(url)) return E_INVALIDARG;
  static std::once_flag initialised;
  // curl_global_init must run once per process before any handle is used, so the first Fetch on
  // any thread does it.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string etag;
  {
    std::lock_guard<std::mutex> hold(CacheLock());
    const auto found = Cache().find(url);
    if (found != Cache().end()) etag = found->second.etag;
  }
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return E_OUTOFMEMORY;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // Only a cached ETag makes the request conditional; without one no header list is sent.
  if (!etag.empty()) headers.reset(curl_slist_append(nullptr, ("If-None-Match: " + etag).c_str()));
  Exchange exchange;
  CURL* easy = curl.get();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps curl's timeouts from using signals, which matters when Fetch runs on several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Both the first request and every redirect are limited to http and https.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // An empty string asks for every encoding curl supports and has it decode the body
  // transparently.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) return TransportError(code, exchange);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The lock is held to the end, so the 304 lookup and the cache update each see one consistent
  // cache.
  std::lock_guard<std::mutex> hold(CacheLock());
  if (status == kHttpNotModified) {
    const auto found = Cache().find(url);
    // A 304 with no kept body, as when the cache was cleared between the two locks, is reported as
    // the HTTP error 0x80190130.
    if (found == Cache().end()) return kHttpStatusBase | static_cast<HRESULT>(status);
    *body = found->second.body;
    if (unchanged != nullptr) *unchanged = true;
    return S_OK;
  }
  if (status != kHttpOk) return kHttpStatusBase | static_cast<HRESULT>(status & 0xFFFF);
  // A 200 without an ETag removes any older entry, so a stale ETag is not sent on the next fetch.
  if (exchange.etag.empty()) {
    Cache().erase(url);
  } else {
    Cache()[url] = Cached{exchange.etag, exchange.body};
  }
  *body = std::move(exchange.body);
  if (unchanged != nullptr) *unchanged = false;
  return S_OK;
}

void CalendarFeed::ForgetAllForTesting() {
  std::lock_guard<std::mutex> hold(CacheLock());
  Cache().clear();
}

}  // namespace platform
