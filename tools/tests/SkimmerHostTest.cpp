/*
 * Runs SkimmerHost, an HTTP proxy, as a child process in front of local origins and checks what a
 * browser receives: HTML rewritten exactly as the standalone skimmer-filter tool would rewrite it,
 * other answers passed byte for byte, huge and endless pages streamed without being held, failures
 * kept to their own connection, keep-alive, and CONNECT tunnels. The fixture points the registry
 * at the skimmer config, registers the library, holds the activator mutex, starts an httplib
 * origin on its own thread, and reads the proxy's port from the first line it prints. RawClient
 * sends raw bytes to the proxy and Parse splits what comes back into status, headers and a
 * de-chunked body. PausingOrigin and RawOrigin are plain-socket servers for answers httplib cannot
 * give, and the last tests drive headless Chromium and an openssl https server when they are
 * installed.
 */
#include "core/Strings.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/Gzip.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "platform/tests/support/Loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string kBin = KELO_BIN_DIR;
const std::string kConfig = std::string(KELO_SOURCE_DIR) + "/data/skimmerconfig.xml";
// Read once when the program loads; the HTML cases expect the proxy to add kLink links to it.
const std::string kPage = ReadFileText(std::string(KELO_SOURCE_DIR) + "/analysis/tests/corpus/contact.html");
// The prefix of the links the filter adds; finding it is how the tests tell that a page was
// filtered.
constexpr char kLink[] = "kelo://send?";

// A raw connection to the proxy, so the test sees the bytes as they come.
class RawClient {
 public:
  // A failed connect is kept in connected_, so Send returns false instead of writing to a socket
  // that is not connected.
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process; a short send
    // counts as failure.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads what arrives within the limit; false once the proxy has closed.
  bool ReadSome(std::string* out, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error returns true with nothing read, so callers go on waiting until
    // their own deadline.
    if (poll(&p, 1, int(limit.count())) <= 0) return true;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // Zero from recv is the proxy's orderly close and a negative value is an error; either ends
    // the caller's reading.
    if (n <= 0) return false;
    out->append(buffer, size_t(n));
    return true;
  }
  std::string ReadAll(std::chrono::milliseconds limit = 20s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Ends at the deadline or when the proxy closes; with the default 20 s, a proxy that never
    // closes yields whatever arrived by then.
    while (std::chrono::steady_clock::now() < deadline && ReadSome(&out, 100ms)) {
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Answer {
  // Stays 0 when no full header block has arrived.
  int status = 0;
  std::string headers;
  std::string body;
  bool complete = false;  // a chunked body with its last chunk
};

Answer Parse(const std::string& raw) {
  Answer a;
  const size_t end = raw.find("\r\n\r\n");
  // Fewer than 12 bytes cannot hold a status line up to its code, so status stays 0 and complete
  // stays false.
  if (end == std::string::npos || raw.size() < 12) return a;
  // The three digits at offsets 9 to 11; "HTTP/1.1 404 Not Found" gives 404.
  a.status = std::atoi(raw.substr(9, 3).c_str());
  // The headers keep the CRLF that ends the last header line.
  a.headers = raw.substr(0, end + 2);
  const std::string rest = raw.substr(end + 4);
  // Without chunked encoding the rest is taken as the whole body and counted complete, even when a
  // Content-Length promises more.
  if (a.headers.find("Transfer-Encoding: chunked") == std::string::npos) {
    a.body = rest;
    a.complete = true;
    return a;
  }
  for (size_t at = 0; at < rest.size();) {
    const size_t line = rest.find("\r\n", at);
    if (line == std::string::npos) break;
    // The size line is hex and strtoul stops at the first non-hex character, so "1f4" gives 500; a
    // line that is not a number gives 0 and is taken as the last chunk.
    const size_t size = std::strtoul(rest.substr(at, line - at).c_str(), nullptr, 16);
    if (size == 0) {
      a.complete = true;
      break;
    }
    a.body += rest.substr(line + 2, size);
    // Skips the data and its CRLF; when the data has not all arrived, substr takes what is there
    // and at passes the end, leaving complete false.
    at = line + 2 + size + 2;
  }
  return a;
}

class SkimmerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegistryKey key;
    // The config path goes into the registry before SkimmerHost starts.
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key),
              ERROR_SUCCESS);
    key.SetValue(u"ConfigFile", platform::RegValue::String(Strings::FromUtf8(kConfig)));
    std::string output;
    // Registers the skimmer library through the regsvr tool; on failure the test stops and shows
    // the tool's output.
    ASSERT_EQ(ChildProcess::Run(kBin + "/kelo-regsvr", {kBin + "/libSkimmer_IE.so"}, 30s, &output), 0)
        << output;
    // Held for the fixture's lifetime; the first test releases it and then expects pages to pass
    // untouched, so holding it switches filtering on.
    activator_ = platform::NamedMutex::Create(u"Kelo.SkimmerActivator", false);

