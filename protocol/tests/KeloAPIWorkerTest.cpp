/*
 * Tests the API worker at three levels. URL building, answer parsing and password masking are
 * called directly. Full exchanges run through a CKeloAPI against an httplib server on loopback. A
 * blocking worker checks the CKeloWorkerWindow threading and shutdown rules. Each fixture runs in
 * an IsolatedEnvironment, so settings, registry values, the log and the download cache start
 * fresh. Answers arrive on worker threads, so Collector and WorkerLog guard their state with a
 * mutex and let the test thread wait on a condition variable for up to 30 seconds.
 */
#include "protocol/KeloAPI.h"
#include "protocol/KeloAPIWorker.h"

#include "core/KeloMessages.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "platform/messages/MessageLoop.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Keeps only the low byte of each code unit. The escaped URLs it converts are ASCII, so they come
// through whole.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// Arguments are set in vector order, which is also the order they take in the built URL.
RefPtr<CKeloRequest> Request(std::u16string command, std::vector<std::pair<std::u16string, std::u16string>> args) {
  auto request = RefPtr<CKeloRequest>::Adopt(CKeloRequest::Create());
  request->SetCommand(command);
  for (const auto& [n, v] : args) request->SetArgument(n, v);
  return request;
}

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    KeloMessages::Register();
    // The worker is not threaded, because these tests only call its methods directly on this
    // thread.
    worker_ = CKeloWorkerWindow<CKeloAPIWorker>::CreateWorkerWindow(false);
  }
  ~WorkerTest() override { CKeloWorkerWindow<CKeloAPIWorker>::DestroyWorkerWindow(worker_); }
  IsolatedEnvironment env_;
  CKeloAPIWorker* worker_;
};

TEST_F(WorkerTest, RequestUrlsAreEscapedByteForByte) {
  // The built URL is the server setting, then the command, then "/?" and the query, so the setting
  // ends with a slash.
  CUserSettings().SetServer(u"https://h.example/api/http/");
  // Ordinary arguments escape reserved bytes of their UTF-8 form in lowercase hex (ä becomes
  // %c3%a4, "+" becomes %2b) and pass unreserved punctuation through. password and newpassword
  // escape every byte ("ab1" becomes %61%62%31). A non-empty beta comes after the arguments with
  // uppercase hex, and an empty beta is left out.
  const struct {
    std::u16string command;
    std::vector<std::pair<std::u16string, std::u16string>> args;
    std::u16string beta;
    std::string expected;  // before the random letters
  } cases[] = {
      {u"Count", {}, u"", "https://h.example/api/http/Count/?random="},
      {u"SendMessage", {{u"message", u"a b&c+d"}}, u"", "https://h.example/api/http/SendMessage/?message=a%20b%26c%2bd&random="},
      {u"SendMessage", {{u"message", u"\u00e4"}}, u"", "https://h.example/api/http/SendMessage/?message=%c3%a4&random="},
      {u"LoginUser", {{u"username", u"ann"}, {u"password", u"ab1"}}, u"",
       "https://h.example/api/http/LoginUser/?username=ann&password=%61%62%31&random="},
      {u"LoginUser", {{u"password", u"a%"}, {u"newpassword", u"\u00e4 "}}, u"",
       "https://h.example/api/http/LoginUser/?password=%61%25&newpassword=%c3%a4%20&random="},
      {u"X", {{u"v", u"-._~!'()*/:"}}, u"", "https://h.example/api/http/X/?v=-._~!'()*/:&random="},
      {u"X", {{u"v", u"\"#$,;<=>?@[\\]^`{|}\n"}}, u"",
       "https://h.example/api/http/X/?v=%22%23%24%2c%3b%3c%3d%3e%3f%40%5b%5c%5d%5e%60%7b%7c%7d%0a&random="},
      {u"Count", {}, u"b+1", "https://h.example/api/http/Count/?beta=b%2B1&random="},
      {u"Count", {{u"a", u"1"}}, u"on", "https://h.example/api/http/Count/?a=1&beta=on&random="},
  };
  for (const auto& c : cases) {
    // The beta setting is read at each call, so every case sets its own, including the empty one
    // that leaves it out.
    CUserSettings().SetBeta(c.beta);
    std::u16string url;
    ASSERT_EQ(worker_->CreateRequestHTTP(Request(c.command, c.args).get(), &url), S_OK);
    const std::string text = Utf8(url);
    // The last four characters change on every call, so the fixed part is compared without them.
    ASSERT_EQ(text.substr(0, text.size() - 4), c.expected);
    // The suffix must be exactly four uppercase letters.
    EXPECT_TRUE(std::regex_match(text.substr(text.size() - 4), std::regex("[A-Z]{4}"))) << text;
  }
}

