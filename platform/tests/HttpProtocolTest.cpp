/*
 * Tests ProtocolClient downloads over HTTP against an httplib server on loopback. The fixture
 * binds a free port and runs the server on its own thread for each test, then stops it and joins
 * the thread. Fetch drives one client to its end: it starts the download and alternates Wait with
 * Pump until the client has ended and has a result, or until a deadline passes. It then collects
 * the body, result, status, headers and reports. The tests cover streamed content with progress
 * and data reports, gzip decoding, redirects that are followed or left to the caller, failure
 * results, connection reuse, back-pressure on an unread download, and Terminate stopping an
 * endless one.
 */
#include "platform/tests/support/Gzip.h"
#include "platform/tests/support/Loopback.h"
#include "platform/urlmon/HttpProtocol.h"
#include "platform/urlmon/InternetSession.h"
#include "platform/urlmon/ProtocolClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <set>
#include <thread>

using platform::ProtocolClient;

namespace {

using namespace std::chrono_literals;

struct Fetched {
  std::string body;
  // Starts at E_UNEXPECTED so that a download that never reports a result stays visible in the
  // assertion.
  HRESULT result = E_UNEXPECTED;
  std::u16string resultText;
  DWORD status = 0;
  std::u16string headers;
  std::vector<ProtocolClient::Report> reports;

  // Picks the texts of the Progress reports that carry one status code, in the order they were
  // reported.
  std::vector<std::u16string> ProgressTexts(ULONG code) const {
    std::vector<std::u16string> out;
    for (const auto& r : reports)
      if (r.kind == ProtocolClient::Report::Kind::Progress && r.code == code) out.push_back(r.text);
    return out;
  }
};

Fetched Fetch(const std::string& url, ProtocolClient::Options options = {}) {
  Fetched f;
  ComPtr<ProtocolClient> client = ProtocolClient::Create(options);
  const HRESULT started = client->Start(std::u16string(url.begin(), url.end()));
  // Start may finish at once with S_OK or go on in the background with E_PENDING.
  EXPECT_TRUE(started == E_PENDING || started == S_OK) << std::hex << started;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Both conditions are needed: the stream can end before the final result is posted. Pump with
  // SIZE_MAX takes every byte that is ready.
  while (!(client->Ended() && client->HasResult()) && std::chrono::steady_clock::now() < deadline) {
    client->Wait(100ms);
    client->Pump(&f.body, SIZE_MAX);
  }
  EXPECT_TRUE(client->Ended());
  // The result is read even after a timeout; the EXPECT on Ended above is what flags the timeout.
  client->HasResult(&f.result, &f.resultText);
  client->HasResponse(&f.status, &f.headers);
  f.reports = client->Reports();
  client->Terminate();
  return f;
}

class HttpProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads keep their connections; the server's stop waits for idle ones to time out.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until stop(), so it runs on its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    // stop() makes listen return so that join does not hang.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpProtocolTest, StreamsThePageWithItsTypeHeadersAndDataReports) {
  // The page is 12 + 300000 + 14 = 300026 bytes; at 7000 per chunk that is 42 full chunks and one
  // last chunk of 6026 bytes.
  const std::string page = "<html><body>" + std::string(300000, 'x') + "</body></html>";
  std::string seenHeader;
  server_.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    seenHeader = req.get_header_value("X-Kelo-Test");
    res.set_header("Set-Cookie", "a=1");
    res.set_chunked_content_provider("text/html; charset=utf-8", [&](size_t offset, httplib::DataSink& sink) {
      // min() trims the last chunk to what is left of the page.
      const size_t n = std::min<size_t>(7000, page.size() - offset);
      sink.write(page.data() + offset, n);
      if (offset + n == page.size()) sink.done();
      return true;
    });
  });
  ProtocolClient::Options options;
  options.requestHeaders = u"X-Kelo-Test: yes\r\nAccept-Encoding: br\r\n";
  const Fetched f = Fetch(Url("/page"), options);
  EXPECT_EQ(f.result, S_OK);
  EXPECT_EQ(f.body, page);
  EXPECT_EQ(seenHeader, "yes");
  EXPECT_EQ(f.status, 200u);
  EXPECT_NE(f.headers.find(u"Set-Cookie: a=1\r\n"), std::u16string::npos);
  // The charset parameter the server sent is dropped, leaving only the bare type.
  EXPECT_EQ(f.ProgressTexts(BINDSTATUS_MIMETYPEAVAILABLE), std::vector<std::u16string>{u"text/html"});
  std::vector<DWORD> flags;
  for (const auto& r : f.reports)
    if (r.kind == ProtocolClient::Report::Kind::Data) flags.push_back(r.code);
  ASSERT_FALSE(flags.empty());  // reports that pile up before the browser looks are merged
  // After merging, the first data report must still carry the first-data flag and the last must
  // carry the last-data flag.
  EXPECT_TRUE(flags.front() & BSCF_FIRSTDATANOTIFICATION);
  EXPECT_TRUE(flags.back() & BSCF_LASTDATANOTIFICATION);
  EXPECT_EQ(f.reports.back().kind, ProtocolClient::Report::Kind::Result);
}