    // Binding before the thread starts makes originPort_ known before any request;
    // listen_after_bind then serves until stop is called.
    originPort_ = origin_.bind_to_any_port("127.0.0.1");
    originThread_ = std::thread([this] { origin_.listen_after_bind(); });

    // Freed memory that the sanitizer keeps back (its quarantine) is not memory SkimmerHost
    // holds: kept small, the resident size tells what the host holds.
    const std::string sanitizer = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Appends only when the option is not already set, keeping any other sanitizer options; the
    // host inherits the variable.
    if (sanitizer.find("quarantine_size_mb") == std::string::npos)
      setenv("ASAN_OPTIONS", (sanitizer + ":quarantine_size_mb=1").c_str(), 1);
    host_ = std::make_unique<ChildProcess>(
        kBin + "/SkimmerHost", std::vector<std::string>{"--listen", "127.0.0.1:0", "--loopback-only"});
    host_->Start();
    const std::string prefix = "SkimmerHost listening on http://127.0.0.1:";
    ASSERT_TRUE(WaitUntil([&] { return host_->Output().find('\n') != std::string::npos; }, 30s));
    const std::string first = host_->Output().substr(0, host_->Output().find('\n'));
    // rfind at position 0 is a prefix test.
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    proxyPort_ = std::atoi(first.c_str() + prefix.size());
  }
  void TearDown() override {
    if (host_ && host_->IsRunning()) {
      // SIGTERM must bring a zero exit within 30 s; a host that has already exited is not checked
      // here.
      host_->Kill(SIGTERM);
      EXPECT_TRUE(host_->Wait(30s));
      EXPECT_EQ(host_->ExitCode(), 0) << host_->Output();
    }
    // stop must come before join, or listen_after_bind would block the join for ever.
    origin_.stop();
    if (originThread_.joinable()) originThread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(originPort_) + path;
  }
  // An absolute URL in the request line, as a browser sends to a proxy; Connection: close lets
  // ReadAll end when the proxy closes.
  Answer Get(const std::string& url, const std::string& extra = "") {
    RawClient client(proxyPort_);
    client.Send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
    return Parse(client.ReadAll());
  }
  // What the page processor makes of a page on its own.
  std::string Filtered(const std::string& page, const std::string& url) {
    const std::string in = env_.Path("page.html");
    WriteFileText(in, page);
    std::string out;
    // Page on stdin, URL as an argument in single quotes for the shell, stderr discarded; the exit
    // status is ignored, so a failing filter shows up as a body mismatch.
    ChildProcess::Run(
        "/bin/sh", {"-c", kBin + "/skimmer-filter --url '" + url + "' < " + in + " 2>/dev/null"}, 60s, &out);
    return out;
  }

  // A 50 MB page of the given type (the opening, then the piece again and again) goes through
  // whole while SkimmerHost's resident memory grows by well under the page's size.
  void ExpectHugePageStreams(const std::string& type, const std::string& opening, const std::string& piece);

  // Declared first, so it is destroyed after every other member.
  IsolatedEnvironment env_;
  std::unique_ptr<platform::NamedMutex> activator_;
  httplib::Server origin_;
  int originPort_ = 0;
  std::thread originThread_;
  std::unique_ptr<ChildProcess> host_;
  int proxyPort_ = 0;
};

