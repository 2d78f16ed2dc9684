/*
 * Drives the page filter end to end: a ScriptedProtocolClass in the fixture plays the HTTP
 * protocol below, a ProtocolClient plays the browser, and Processed gives the expected page by
 * running the same CKeloBrain over the whole page at once. The usual order is SwitchOn to create
 * the activator mutex, LoadFilter to put the filter in front of "http", StartDownload to begin a
 * download and get the newest scripted protocol, then Deliver and Finish on it and finally
 * ReadToEnd. Trace lines are captured through a test sink, so Traced can tell which branch of the
 * filter ran. Tests that must not be rescued push the heartbeat's rescue time to an hour, and the
 * fixture's destructor puts the timing back.
 */
#include "analysis/KeloBrain.h"
#include "core/Strings.h"
#include "core/TraceLog.h"
#include "pagefilter/SkimmerClassFactory.h"
#include "pagefilter/Skimmer_IE.h"
#include "pagefilter/Skimmer_IELDR.h"
#include "pagefilter/tests/support/ScriptedProtocol.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "platform/urlmon/InternetSession.h"
#include "platform/urlmon/ProtocolClient.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>

using platform::NamedMutex;
using platform::ProtocolClient;

namespace {

using namespace std::chrono_literals;

// Both the filter (through the ConfigFile value the fixture writes) and Processed use this config,
// so their outputs are comparable.
const std::string kConfig = std::string(KELO_SOURCE_DIR) + "/data/skimmerconfig.xml";
const std::string kPage = ReadFileText(std::string(KELO_SOURCE_DIR) + "/analysis/tests/corpus/contact.html");
constexpr char16_t kUrl[] = u"http://127.0.0.1/contact.html";
// The text whose presence in the output shows that the processor added a link.
constexpr char kLink[] = "kelo://send?";

// What the page processor makes of the page when it has it whole.
std::string Processed(const std::string& page, const std::u16string& url = kUrl) {
  CKeloBrain brain;
  brain.SetURL(url);
  brain.SetConfigFile(kConfig);
  brain.Init();
  brain.SendStartOfStream();
  brain.Input(page.data(), page.size());
  brain.SendEndOfStream();
  // Output is called until nothing is available, a call fails or it writes nothing; the string is
  // then cut down to the bytes written, so an empty page gives only what the processor emits on
  // its own.
  std::string out(page.size() * 8 + 4096, '\0');
  size_t written = 0, total = 0;
  while (brain.GetAvailableCount(0) > 0 &&
         SUCCEEDED(brain.Output(out.data() + total, out.size() - total, &written)) && written)
    total += written;
  out.resize(total);
  return out;
}

// The browser's side of one filtered download, with the protocol below played by the test.
class Skimmer_IETest : public ::testing::Test {
 protected:
  Skimmer_IETest() {
    platform::RegistryKey key;
    // Written before any filter starts, so each filter the test makes reads the same config file
    // as Processed.
    platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key);
    key.SetValue(u"ConfigFile", platform::RegValue::String(Strings::FromUtf8(kConfig)));
    // The lock is needed because trace lines also come from the heartbeat's thread, not only from
    // the test's.
    TraceChannel::SetSinkForTesting([this](int, const void*, const std::string& text) {
      std::lock_guard<std::mutex> guard(traceLock_);
      trace_.push_back(text);
    });
  }
  ~Skimmer_IETest() override {
    // The client is terminated before the loader goes, so the download is closed while the filter
    // is still in front of "http".
    if (client_) client_->Terminate();
    client_.Reset();
    loader_.Reset();
    TraceChannel::SetSinkForTesting(nullptr);
    // The timing outlives this fixture, so it is put back here for the tests that follow.
    CSkimmer_IE_Heartbeat::SetTimingForTesting(CSkimmer_IE_Heartbeat::kPeriodMs,
                                               CSkimmer_IE_Heartbeat::kRescueAfterMs);
  }