TEST_F(HttpProtocolTest, CompressedAnswersAreDecodedAndBrokenOnesFail) {
  const std::string page = "<html>" + std::string(50000, 'z') + "</html>";
  server_.Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(page), "text/html");
  });
  server_.Get("/broken", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("this is not gzip at all", "text/html");
  });
  const Fetched good = Fetch(Url("/gzip"));
  EXPECT_EQ(good.result, S_OK);
  EXPECT_EQ(good.body, page);
  const Fetched broken = Fetch(Url("/broken"));
  // Content that claims gzip but does not decode fails the whole download and comes with a text
  // explaining why.
  EXPECT_EQ(broken.result, INET_E_DOWNLOAD_FAILURE);
  EXPECT_FALSE(broken.resultText.empty());
}

TEST_F(HttpProtocolTest, RedirectsAreReportedWhenFollowedAndHandedOnOtherwise) {
  server_.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  server_.Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("new page", "text/plain");
  });
  const Fetched followed = Fetch(Url("/old"));
  EXPECT_EQ(followed.body, "new page");
  EXPECT_EQ(followed.status, 200u);
  const std::string target = Url("/new");
  // The server sends the relative path "/new", but the redirect report carries the full URL it
  // resolves to.
  EXPECT_EQ(followed.ProgressTexts(BINDSTATUS_REDIRECTING),
            std::vector<std::u16string>{std::u16string(target.begin(), target.end())});
  EXPECT_EQ(followed.ProgressTexts(BINDSTATUS_MIMETYPEAVAILABLE), std::vector<std::u16string>{u"text/plain"});

  ProtocolClient::Options options;
  // With automatic redirects off, the caller gets the 302 itself, with its Location header and no
  // redirect report.
  options.bindOptions = BINDINFO_OPTIONS_DISABLEAUTOREDIRECTS;
  const Fetched handed = Fetch(Url("/old"), options);
  EXPECT_EQ(handed.status, 302u);
  EXPECT_NE(handed.headers.find(u"Location: /new"), std::u16string::npos);
  EXPECT_TRUE(handed.ProgressTexts(BINDSTATUS_REDIRECTING).empty());
}

TEST_F(HttpProtocolTest, FailuresEndTheStreamAndReportTheirResult) {
  server_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
    // Promises more than it sends, then closes.
    res.set_content_provider(1000, "text/html", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("<html>cut", 9);
      // Returning false after 9 bytes drops the connection with 991 of the 1000 declared bytes
      // never sent.
      return false;
    });
  });
  // A loopback port that nothing listens on, so connecting is refused.
  const int closed = ClosedLoopbackPort();
  const struct {
    std::string url;
    HRESULT expected;
  } cases[] = {
      {Url("/short"), INET_E_DOWNLOAD_FAILURE},
      {"http://127.0.0.1:" + std::to_string(closed) + "/", INET_E_CANNOT_CONNECT},
      {"http://[::1:bad/", INET_E_INVALID_URL},
  };
  for (const auto& c : cases) {
    const Fetched f = Fetch(c.url);
    EXPECT_EQ(f.result, c.expected) << c.url;
  }
  // Bytes that arrived before the failure are still delivered to the reader.
  EXPECT_EQ(Fetch(Url("/short")).body, "<html>cut");
}