// The cases show the rules. A line splits at its first "=", and a line with no "=" or an empty
// name gives no pair. A "*raw*" line makes the rest of the text, newlines included, the value of
// "raw". "\r" stays in values. A repeated name keeps its first position and takes the later value.
// A NUL ends a value. A status other than 200 ignores the body and yields http-result plus result
// -10004.
TEST(ParseResponseHTTP, LinesBecomePairs) {
  const struct {
    long status;
    std::u16string text;
    std::vector<std::pair<std::u16string, std::u16string>> expected;
  } cases[] = {
      {200, u"result=1\nname=x=y\n=z\nbad\ncount=", {{u"result", u"1"}, {u"name", u"x=y"}}},
      {200, u"result=1\n*raw*line one\nline=two\n", {{u"result", u"1"}, {u"raw", u"line one\nline=two\n"}}},
      {200, u"", {}},
      {200, u"result=1\r\nuserkey=k\r\n", {{u"result", u"1\r"}, {u"userkey", u"k\r"}}},
      {200, u"a=1\na=2\nb=3", {{u"a", u"2"}, {u"b", u"3"}}},
      {200, u"no equals at all", {}},
      // Binary answers are parsed, never trusted: a value ends at a NUL.
      {200, std::u16string(u"x=\0\x01\ny=2", 8), {{u"x", u""}, {u"y", u"2"}}},
      {404, u"result=1\n", {{u"http-result", u"404"}, {u"result", u"-10004"}}},
      {500, u"", {{u"http-result", u"500"}, {u"result", u"-10004"}}},
  };
  for (const auto& c : cases) {
    RefPtr<CKeloResponse> response;
    // Parsing returns S_OK even for 404 and 500, because the failure is carried in the pairs.
    ASSERT_EQ(CKeloAPIWorker::ParseResponseHTTP(c.status, c.text, &response), S_OK);
    int count = -1;
    response->GetResponseCount(&count);
    // The count is checked first, so a missing or extra pair fails before any pair is compared by
    // index.
    ASSERT_EQ(size_t(count), c.expected.size()) << Utf8(c.text);
    for (int i = 0; i < count; ++i) {
      std::u16string name, value;
      response->GetResponsePair(i, &name, &value);
      EXPECT_EQ(name, c.expected[size_t(i)].first);
      EXPECT_EQ(value, c.expected[size_t(i)].second) << Utf8(c.text);
    }
  }
}

// Values of password and newpassword become eight asterisks whatever their length. "oldpassword"
// and a "password=" inside another value are left alone, so only whole parameter names are
// matched.
TEST(MaskPasswords, TheLogNeverShowsAPassword) {
  const struct {
    std::u16string url, masked;
  } cases[] = {
      {u"https://h/api/http/LoginUser/?username=a&password=%61%62&random=ABCD",
       u"https://h/api/http/LoginUser/?username=a&password=********&random=ABCD"},
      {u"https://h/x/?password=%61&newpassword=%62", u"https://h/x/?password=********&newpassword=********"},
      {u"https://h/x/?oldpassword=keep&message=password=keep", u"https://h/x/?oldpassword=keep&message=password=keep"},
  };
  for (const auto& c : cases) EXPECT_EQ(CKeloAPIWorker::MaskPasswords(c.url), c.masked);
}

// Collects the responses of an API object, in the order they arrive.
class Collector : public IKeloCallback {
 public:
  // This runs on the worker's thread and keeps its own reference, so each response outlives the
  // worker's handling of it.
  HRESULT OnKeloResponse(int32_t cookie, CKeloResponse* response) override {
    std::lock_guard<std::mutex> guard(lock);
    cookies.push_back(cookie);
    responses.push_back(RefPtr<CKeloResponse>(response));
    arrived.notify_all();
    return S_OK;
  }
  // Returns false on timeout, so a lost answer fails the assertion instead of hanging the test.
  bool WaitFor(size_t count, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> wait(lock);
    return arrived.wait_for(wait, limit, [&] { return responses.size() >= count; });
  }
  // Called only after WaitFor has seen the entry it reads.
  std::u16string Value(size_t i, const char16_t* name) {
    std::u16string v;
    responses.at(i)->GetResponseValue(name, &v);
    return v;
  }
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<int32_t> cookies;
  std::vector<RefPtr<CKeloResponse>> responses;
};