  // The filter counts as switched on while this mutex exists; resetting activator_ switches it off
  // again.
  void SwitchOn() { activator_ = NamedMutex::Create(u"Kelo.SkimmerActivator", false); }
  // A loader as the browser makes it for a window: its filter now stands in front of "http".
  void LoadFilter() { ASSERT_EQ(CSkimmer_IELDR::Create(IID_IUnknown, loader_.PutVoid()), S_OK); }
  ScriptedProtocol* StartDownload(const std::u16string& url = kUrl) {
    client_ = ProtocolClient::Create();
    // Either result is accepted; the protocol below is the newest one the class made, so a second
    // download gets its own protocol.
    const HRESULT hr = client_->Start(url);
    EXPECT_TRUE(hr == E_PENDING || hr == S_OK) << std::hex << hr;
    return below_.Last();
  }
  // Reads what the browser has been told about, until the download has ended.
  std::string ReadToEnd() {
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Pumps everything there is, waits 50 ms and repeats, for at most 20 s; only bytes read during
    // this call are returned.
    while (!client_->Ended() && std::chrono::steady_clock::now() < deadline) {
      client_->Pump(&body, SIZE_MAX);
      if (!client_->Ended()) client_->Wait(50ms);
    }
    EXPECT_TRUE(client_->Ended());
    return body;
  }
  bool Traced(const std::string& text) {
    std::lock_guard<std::mutex> guard(traceLock_);
    for (const std::string& line : trace_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared first, so the isolated environment is built before the scripted protocol class
  // registers and before any filter is made.
  IsolatedEnvironment env_;
  ScriptedProtocolClass below_;
  std::unique_ptr<NamedMutex> activator_;
  ComPtr<IUnknown> loader_;
  ComPtr<ProtocolClient> client_;
  std::mutex traceLock_;
  std::vector<std::string> trace_;
};

TEST_F(Skimmer_IETest, PageGetsLinksWhateverPiecesItArrivesIn) {
  SwitchOn();
  LoadFilter();
  const std::string expected = Processed(kPage);
  // Guards against a page or config in which nothing gets a link, which would make the comparison
  // prove nothing.
  ASSERT_NE(expected.find(kLink), std::string::npos);
  // Whole page, 7-byte pieces and 1-byte pieces: a link must come out the same wherever the pieces
  // cut the text.
  for (size_t piece : {kPage.size(), size_t(7), size_t(1)}) {
    ScriptedProtocol* below = StartDownload();
    ASSERT_TRUE(below);
    // The origin sends without pauses: every piece is reported before the browser reads.
    for (size_t at = 0; at < kPage.size(); at += piece) below->Deliver(kPage.substr(at, piece));
    below->Finish();
    EXPECT_EQ(ReadToEnd(), expected) << "pieces of " << piece;
    client_->Terminate();
  }
}

// The origin sends the whole page at once; the browser reads a little at a time. The filter
// must hand out what it analysed as it goes and take in only a bounded lead, whatever the
// page gives it to cut at; no rescue steps in to let the page through unfiltered.
TEST_F(Skimmer_IETest, FloodedPageIsTakenInOnlyAsFastAsTheBrowserReads) {
  // An hour-long rescue time keeps the heartbeat from letting the page through unfiltered while
  // the browser reads slowly.
  CSkimmer_IE_Heartbeat::SetTimingForTesting(CSkimmer_IE_Heartbeat::kPeriodMs, 3'600'000);
  SwitchOn();
  LoadFilter();
  std::string paragraphs;
  while (paragraphs.size() < (3u << 20)) paragraphs += "<p>Some words of a paragraph, and some more.</p>\n";
  const std::string number = "<p>Call us on (206) 555-0123 today.</p>";
  const struct {
    std::string name, page;
    bool linked;  // only a body's text gets links
  } cases[] = {
      {"no body", paragraphs + number, false},
      {"body", "<html><body>" + paragraphs + number + "</body></html>", true},
  };
  for (const auto& c : cases) {
    const std::string expected = Processed(c.page);
    ScriptedProtocol* below = StartDownload();
    ASSERT_TRUE(below);
    below->Deliver(c.page);
    below->Finish();
    std::string body;
    int64_t mostAhead = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!client_->Ended() && std::chrono::steady_clock::now() < deadline) {
      // The browser takes at most 16 KiB on each step, so the filter's lead over it can be
      // measured between steps.
      client_->Pump(&body, 16 * 1024);
      // Lead equals bytes taken from below minus bytes the browser has; for example, 80 KiB taken
      // and 16 KiB read is a lead of 64 KiB.
      mostAhead = std::max(mostAhead, int64_t(below->Taken()) - int64_t(body.size()));
      if (!client_->Ended()) client_->Wait(50ms);
    }
    // One read piece is allowed on top of kMostAhead, since the filter can take a whole piece
    // before it checks its lead.
    EXPECT_LE(mostAhead, CSkimmer_IE::kMostAhead + CSkimmer_IE::kReadPiece) << c.name;
    EXPECT_EQ(body, expected) << c.name;
    EXPECT_EQ(body.find(kLink) != std::string::npos, c.linked) << c.name;
    client_->Terminate();
  }
}

// Text without a single tag, and the origin pausing before the page ends: most of the text
// must reach the browser before the end (no rescue steps in here), and the number at its end
// still gets its link.
TEST_F(Skimmer_IETest, LongTextWithoutTagsFlowsBeforeThePageEnds) {
  CSkimmer_IE_Heartbeat::SetTimingForTesting(CSkimmer_IE_Heartbeat::kPeriodMs, 3'600'000);
  SwitchOn();
  LoadFilter();
  std::string text;
  while (text.size() < (200u << 10)) text += "Some words without any markup at all. ";
  const std::string rest = " or call (206) 555-0123 today.</p></body></html>";
  const std::string page = "<html><body><p>" + text + rest;
  ScriptedProtocol* below = StartDownload();
  ASSERT_TRUE(below);
  // Everything but the closing rest is delivered, so the page has not ended while the first half
  // is being read.
  const size_t paused = page.size() - rest.size();
  for (size_t at = 0; at < paused; at += CSkimmer_IE::kReadPiece)
    below->Deliver(page.substr(at, std::min<size_t>(CSkimmer_IE::kReadPiece, paused - at)));
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until at least half the text has reached the browser; the end of the page is sent only
  // after that.
  while (body.size() < text.size() / 2 && std::chrono::steady_clock::now() < deadline) {
    client_->Pump(&body, SIZE_MAX);
    client_->Wait(50ms);
  }
  EXPECT_GE(body.size(), text.size() / 2);
  below->Deliver(rest);
  below->Finish();
  body += ReadToEnd();
  // The whole body, read before and after the pause, must still match processing the complete page
  // in one go.
  EXPECT_EQ(body, Processed(page));
  EXPECT_NE(body.find(kLink), std::string::npos);
}

TEST_F(Skimmer_IETest, DownloadsTheFilterLeavesAloneArriveUnchanged) {
  // Each case has one reason for the filter to stand aside: switched off, an image address, a
  // plain-text type, or a redirect to https. The uppercase extension and scheme show that these
  // checks are expected to ignore case.
  const struct {
    const char* what;
    bool switchedOn;
    std::u16string url;
    ULONG status;  // a progress report before the data (0: none)
    std::u16string text;
  } cases[] = {
      {"switched off", false, kUrl, 0, u""},
      {"image address", true, u"http://127.0.0.1/PHOTO.JPG", 0, u""},
      {"plain text", true, kUrl, BINDSTATUS_MIMETYPEAVAILABLE, u"text/plain"},
      {"redirect to https", true, kUrl, BINDSTATUS_REDIRECTING, u"HTTPS://127.0.0.1/secure"},
  };
  LoadFilter();
  for (const auto& c : cases) {
    // The mutex is created only for switched-on cases and reset after every case, so each case
    // starts switched off.
    if (c.switchedOn) SwitchOn();
    ScriptedProtocol* below = StartDownload(c.url);
    ASSERT_TRUE(below) << c.what;
    if (c.status) below->Progress(c.status, c.text);
    below->Deliver(kPage);
    below->Finish();
    EXPECT_EQ(ReadToEnd(), kPage) << c.what;
    client_->Terminate();
    activator_.reset();
  }
  // Only the switched-off case is checked through the trace; the other cases are judged by their
  // unchanged output alone.
  EXPECT_TRUE(Traced("CSkimmer_IE::Start: not active"));
}

TEST_F(Skimmer_IETest, HtmlTypeAndPlainRedirectKeepTheFilterOn) {
  SwitchOn();
  LoadFilter();
  ScriptedProtocol* below = StartDownload();
  // A mixed-case type with a charset still counts as HTML, and a redirect to plain http keeps
  // filtering on.
  below->Progress(BINDSTATUS_MIMETYPEAVAILABLE, u"Text/HTML; charset=utf-8");
  below->Progress(BINDSTATUS_REDIRECTING, u"http://127.0.0.1/moved.html");
  below->Deliver(kPage);
  below->Finish();
  // The expected page is processed with the redirected URL, so the filter has to hand the new
  // address to its processor.
  EXPECT_EQ(ReadToEnd(), Processed(kPage, u"http://127.0.0.1/moved.html"));
}

TEST_F(Skimmer_IETest, ReadEndsOnlyAfterEverythingHeldIsOutAndNeverReturnsEmptySuccess) {
  SwitchOn();
  ComPtr<IInternetProtocol> filter;
  // Made directly instead of through a loader, so the test can call Read itself.
  ASSERT_EQ(CSkimmer_IE::Create(IID_IInternetProtocol, filter.PutVoid()), S_OK);
  client_ = ProtocolClient::Create();
  ASSERT_EQ(client_->Start(filter.Get(), kUrl), E_PENDING);
  ScriptedProtocol* below = below_.Last();
  std::string body;
  std::vector<HRESULT> results;
  char buffer[100];
  // Reads 100 bytes at a time until a call returns anything other than S_OK, and keeps every
  // result.
  auto readAll = [&] {
    for (;;) {
      ULONG read = 0;
      const HRESULT hr = filter->Read(buffer, sizeof buffer, &read);
      // Success with zero bytes is never allowed; the filter has to answer E_PENDING or S_FALSE
      // instead.
      EXPECT_FALSE(hr == S_OK && read == 0);
      body.append(buffer, read);
      results.push_back(hr);
      if (hr != S_OK) return hr;
    }
  };
  below->Deliver(kPage.substr(0, 300));
  // With only 300 bytes delivered the page has not ended, so the reads must not end with S_FALSE.
  EXPECT_NE(readAll(), S_FALSE);
  below->Deliver(kPage.substr(300));
  below->Finish();
  while (readAll() != S_FALSE) {
  }
  EXPECT_EQ(body, Processed(kPage));
  EXPECT_TRUE(Traced("CSkimmer_IE::Read: read got an S_FALSE -- sending eos"));
  // S_FALSE is the last word: a further read says it again and gives nothing.
  ULONG read = 1;
  EXPECT_EQ(filter->Read(buffer, sizeof buffer, &read), S_FALSE);
  EXPECT_EQ(read, 0u);
  filter->Terminate(0);
}

// A browser that reads from inside the data report, as some do: the protocol below then
// reports again from inside that read.
class ReadingBrowser final : public IInternetProtocolSink {
 public:
  // Lives on the stack, so reference counting is a fixed answer and no other interface is offered.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Switch(PROTOCOLDATA*) override { return S_OK; }
  HRESULT ReportProgress(ULONG, const char16_t*) override { return S_OK; }
  HRESULT ReportData(DWORD, ULONG, ULONG) override {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    char buffer[512];
    ULONG read = 0;
    HRESULT hr = S_OK;
    while (depth < 8 && (hr = filter->Read(buffer, sizeof buffer, &read)) == S_OK) body.append(buffer, read);
    if (hr == S_FALSE) ended = true;
    --depth;
    return S_OK;
  }
  HRESULT ReportResult(HRESULT, DWORD, const char16_t*) override { return S_OK; }

