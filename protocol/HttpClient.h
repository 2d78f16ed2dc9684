#pragma once
// One HTTP client for one worker thread: a libcurl handle kept for the worker's life, so
// requests to the same service reuse one connection. Certificates are verified, compressed
// answers decoded, only http and https are spoken, and an exchange fails when it cannot
// connect within 60 s or receives nothing for 30 s.
#include <cstdint>
#include <string>

class CHttpClient {
 public:
  // Answers larger than this fail the exchange: nothing the service sends comes close.
  static constexpr size_t kMaxAnswerBytes = 16u << 20;

  CHttpClient();
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Makes libcurl ready for every thread; call once before the first client exists.
  static void InitializeProcess();

  // One GET. True when an answer arrived (any status); false with *error for a transport
  // failure.
  bool Get(const std::string& url, long* status, std::string* body, std::string* error);
  // Fetches a URL into a file; true only for status 200 and a complete file.
  bool Download(const std::string& url, const std::string& path, std::string* error);

  // Shortens the stall limit (seconds without data), for tests of a silent server.
  static void SetStallLimitForTesting(long seconds);

 private:
  void* curl_;  // CURL*
};