// A real HTTP server on loopback.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    KeloMessages::Register();
    // Stores the password as the server decoded it, so the test can check that escaping
    // round-trips.
    server_.Get("/api/http/LoginUser/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> guard(lock_);
      queries_.push_back(req.get_param_value("password"));
      res.set_content("result=1\nuserkey=k1\nusername=" + req.get_param_value("username") + "\n", "text/plain");
    });
    server_.Get("/api/http/Echo/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("result=1\nn=" + req.get_param_value("n") + "\n", "text/plain");
    });
    server_.Get("/api/http/Huge/", [](const httplib::Request&, httplib::Response& res) {
      // The body is 17 MiB of "x". The test expects this to end as a transport failure, not a
      // parsed answer.
      res.set_content("result=1\nbig=" + std::string(17u << 20, 'x') + "\n", "text/plain");
    });
    server_.Get("/api/http/Stall/", [](const httplib::Request&, httplib::Response& res) {
      // Sleeps past the one-second stall limit the transport test sets.
      std::this_thread::sleep_for(4s);
      res.set_content("result=1\n", "text/plain");
    });
    server_.Get("/api/http/DownloadFile/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("pack:" + req.get_param_value("file"), "application/octet-stream");
    });
    server_.Get("/files/pack.xml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<update/>", "text/xml");
    });
    // Binds any free loopback port and serves from a second thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    CUserSettings().SetServer(std::u16string(base.begin(), base.end()) + u"/api/http/");
    api_ = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create());
    collector_ = RefPtr<Collector>::Adopt(new Collector);
    TraceLogOpen();
  }
  ~ExchangeTest() override {
    // The API object goes first, while the server can still answer anything in flight.
    api_.reset();
    server_.stop();
    thread_.join();
    TraceLogClose();
    // The stall limit is set through a static call, so it is put back to 30 for the tests that
    // follow.
    CHttpClient::SetStallLimitForTesting(30);
  }
  void Send(const std::u16string& command, std::vector<std::pair<std::u16string, std::u16string>> args,
            int32_t cookie = 0) {
    auto request = Request(command, args);
    // The collector receives the answer, and the cookie tells the answers apart.
    request->SetCallback(collector_.get(), cookie);
    ASSERT_EQ(api_->DoRequest(request.get()), S_OK);
  }

  IsolatedEnvironment env_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  RefPtr<CKeloAPI> api_;
  RefPtr<Collector> collector_;
  std::mutex lock_;
  std::vector<std::string> queries_;
};