TEST_F(SkimmerHostTest, HtmlGetsLinksWhileOtherAnswersArriveByteForByte) {
  // A non-text body served as image/png that must come through unchanged.
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x01');
  origin_.Get("/page.html",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  origin_.Get("/gzip.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(kPage), "text/html");
  });
  origin_.Get("/page.txt",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/plain"); });
  origin_.Get("/photo.png",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(image, "image/png"); });
  // Error answers must keep their own status and body.
  origin_.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  const struct {
    std::string path;
    int status;
    bool filtered;
    std::string unfiltered;
  } cases[] = {
      {"/page.html", 200, true, kPage},  {"/gzip.html", 200, true, kPage}, {"/page.txt", 200, false, kPage},
      {"/photo.png", 200, false, image}, {"/missing", 404, false, "gone"},
  };
  for (const auto& c : cases) {
    const Answer a = Get(Url(c.path));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_TRUE(a.complete) << c.path;
    // No answer may carry Content-Encoding: gzip bodies arrive decoded and plain ones gain none.
    EXPECT_EQ(a.headers.find("Content-Encoding"), std::string::npos) << c.path;
    if (c.filtered) {
      // The expected HTML is whatever skimmer-filter makes of the same page and URL; the gzip case
      // must match the uncompressed page's result.
      EXPECT_EQ(a.body, Filtered(kPage, Url(c.path))) << c.path;
      EXPECT_NE(a.body.find(kLink), std::string::npos) << c.path;
    } else {
      EXPECT_EQ(a.body, c.unfiltered) << c.path;
    }
  }
  // Switched off, pages flow through untouched.
  activator_.reset();
  EXPECT_EQ(Get(Url("/page.html")).body, kPage);
}