TEST_F(HttpProtocolTest, DownloadsOneAfterAnotherReuseTheOriginsConnections) {
  std::set<int> clientPorts;
  server_.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    // Each distinct client port stands for one TCP connection.
    clientPorts.insert(req.remote_port);
    res.set_content("page", "text/html");
  });
  constexpr int kFetches = 12;
  for (int i = 0; i < kFetches; ++i) EXPECT_EQ(Fetch(Url("/page")).body, "page");
  // Fewer ports than fetches means at least one connection served more than one download.
  EXPECT_LT(clientPorts.size(), size_t(kFetches));
}

TEST_F(HttpProtocolTest, AnUnreadDownloadWaitsAloneAndGoesOnIntactWhenRead) {
  // Far more than the protocol's buffer and the sockets' buffers hold: the download must
  // pause while the browser does not read, and resume where it stopped.
  std::string big(32 << 20, '\0');
  // Byte values vary with position on two scales, so a misplaced, dropped or repeated block
  // changes the body and is caught by the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23 + (i / 65536) % 3);
  server_.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(big.size(), "text/html",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 100000 bytes per call; a false return from write, once
                               // the connection is gone, ends the provider.
                               return sink.write(big.data() + offset, std::min<size_t>(length, 100000));
                             });
  });
  server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("small page", "text/html");
  });
  ComPtr<ProtocolClient> idle = ProtocolClient::Create();
  const std::string url = Url("/big");
  idle->Start(std::u16string(url.begin(), url.end()));
  // Waiting makes sure the big download is under way before the small one is fetched.
  ASSERT_TRUE(idle->Wait(20s));
  // Downloads share one loop: the one nobody reads must not hold this one up.
  const Fetched other = Fetch(Url("/small"));
  EXPECT_EQ(other.result, S_OK);
  EXPECT_EQ(other.body, "small page");

  std::string body;
  // A longer deadline than Fetch uses, because 32 MB have to pass through Pump.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(idle->Ended() && idle->HasResult()) && std::chrono::steady_clock::now() < deadline) {
    idle->Wait(100ms);
    idle->Pump(&body, SIZE_MAX);
  }
  HRESULT result = E_UNEXPECTED;
  idle->HasResult(&result);
  idle->Terminate();
  EXPECT_EQ(result, S_OK);
  ASSERT_EQ(body.size(), big.size());
  EXPECT_TRUE(body == big);  // not EXPECT_EQ: 32 MB in a failure message helps nobody
}

TEST_F(HttpProtocolTest, TerminateStopsAnEndlessDownload) {
  // Atomic because the server thread sets it and the test thread polls it.
  std::atomic<bool> gone{false};
  server_.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/html",
        [&](size_t, httplib::DataSink& sink) {
          static const std::string block(16384, 'e');
          // A failed write means the client has gone away; returning false then ends the provider.
          if (!sink.write(block.data(), block.size())) gone = true;
          return !gone;
        },
        [&](bool) { gone = true; });
  });
  // Read for a while, or never read (the download pauses once its buffer is full).
  for (const size_t readFirst : {4 * platform::HttpProtocol::kBufferLimit, size_t(0)}) {
    gone = false;
    ComPtr<ProtocolClient> client = ProtocolClient::Create();
    const std::string url = Url("/endless");
    client->Start(std::u16string(url.begin(), url.end()));
    ASSERT_TRUE(client->Wait(20s));
    std::string body;
    while (body.size() < readFirst) {
      // A stall here fails the test instead of looping forever.
      ASSERT_TRUE(client->Wait(20s));
      client->Pump(&body, SIZE_MAX);
    }
    client->Terminate();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!gone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "read first: " << readFirst;
  }
}

}  // namespace