TEST_F(ExchangeTest, ASignInTravelsAndItsAnswerIsParsedAndLoggedWithoutThePassword) {
  platform::RegistryKey key;
  platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Log", &key);
  // Tracing is switched on in the registry, and the log is reopened so the new setting is read.
  key.SetValue(u"Trace", platform::RegValue::Dword(1));
  TraceLogClose();
  TraceLogOpen();
  Send(u"LoginUser", {{u"username", u"ann lee"}, {u"password", u"s3cr+t \u00e4"}});
  ASSERT_TRUE(collector_->WaitFor(1));
  EXPECT_EQ(collector_->Value(0, u"result"), u"1");
  EXPECT_EQ(collector_->Value(0, u"userkey"), u"k1");
  EXPECT_EQ(collector_->Value(0, u"username"), u"ann lee");
  // The space, "+" and ä arrive intact, which shows each byte was escaped on the way out.
  EXPECT_EQ(queries_.at(0), "s3cr+t \xC3\xA4");  // the server decodes the password as sent
  TraceLogClose();
  const std::string log = ReadFileText(env_.Path("user/data/Kelo/kelo.log"));
  EXPECT_NE(log.find("CKeloAPIWorker::SendRequestHTTP: http://127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("password=********&random="), std::string::npos) << log;
  // "%73%33" is how "s3", the first two bytes of the password, would look escaped; its absence
  // shows the log holds no escaped password.
  EXPECT_EQ(log.find("%73%33"), std::string::npos) << log;
  EXPECT_NE(log.find("CKeloAPIWorker::SendRequestHTTP got: result=1\nuserkey=k1"), std::string::npos) << log;
  EXPECT_NE(log.find("CKeloAPIWorker::ParseResponseHTTP: 200: result=1"), std::string::npos) << log;
}

TEST_F(ExchangeTest, EveryRequestGetsExactlyOneAnswerInPostingOrder) {
  // Cookies 0 to 29 carry letters cycling from a to z, so both order and content can be checked.
  for (int i = 0; i < 30; ++i) Send(u"Echo", {{u"n", std::u16string(1, char16_t(u'a' + i % 26))}}, i);
  // An unknown command gets a 404 from the server but still gets exactly one answer.
  Send(u"Missing", {}, 30);
  ASSERT_TRUE(collector_->WaitFor(31));
  // Answers keep posting order, so a second answer to any of them would come before this one.
  Send(u"Echo", {{u"n", u"marker"}}, 31);
  ASSERT_TRUE(collector_->WaitFor(32));
  ASSERT_EQ(collector_->responses.size(), 32u);
  EXPECT_EQ(collector_->cookies[31], 31);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(collector_->cookies[size_t(i)], i);
    EXPECT_EQ(collector_->Value(size_t(i), u"n"), std::u16string(1, char16_t(u'a' + i % 26)));
  }
  EXPECT_EQ(collector_->Value(30, u"result"), u"-10004");
  EXPECT_EQ(collector_->Value(30, u"http-result"), u"404");
}

TEST_F(ExchangeTest, TransportFailuresAnswerMinus10001) {
  // With a one-second limit, the four-second Stall handler counts as a stalled transfer.
  CHttpClient::SetStallLimitForTesting(1);
  Send(u"Stall", {}, 1);
  Send(u"Huge", {}, 2);
  ASSERT_TRUE(collector_->WaitFor(2));
  EXPECT_EQ(collector_->Value(0, u"result"), u"-10001");
  EXPECT_EQ(collector_->Value(1, u"result"), u"-10001");
  // A closed port.
  httplib::Server probe;
  // Binding and then stopping gives a port that is known to have no listener.
  const int closed = probe.bind_to_any_port("127.0.0.1");
  probe.stop();
  auto other = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create());
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/api/http/";
  // A second API object with an override leaves the fixture's api_ and its server setting alone.
  other->SetServerOverride(std::u16string(url.begin(), url.end()));
  auto request = Request(u"LoginUser", {});
  request->SetCallback(collector_.get(), 3);
  other->DoRequest(request.get());
  ASSERT_TRUE(collector_->WaitFor(3));
  EXPECT_EQ(collector_->Value(2, u"result"), u"-10001");
}

TEST_F(ExchangeTest, DownloadsLandInTheCacheWithTheirFullPath) {
  const std::string source = "http://127.0.0.1:" + std::to_string(port_) + "/files/pack.xml";
  // "DOWNLOAD" and "download" are both handled as downloads, so the command is matched without
  // regard to case.
  Send(u"DOWNLOAD", {{u"source", std::u16string(source.begin(), source.end())}}, 1);
  Send(u"DownloadFile", {{u"file", u"sig.pack"}, {u"username", u"ann"}}, 2);
  // A file: source is refused, because only http and https are fetched.
  Send(u"download", {{u"source", u"file:///etc/passwd"}}, 3);
  // A source that gets a 404 gives -10001 and no "downloaded" path.
  Send(u"download", {{u"source", std::u16string(source.begin(), source.end()) + u"-missing"}}, 4);
  ASSERT_TRUE(collector_->WaitFor(4));
  const std::u16string first = collector_->Value(0, u"downloaded");
  ASSERT_EQ(collector_->Value(0, u"result"), u"1");
  const std::string path(first.begin(), first.end());
  // rfind with position 0 checks that the path starts with the cache file's path.
  EXPECT_EQ(path.rfind(env_.Path("user/cache/kelo/downloads/pack.xml"), 0), 0u) << path;
  EXPECT_EQ(ReadFileText(path), "<update/>");
  const std::u16string second = collector_->Value(1, u"downloaded");
  EXPECT_EQ(ReadFileText(std::string(second.begin(), second.end())), "pack:sig.pack");
  EXPECT_EQ(collector_->Value(2, u"result"), u"-10001");  // only http and https
  EXPECT_EQ(collector_->Value(3, u"result"), u"-10001");
  EXPECT_EQ(collector_->Value(3, u"downloaded"), u"");
}

// What a test worker has been through, shared with the test thread. A worker handling
// message 99 stays busy until the test releases it.
struct WorkerLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> seen;
  bool released = false;
  bool destroyed = false;

  template <typename Condition>
  bool WaitUntil(Condition condition) {
    std::unique_lock<std::mutex> wait(lock);
    return changed.wait_for(wait, 30s, condition);
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }
};