// An origin that sends the first part of a page and then holds the rest until told: a
// plain socket, since a library server may compress and so hold back what it was given.
class PausingOrigin {
 public:
  // Listens on loopback at once and serves one connection on its own thread.
  PausingOrigin(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {
    listen_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Release comes first so Serve is not left waiting on the condition; shutdown wakes an accept
  // that no connection reached, so join can return.
  ~PausingOrigin() {
    Release();
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static std::string Chunk(const std::string& data) {
    char size[20];
    // A 15-byte chunk gets the size line "f\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }
  void Serve() {
    // Serves a single connection only.
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    char request[4096];
    // Reads one recv's worth of the request and ignores it.
    recv(fd, request, sizeof request, 0);
    const std::string first =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(head_);
    send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    std::unique_lock<std::mutex> guard(lock_);
    // Waits at most 30 s, so a test that never releases still ends.
    changed_.wait_for(guard, 30s, [&] { return released_; });
    const std::string rest = Chunk(tail_) + "0\r\n\r\n";
    send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    close(fd);
  }

  std::string head_, tail_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
};

TEST_F(SkimmerHostTest, FirstBytesReachTheBrowserBeforeTheOriginHasSentTheRest) {
  std::string head = "<html><body>";
  while (head.size() < 200000) head += "<p>Some words of a paragraph, and some more words.</p>\n";
  const std::string tail = "</body></html>";
  PausingOrigin origin(head, tail);
  RawClient client(proxyPort_);
  client.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
              "/slow.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reads until 100000 body bytes have arrived, the deadline passes or the proxy closes, parsing
  // the whole buffer again each round.
  while (Parse(raw).body.size() < 100000 && std::chrono::steady_clock::now() < deadline &&
         client.ReadSome(&raw, 100ms)) {
  }
  // Holds only when the proxy forwards output before the origin's last chunk.
  EXPECT_GE(Parse(raw).body.size(), 100000u);  // while the origin still holds the tail
  origin.Release();
  raw += client.ReadAll();
  const Answer a = Parse(raw);
  EXPECT_TRUE(a.complete);
  // The test expects the filter to leave these paragraphs unchanged.
  EXPECT_EQ(a.body, head + tail);
}

TEST_F(SkimmerHostTest, BadInputFailsItsOwnConnectionOnly) {
  origin_.Get("/page.html",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  origin_.Get("/cut.html", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100000 bytes but writes 15 and returns false, so httplib ends the connection
    // short.
    res.set_content_provider(100000, "text/html", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("<html>cut short", 15);
      return false;
    });
  });
  origin_.Get("/badgzip.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not gzip at all", "text/html");
  });
  // Each request gets its own connection: 400 for text that is not HTTP or a target that is not
  // absolute, 403 for hosts outside loopback under --loopback-only, 431 for 100 KB of headers, 502
  // for port 1, taken as unreachable.
  const struct {
    const char* what;
    std::string request;
    int status;  // 0: the answer is cut off without a final chunk
  } cases[] = {
      {"garbage", "this is not http\r\n\r\n", 400},
      {"origin form", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"outside host", "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", 403},
      {"outside tunnel", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 403},
      {"huge headers",
       "GET " + Url("/page.html") + " HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'b') + "\r\n\r\n", 431},
      {"dead origin", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 502},
      {"cut body", "GET " + Url("/cut.html") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0},
      {"bad gzip", "GET " + Url("/badgzip.html") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    RawClient client(proxyPort_);
    client.Send(c.request);
    const Answer a = Parse(client.ReadAll());
    if (c.status)
      EXPECT_EQ(a.status, c.status) << c.what;
    else
      EXPECT_FALSE(a.complete && a.status == 200) << c.what;
  }
  // A browser that goes away mid-answer, then one that asks normally.
  {
    // Sends and closes at the end of the block without reading, so the proxy is left answering a
    // closed connection.
    RawClient gone(proxyPort_);
    gone.Send("GET " + Url("/page.html") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // After all the failures above the proxy must still serve and filter a page.
  const Answer after = Get(Url("/page.html"));
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(kLink), std::string::npos);
}

// An origin on a plain socket that hands each connection to a handler, for answers no
// library server gives: one without a Content-Type, or a page that never ends.
class RawOrigin {
 public:
  using Handler = std::function<void(int fd)>;
  // Serve runs on its own thread and handles connections one at a time until the listening socket
  // is shut down.
  explicit RawOrigin(Handler handler) : handler_(std::move(handler)) {
    listen_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawOrigin() {
    // Set before shutdown so that a handler blocked in SendAll gives up within the 200 ms send
    // timeout and the thread can end.
    stopping_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Sends all of the bytes; false once the proxy has closed the connection or the test ends.
  bool SendAll(int fd, std::string_view bytes) const {
    // With SO_SNDTIMEO a blocked send returns EAGAIN after 200 ms and the loop checks stopping_
    // again.
    while (!bytes.empty() && !stopping_) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0)
        bytes.remove_prefix(size_t(n));
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return false;
    }
    // True only when every byte was sent; false after a hard error or a stop.
    return bytes.empty();
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      const timeval step{0, 200000};  // so that a blocked send notices the test ending
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
      std::string request;
      char buffer[4096];
      ssize_t n = 0;
      // Reads only up to the end of the headers; the handler gets the socket, not the request.
      while (request.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        request.append(buffer, size_t(n));
      handler_(fd);
      close(fd);
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// SkimmerHost's resident memory in bytes, from the kernel's view of the process.
size_t ResidentBytes(pid_t pid) {
  // VmRSS is given in kB, so "VmRSS:   123456 kB" gives 126418944 bytes; 0 when the process or the
  // line is missing.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
  return 0;
}

// The same chunk framing as PausingOrigin::Chunk, for the tests outside that class.
std::string ChunkOf(const std::string& data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Paragraphs of words; with numberEvery, every so many of them holds a phone number.
std::string Paragraphs(size_t atLeast, int numberEvery = 0) {
  std::string text;
  // Stops once the text reaches atLeast bytes; with numberEvery 50, every 50th paragraph is
  // followed by one holding a phone number.
  for (int i = 1; text.size() < atLeast; ++i) {
    text += "<p>Some words of a paragraph, and some more words.</p>\n";
    if (numberEvery > 0 && i % numberEvery == 0) text += "<p>Call Ann Lee at (651) 555-0100 today.</p>\n";
  }
  return text;
}

TEST_F(SkimmerHostTest, AnswerWithoutContentTypeIsJudgedByItsBytes) {
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x01');
  std::string body;
  // body is read by reference when each connection arrives, so each case's assignment sets what
  // the next request gets; with no Content-Type the host must judge the bytes.
  RawOrigin origin([&](int fd) {
    origin.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
  });
  const struct {
    const char* what;
    std::string page;
    bool filtered;
  } cases[] = {{"html", kPage, true}, {"image", image, false}};
  for (const auto& c : cases) {
    body = c.page;
    const Answer a = Get(origin.Url("/untyped"));
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_TRUE(a.complete) << c.what;
    // The HTML bytes must be filtered as a text/html page would be, and the image bytes passed
    // unchanged.
    EXPECT_EQ(a.body, c.filtered ? Filtered(c.page, origin.Url("/untyped")) : c.page) << c.what;
  }
}

void SkimmerHostTest::ExpectHugePageStreams(const std::string& type, const std::string& opening,
                                            const std::string& piece) {
  // 50 MiB, 52428800 bytes.
  constexpr size_t kPageSize = 50u << 20;
  // One piece more than fits, so the page exceeds kPageSize; a 65600-byte piece gives 52428800 /
  // 65600 + 1 = 800 pieces.
  const size_t pieces = kPageSize / piece.size() + 1;
  RawOrigin origin([&](int fd) {
    // An exact Content-Length; when the proxy closes, SendAll fails and the handler stops sending.
    if (!origin.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                std::to_string(opening.size() + pieces * piece.size()) +
                                "\r\nConnection: close\r\n\r\n" + opening))
      return;
    for (size_t i = 0; i < pieces && origin.SendAll(fd, piece); ++i) {
    }
  });
  origin_.Get("/page.html",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  // Serving one page first lets setup done on the first request count in the baseline rather than
  // as growth.
  ASSERT_EQ(Get(Url("/page.html")).status, 200);  // what SkimmerHost holds once it has served a page
  const size_t before = ResidentBytes(host_->Pid());
  ASSERT_GT(before, 0u);

  RawClient client(proxyPort_);
  client.Send("GET " + origin.Url("/huge") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string raw;
  size_t peak = before, sampledAt = 0;
  const auto deadline = std::chrono::steady_clock::now() + 100s;
  while (std::chrono::steady_clock::now() < deadline && client.ReadSome(&raw, 100ms)) {
    // Samples the host's resident size after each further MiB received instead of on every read.
    if (raw.size() - sampledAt < (1u << 20)) continue;
    sampledAt = raw.size();
    peak = std::max(peak, ResidentBytes(host_->Pid()));
  }
  const Answer a = Parse(raw);
  EXPECT_EQ(a.status, 200) << type;
  EXPECT_TRUE(a.complete) << type;
  // At least the origin's size, since filtered output may be longer than its input.
  EXPECT_GE(a.body.size(), opening.size() + pieces * piece.size()) << type;
  // Growth must stay under a quarter of the page, 12.5 MiB, which the host could not manage if it
  // held the whole page.
  EXPECT_LT(peak - before, kPageSize / 4) << type << ": before " << before << ", peak " << peak;
}

TEST_F(SkimmerHostTest, HugePagePassedOnStreamsThroughWithoutBeingHeld) {
  // text/plain is passed on without filtering.
  ExpectHugePageStreams("text/plain", "", Paragraphs(64 * 1024));
}

TEST_F(SkimmerHostTest, HugePageFilteredStreamsThroughWithoutBeingHeld) {
  const struct {
    const char* what;
    std::string opening;
    std::string piece;
  } cases[] = {
      {"paragraphs outside a body", "", Paragraphs(64 * 1024)},
      // Its chunks, pieces and targets are let go once the output has passed them.
      {"a body with a number every few KB", "<html><head><title>Huge</title></head><body>\n",
       Paragraphs(64 * 1024, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectHugePageStreams("text/html", c.opening, c.piece);
  }
}

TEST_F(SkimmerHostTest, NeverEndingPageStopsWhenTheBrowserLeaves) {
  origin_.Get("/page.html",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  const struct {
    std::string type;
    size_t readBeforeLeaving;
  } cases[] = {
      {"text/plain", 1u << 20},
      {"text/html", 1u << 20},
  };
  // One chunk of at least 16 KB, sent over and over with no final chunk.
  const std::string piece = ChunkOf(Paragraphs(16 * 1024));
  for (const auto& c : cases) {
    std::atomic<bool> originCutOff{false};
    RawOrigin origin([&](int fd) {
      if (!origin.SendAll(
              fd, "HTTP/1.1 200 OK\r\nContent-Type: " + c.type + "\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return;
      while (origin.SendAll(fd, piece)) {
      }
      // Read from errno after the failed send: true only when the proxy closed or reset the origin
      // connection, not when the test's stop ended the loop.
      originCutOff = errno == EPIPE || errno == ECONNRESET;
    });
    {
      RawClient client(proxyPort_);
      client.Send("GET " + origin.Url("/endless") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string raw;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // Reads until a status and 1 MiB of body have arrived, then leaves the block, closing the
      // client.
      while ((Parse(raw).status == 0 || Parse(raw).body.size() < c.readBeforeLeaving) &&
             std::chrono::steady_clock::now() < deadline && client.ReadSome(&raw, 100ms)) {
      }
      EXPECT_EQ(Parse(raw).status, 200) << c.type;
      EXPECT_GE(Parse(raw).body.size(), c.readBeforeLeaving) << c.type;
    }
    // The browser has gone: SkimmerHost drops the download, and serves the next page.
    EXPECT_TRUE(WaitUntil([&] { return originCutOff.load(); }, 30s)) << c.type;
    const Answer after = Get(Url("/page.html"));
    EXPECT_EQ(after.status, 200) << c.type;
    EXPECT_NE(after.body.find(kLink), std::string::npos) << c.type;
    EXPECT_TRUE(host_->IsRunning()) << c.type;
  }
}

TEST_F(SkimmerHostTest, KeepAliveServesSeveralRequestsAndConnectTunnelsUntouched) {
  origin_.Get("/a.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("first", "text/plain");
  });
  origin_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("posted " + req.body, "text/plain");
  });
  RawClient client(proxyPort_);
  const std::string get = "GET " + Url("/a.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  client.Send(get + get);
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Counts "0\r\n\r\n", the end of a chunked answer, so two means both pipelined GETs were
  // answered on one connection.
  auto count = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = raw.find("0\r\n\r\n", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  while (count() < 2 && std::chrono::steady_clock::now() < deadline) client.ReadSome(&raw, 100ms);
  EXPECT_EQ(count(), 2u) << raw;

  // Other methods go to the origin unfiltered.
  RawClient poster(proxyPort_);
  poster.Send("POST " + Url("/echo") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(poster.ReadAll().find("posted hello"), std::string::npos);

  // Through a tunnel the browser speaks to the origin itself.
  RawClient tunnel(proxyPort_);
  // CONNECT to the httplib origin; after the 200 reply the bytes pass straight through.
  tunnel.Send("CONNECT 127.0.0.1:" + std::to_string(originPort_) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string established;
  while (established.find("\r\n\r\n") == std::string::npos && tunnel.ReadSome(&established, 100ms)) {
  }
  ASSERT_EQ(established.rfind("HTTP/1.1 200", 0), 0u) << established;
  tunnel.Send("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string inside = tunnel.ReadAll();
  // The origin's own Content-Length for "first", showing the answer came through unchanged and not
  // reframed by the proxy.
  EXPECT_NE(inside.find("Content-Length: 5"), std::string::npos) << inside;
  EXPECT_NE(inside.find("first"), std::string::npos);
}

}  // namespace

namespace {

// Headless Chromium pointed at the proxy, as a user's browser would be; the page's DOM
// after loading, or empty when Chromium is not installed.
std::string ChromiumDom(int proxyPort, const std::string& url, const std::string& profile,
                        const std::vector<std::string>& extraFlags = {}) {
  const std::string chromium = "/usr/bin/chromium";
  if (!FileExists(chromium)) return {};
  std::vector<std::string> args = {"--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--proxy-server=http://127.0.0.1:" + std::to_string(proxyPort),
                                   "--proxy-bypass-list=<-loopback>"};
  args.insert(args.end(), extraFlags.begin(), extraFlags.end());
  args.insert(args.end(), {"--dump-dom", url});
  std::string output;
  // The exit code is ignored; missing or partial output fails the callers' checks.
  ChildProcess::Run(chromium, args, 90s, &output);
  return output;
}

// An https origin on loopback: the openssl tool serving the files of a folder with a
// certificate made for the test; the port is read from its "ACCEPT" line.
class HttpsOrigin {
 public:
  // The server command is set up here but started only after the certificate is made; any failure
  // leaves port_ at 0.
  explicit HttpsOrigin(const std::string& folder)
      : server_("/bin/sh", {"-c", "cd '" + folder +
                                      "' && exec openssl s_server -accept 127.0.0.1:0 -cert cert.pem "
                                      "-key key.pem -WWW"}) {
    std::string output;
    const int made = ChildProcess::Run(
        "/bin/sh",
        {"-c", "cd '" + folder +
                   "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                   "-subj /CN=127.0.0.1 -days 2"},
        60s, &output);
    if (made != 0) return;
    server_.Start();
    const std::string accept = "ACCEPT 127.0.0.1:";
    if (!WaitUntil([&] { return server_.Output().find(accept) != std::string::npos; }, 30s)) return;
    port_ = std::atoi(server_.Output().c_str() + server_.Output().find(accept) + accept.size());
  }
  int Port() const { return port_; }

 private:
  ChildProcess server_;
  int port_ = 0;
};

TEST_F(SkimmerHostTest, ChromiumThroughTheProxyShowsLinksBehindTheNumbers) {
  if (!FileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // The meta tag opts the page out, so its number must stay plain text.
  const std::string optedOut =
      "<html><head><meta name=\"kelo\" content=\"disable\"><title>t</title></head><body>"
      "<p>Phone: (503) 555-0123</p></body></html>";
  origin_.Get("/contact.html",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  origin_.Get("/optout.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(optedOut, "text/html");
  });
  // Each run gets its own profile folder, so runs share no state.
  const std::string dom = ChromiumDom(proxyPort_, Url("/contact.html"), env_.Path("chromium-1"));
  EXPECT_NE(dom.find("href=\"kelo://send?"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("Riverside Dental Clinic"), std::string::npos);
  const std::string plain = ChromiumDom(proxyPort_, Url("/optout.html"), env_.Path("chromium-2"));
  EXPECT_NE(plain.find("(503) 555-0123"), std::string::npos) << plain.substr(0, 2000);
  EXPECT_EQ(plain.find("kelo://send?"), std::string::npos);
}

// An https page goes through the proxy's tunnel: the browser shows it as its origin sent
// it, numbers without links, since the proxy never sees inside.
TEST_F(SkimmerHostTest, ChromiumThroughTheProxyGetsHttpsPagesUntouched) {
  if (!FileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (!FileExists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  const std::string folder = env_.Path("https");
  ASSERT_EQ(ChildProcess::Run("/bin/mkdir", {"-p", folder}, 30s, nullptr), 0);
  WriteFileText(folder + "/contact.html", kPage);
  HttpsOrigin origin(folder);
  ASSERT_NE(origin.Port(), 0) << "the https origin did not start";
  const std::string dom =
      ChromiumDom(proxyPort_, "https://127.0.0.1:" + std::to_string(origin.Port()) + "/contact.html",
                  env_.Path("chromium-3"), {"--ignore-certificate-errors"});
  EXPECT_NE(dom.find("Riverside Dental Clinic"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_EQ(dom.find("kelo://send?"), std::string::npos) << dom.substr(0, 2000);
}

}  // namespace