  IInternetProtocol* filter = nullptr;
  std::string body;
  int depth = 0, maxDepth = 0;
  bool ended = false;
};

TEST_F(Skimmer_IETest, NestedDataReportReturnsAtOnce) {
  SwitchOn();
  ComPtr<IInternetProtocol> filter;
  ASSERT_EQ(CSkimmer_IE::Create(IID_IInternetProtocol, filter.PutVoid()), S_OK);
  ReadingBrowser browser;
  browser.filter = filter.Get();
  ASSERT_EQ(filter->Start(kUrl, &browser, nullptr, 0, 0), E_PENDING);
  ScriptedProtocol* below = below_.Last();
  // Set before the first delivery: the browser's read inside the first data report makes the
  // protocol below report the rest from inside that read, which re-enters the filter's ReportData.
  below->DeliverInsideNextRead(kPage.substr(400));
  below->Deliver(kPage.substr(0, 400));
  // A depth of 1 shows that the nested report returned without calling the browser again.
  EXPECT_EQ(browser.maxDepth, 1);
  EXPECT_TRUE(Traced("CSkimmer_IE_Sink::ReportData: re-entered, so early exit"));
  below->Finish();
  EXPECT_TRUE(browser.ended);
  EXPECT_EQ(browser.body, Processed(kPage));
  filter->Terminate(0);
}

TEST_F(Skimmer_IETest, StalledBrowserIsRescuedAndThePageFlowsOnUnchanged) {
  // A 20 ms heartbeat with a 60 ms rescue time, so the stall is noticed soon after the first
  // delivery.
  CSkimmer_IE_Heartbeat::SetTimingForTesting(20, 60);
  SwitchOn();
  LoadFilter();
  const std::string page = "<html><body><p>" + std::string(3000, 'a') + "</p></body></html>";
  ScriptedProtocol* below = StartDownload();
  below->Deliver(page.substr(0, 1000));
  // Nobody reads or reports: the heartbeat must step in.
  auto rescued = [&] {
    for (const auto& r : client_->Reports())
      if (r.kind == ProtocolClient::Report::Kind::Data &&
          r.code == (BSCF_INTERMEDIATEDATANOTIFICATION | BSCF_AVAILABLEDATASIZEUNKNOWN))
        return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!rescued() && std::chrono::steady_clock::now() < deadline) client_->Wait(50ms);
  ASSERT_TRUE(rescued());
  EXPECT_TRUE(Traced("CSkimmer_IE_Heartbeat::OnTimer: detected heartattack, doing CPR"));
  std::string body;
  client_->Pump(&body, SIZE_MAX);
  below->Deliver(page.substr(1000));
  below->Finish();
  body += ReadToEnd();
  // After the rescue the page comes through byte for byte, without any link added.
  EXPECT_EQ(body, page);
  EXPECT_TRUE(Traced("CSkimmer_IE::Read: not processable -- switching to inactive mode"));
}

TEST_F(Skimmer_IETest, EachLoaderWithdrawsOnlyItsOwnRegistration) {
  auto& session = platform::InternetSession::Instance();
  ComPtr<IUnknown> first, second;
  ASSERT_EQ(CSkimmer_IELDR::Create(IID_IUnknown, first.PutVoid()), S_OK);
  ASSERT_EQ(CSkimmer_IELDR::Create(IID_IUnknown, second.PutVoid()), S_OK);
  // Each loader registers on its own, so two loaders give two handlers.
  EXPECT_EQ(session.HandlerCount(u"http"), 2u);
  first.Reset();
  EXPECT_EQ(session.HandlerCount(u"http"), 1u);
  // The remaining one still filters.
  SwitchOn();
  // SwitchOn comes after the first loader is gone, so the link must have come from the second
  // loader's filter.
  ScriptedProtocol* below = StartDownload();
  below->Deliver(kPage);
  below->Finish();
  EXPECT_NE(ReadToEnd().find(kLink), std::string::npos);
  client_->Terminate();
  second.Reset();
  EXPECT_EQ(session.HandlerCount(u"http"), 0u);
}

}  // namespace