class SlowWorker : public CKeloWorkerWindow<SlowWorker> {
 public:
  // Each SlowWorker copies this pointer when it is constructed. Setting it just before
  // CreateWorkerWindow ties that worker to that log, even after the pointer is later replaced.
  static inline std::shared_ptr<WorkerLog> log;

  SlowWorker() : log_(log) {}
  // Marking destroyed under the lock lets the test wait for a worker that deletes itself on its
  // own thread.
  ~SlowWorker() override {
    std::lock_guard<std::mutex> guard(log_->lock);
    log_->destroyed = true;
    log_->changed.notify_all();
  }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM, bool& handled) override {
    if (message != WM_USER) {
      handled = false;
      return 0;
    }
    std::unique_lock<std::mutex> guard(log_->lock);
    log_->seen.push_back(static_cast<int>(wParam));
    log_->changed.notify_all();
    // Message 99 blocks the worker's thread until Release is called, or 30 seconds pass.
    if (wParam == 99) log_->changed.wait_for(guard, 30s, [&] { return log_->released; });
    return 0;
  }

 private:
  std::shared_ptr<WorkerLog> log_;
};

TEST(KeloWorkerWindow, ServesInOrderAndGivesUpOnABusyWorkerAtItsLimit) {
  auto log = SlowWorker::log = std::make_shared<WorkerLog>();
  SlowWorker* worker = CKeloWorkerWindow<SlowWorker>::CreateWorkerWindow(true);
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(worker->IsThreaded());
  // All 50 messages are queued before any is served, so the order seen proves first-in, first-out
  // service.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(platform::PostMessage(worker->Handle(), WM_USER, WPARAM(i), 0));
  {
    auto quickLog = SlowWorker::log = std::make_shared<WorkerLog>();
    SlowWorker* quick = CKeloWorkerWindow<SlowWorker>::CreateWorkerWindow(true);
    // An idle worker stops within the limit, and its destructor has already run when S_OK is
    // returned.
    ASSERT_EQ(CKeloWorkerWindow<SlowWorker>::DestroyWorkerWindow(quick), S_OK);
    EXPECT_TRUE(quickLog->destroyed) << "an idle worker is gone when destroying returns";
  }
  // The first worker is busy with a long request when asked to stop.
  platform::PostMessage(worker->Handle(), WM_USER, 99, 0);
  ASSERT_TRUE(log->WaitUntil([&] { return log->seen.size() == 51; }));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[size_t(i)] = i;
  expected.push_back(99);
  EXPECT_EQ(log->Seen(), expected);
  // Lowering the stop limit to 50 ms makes destroying a worker still blocked on message 99 give up
  // and return S_FALSE. The default limit is restored right after.
  CKeloWorkerWindow<SlowWorker>::SetStopLimitForTesting(50ms);
  EXPECT_EQ(CKeloWorkerWindow<SlowWorker>::DestroyWorkerWindow(worker), S_FALSE);
  CKeloWorkerWindow<SlowWorker>::SetStopLimitForTesting(CKeloWorkerWindow<SlowWorker>::kStopLimit);
  EXPECT_EQ(CKeloWorkerWindow<SlowWorker>::DestroyWorkerWindow(nullptr), E_POINTER);
  // The abandoned worker finishes its request and then deletes itself on its own thread.
  log->Release();
  EXPECT_TRUE(log->WaitUntil([&] { return log->destroyed; }));
}

TEST(KeloWorkerWindow, AWorkerWithoutThreadIsServedByTheCreatorsLoop) {
  auto log = SlowWorker::log = std::make_shared<WorkerLog>();
  // With false, no thread is created, and the worker's messages wait for this thread's message
  // loop.
  SlowWorker* worker = CKeloWorkerWindow<SlowWorker>::CreateWorkerWindow(false);
  ASSERT_NE(worker, nullptr);
  EXPECT_FALSE(worker->IsThreaded());
  platform::PostMessage(worker->Handle(), WM_USER, 1, 0);
  EXPECT_TRUE(log->Seen().empty());  // nothing until this thread pumps
  // The quit is posted first, so Run delivers the pending message and then returns instead of
  // blocking.
  platform::MessageLoop::PostQuit(0);
  platform::MessageLoop::Run();
  EXPECT_EQ(log->Seen(), std::vector<int>{1});
  EXPECT_EQ(CKeloWorkerWindow<SlowWorker>::DestroyWorkerWindow(worker), S_OK);
}

}  // namespace
