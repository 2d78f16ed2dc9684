/*
 * Wraps one libcurl easy handle. Prepare resets it and sets the same options for every exchange.
 * Receive gathers the answer either into a string bounded by kMaxAnswerBytes or into an open file.
 * Get succeeds for any answered status, while Download keeps its file only for a clean 200.
 */
#include "protocol/HttpClient.h"

#include <atomic>
#include <cstdio>
#include <curl/curl.h>
#include <mutex>

namespace {

// Read at each Prepare, so a test's change applies from the next exchange.
std::atomic<long> g_stallSeconds{30};
constexpr long kConnectSeconds = 60;

struct Sink {
  std::string* text = nullptr;
  FILE* file = nullptr;
  size_t received = 0;
  bool tooLarge = false;
};

size_t Receive(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const size_t bytes = size * count;
  sink->received += bytes;
  if (sink->text) {
    // Checked before appending, so the body never exceeds kMaxAnswerBytes. Returning a count other
    // than bytes makes libcurl end the transfer with an error.
    if (sink->received > CHttpClient::kMaxAnswerBytes) {
      sink->tooLarge = true;
      return 0;  // stops the transfer
    }
    sink->text->append(data, bytes);
    return bytes;
  }
  // A short write returns fewer bytes, which libcurl treats as a failed transfer.
  return std::fwrite(data, 1, bytes, sink->file);
}

void Prepare(CURL* curl, const std::string& url, Sink* sink) {
  // Resetting clears the previous exchange's options, while libcurl keeps its open connections for
  // reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // An empty string asks libcurl for every encoding it can decode.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // Fewer than 1 byte per second for the stall time aborts the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_stallSeconds.load());
  // Stops libcurl from using signals for its timeouts, as threads need.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
}

}  // namespace

void CHttpClient::InitializeProcess() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CHttpClient::CHttpClient() : curl_(curl_easy_init()) {}

CHttpClient::~CHttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

void CHttpClient::SetStallLimitForTesting(long seconds) { g_stallSeconds = seconds; }

bool CHttpClient::Get(const std::string& url, long* status, std::string* body, std::string* error) {
  auto* curl = static_cast<CURL*>(curl_);
  if (!curl) {
    *error = "no HTTP client";
    return false;
  }
  body->clear();
  Sink sink;
  sink.text = body;
  Prepare(curl, url, &sink);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    *error = sink.tooLarge ? "the answer is too large" : curl_easy_strerror(code);
    body->clear();
    return false;
  }
  // Read only after a completed exchange; on failure *status is left untouched.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  return true;
}

bool CHttpClient::Download(const std::string& url, const std::string& path, std::string* error) {
  auto* curl = static_cast<CURL*>(curl_);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!curl || !file) {
    if (file) std::fclose(file);
    *error = "cannot write " + path;
    return false;
  }
  Sink sink;
  sink.file = file;
  Prepare(curl, url, &sink);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A failed close counts as a failed download, and on any failure the partial file is removed.
  const bool written = std::fclose(file) == 0;
  if (code != CURLE_OK || status != 200 || !written) {
    *error = code != CURLE_OK ? curl_easy_strerror(code) : "status " + std::to_string(status);
    std::remove(path.c_str());
    return false;
  }
  return true;
}
