/*
 * Tests the trace log, the printf-like TraceFormat, and the entry and exit records of CTraceFrame.
 * TraceLogOpen reads the Trace switch from the user's Software\Kelo\Log key and, when it is on,
 * appends to a log file under the user data folder. TraceLogWrite returns 1 for each written line
 * and 0 while the log is closed or off. CTraceFrame records go through TraceChannel, whose sink a
 * fixture replaces to collect them with their levels.
 */
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

class TraceLogTest : public ::testing::Test {
 protected:
  // The log is global state, so closing it here keeps an open stream from one test out of the
  // next.
  ~TraceLogTest() override { TraceLogClose(); }
  std::string LogFile() const { return env_.Path("user/data/Kelo/kelo.log"); }
  // Writes the value the log reads at open; an ASSERT failure here ends only this helper, not the
  // calling test.
  void SetTrace(const RegValue& value) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Log", &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"Trace", value), ERROR_SUCCESS);
  }
  // Splits the whole file at newlines, so a line torn by a concurrent write would show up as extra
  // or malformed entries.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(LogFile()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  IsolatedEnvironment env_;
};

// The cases share one environment and run in order. The first reads with no value at all, and each
// later one overwrites the value before reopening. A text, a four-byte binary or a QWORD holding 1
// all leave the log off; only a DWORD that is not 0 turns it on.
TEST_F(TraceLogTest, OnlyANonZeroDwordSwitchTurnsTheLogOn) {
  const uint8_t one[] = {1, 0, 0, 0};
  const struct {
    const char* what;
    bool set;
    RegValue value;
    bool logs;
  } cases[] = {
      {"no key", false, {}, false},
      {"text 1", true, RegValue::String(u"1"), false},
      {"dword 0", true, RegValue::Dword(0), false},
      {"binary 1", true, RegValue::Binary(one, 4), false},
      {"qword 1", true, RegValue::Qword(1), false},
      {"dword 2", true, RegValue::Dword(2), true},
      {"dword 1", true, RegValue::Dword(1), true},
  };
  for (const auto& c : cases) {
    if (c.set) SetTrace(c.value);
    TraceLogOpen();
    EXPECT_EQ(TraceLogWrite("line %d", 1), c.logs ? 1 : 0) << c.what;
    EXPECT_EQ(FileExists(LogFile()), c.logs) << c.what;
    TraceLogClose();
  }
}

TEST_F(TraceLogTest, LinesCarryProcessThreadAndUtcTimeAndAppend) {
  std::filesystem::create_directories(env_.Path("user/data/Kelo"));
  // This line must survive as lines[0], which shows that opening appends rather than truncates.
  WriteFileText(LogFile(), "earlier line\n");
  SetTrace(RegValue::Dword(1));
  setenv("TZ", "XYZ-5:30", 1);  // local time far from UTC, without needing zone files
  tzset();
  TraceLogOpen();
  TraceLogOpen();  // a second open keeps the one stream
  const std::u16string wide = u"kelo://send?\u00e9";
  EXPECT_EQ(TraceLogWrite("KeloCentral::Run: cmd line %S", wide.c_str()), 1);
  EXPECT_EQ(TraceLogWrite("CKeloAPIWorker::ParseResponseHTTP: %d: %S", 200, u"result=1"), 1);
  TraceLogClose();
  EXPECT_EQ(TraceLogWrite("after close"), 0);  // off again, and no write to a closed stream

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  // Each line starts with the process id and thread id, right-aligned in five columns, then two
  // spaces, month-day and time of day, and then the formatted message in group 8.
  const std::regex head(R"(^([ 0-9]{5}) ([ 0-9]{5})  (\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, head)) << lines[1];
  EXPECT_EQ(std::stoi(m[1]), getpid());
  EXPECT_EQ(m[8], "KeloCentral::Run: cmd line kelo://send?\xC3\xA9");
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_EQ(std::stoi(m[3]), utc.tm_mon + 1);
  EXPECT_EQ(std::stoi(m[4]), utc.tm_mday);
  const int hour = std::stoi(m[5]);
  // The previous hour is accepted because now is read after the write: a line written at 13:59:59
  // and checked at 14:00:00 shows 13. A stamp in the +5:30 local time would fail both comparisons.
  EXPECT_TRUE(hour == utc.tm_hour || hour == (utc.tm_hour + 23) % 24) << hour;  // UTC, not local
  ASSERT_TRUE(std::regex_match(lines[2], m, head));
  EXPECT_EQ(m[8], "CKeloAPIWorker::ParseResponseHTTP: 200: result=1");
}

// Four threads write 200 lines of over 100 characters each. All 800 lines must be present and each
// must match the full pattern, so no two writes may interleave inside a line.
TEST_F(TraceLogTest, LinesFromManyThreadsStayWhole) {
  SetTrace(RegValue::Dword(1));
  TraceLogOpen();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) TraceLogWrite("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
    });
  }
  for (auto& th : threads) th.join();
  TraceLogClose();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 800u);
  const std::regex whole(R"(^[ 0-9]{5} [ 0-9]{5}  \d\d-\d\d \d\d:\d\d:\d\d thread \d line \d+ x{100}$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// Beyond printf, %S takes a char16_t string. An absent argument prints (missing), a null wide
// string prints (null), and an int under %s prints its value. A trailing % and an unknown %q are
// kept as written.
TEST(TraceFormat, FormatsLikePrintfWithWideStrings) {
  const struct {
    std::string expected, actual;
  } cases[] = {
      {"80004005", TraceFormat::Format("%8.8x", static_cast<uint32_t>(0x80004005))},
      {"0000001a", TraceFormat::Format("%8.8x", 0x1Au)},
      {"-10001", TraceFormat::Format("%d", -10001)},
      {"  744  1268", TraceFormat::Format("%5d %5d", 744, 1268)},
      {"03-07", TraceFormat::Format("%2.2d-%2.2d", 3, 7)},
      {"a b", TraceFormat::Format("%s %S", "a", u"b")},
      {"100%", TraceFormat::Format("%d%%", 100)},
      {"(missing) x", TraceFormat::Format("%S x")},
      {"(null)", TraceFormat::Format("%S", static_cast<const char16_t*>(nullptr))},
      {"12", TraceFormat::Format("%s", 12)},  // a mismatch prints the value, never crashes
      {"tail %", TraceFormat::Format("tail %")},
      {"%q", TraceFormat::Format("%q", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

struct Record {
  int level;
  std::string text;
};

// Routes every TraceChannel record into records_ for the fixture's lifetime. The destructor resets
// the sink so no later record reaches a destroyed fixture.
class TraceFrameTest : public ::testing::Test {
 protected:
  TraceFrameTest() {
    TraceChannel::SetSinkForTesting([this](int level, const void*, const std::string& text) {
      records_.push_back({level, text});
    });
  }
  ~TraceFrameTest() override { TraceChannel::SetSinkForTesting(nullptr); }
  std::vector<Record> records_;
};

// Opens a frame the way every traced method does, so the records carry a derived name.
struct C {
  // The frame is built before *hr is set and reads the result through its pointer only when it is
  // destroyed at the end of M, so the exit record sees the value the body stored.
  static void M(const HRESULT* result, const void* object, CTraceFrame::Quiet quiet, HRESULT* hr,
                HRESULT value) {
    CTraceFrame frame(result, object, quiet);
    *hr = value;  // set by the method body, read when the frame ends
  }
};

// Level 6 marks entry and successful exit, and level 1 a failure. Quiet drops the entry record and
// an exit that is S_OK, has no result or is a success such as 0x104, but still records S_FALSE and
// a failure such as E_FAIL.
TEST_F(TraceFrameTest, ExitRecordFollowsTheResult) {
  const struct {
    bool hasResult;
    HRESULT result;
    CTraceFrame::Quiet quiet;
    std::vector<std::string> expected;
    int exitLevel;
  } cases[] = {
      {false, 0, CTraceFrame::Quiet::No, {"C::M: entry", "C::M: exit"}, 6},
      {false, 0, CTraceFrame::Quiet::Yes, {}, 0},
      {true, S_OK, CTraceFrame::Quiet::No, {"C::M: entry", "C::M: exit S_OK"}, 6},
      {true, S_OK, CTraceFrame::Quiet::Yes, {}, 0},
      {true, S_FALSE, CTraceFrame::Quiet::Yes, {"C::M: exit S_FALSE"}, 6},
      {true, E_FAIL, CTraceFrame::Quiet::No, {"C::M: entry", "C::M: exit FAILURE 80004005"}, 1},
      {true, E_FAIL, CTraceFrame::Quiet::Yes, {"C::M: exit FAILURE 80004005"}, 1},
      {true, 0x104, CTraceFrame::Quiet::No, {"C::M: entry", "C::M: exit success 00000104"}, 6},
      {true, 0x104, CTraceFrame::Quiet::Yes, {}, 0},
  };
  for (const auto& c : cases) {
    records_.clear();
    HRESULT hr = S_OK;
    C::M(c.hasResult ? &hr : nullptr, this, c.quiet, &hr, c.result);
    std::vector<std::string> texts;
    for (const auto& r : records_) texts.push_back(r.text);
    EXPECT_EQ(texts, c.expected) << std::hex << c.result;
    if (!records_.empty()) {
      EXPECT_EQ(records_.back().level, c.exitLevel);
    }
  }
}

// MethodName keeps the namespace, class and method, including operators and destructors. It drops
// the return type, virtual, static, parameters, const, template arguments, [with ...] clauses,
// lambda suffixes and {anonymous}. An empty signature gives an empty name.
TEST(TraceFrameName, IsClassAndMethodWhateverTheSignatureAround) {
  const struct {
    const char* signature;
    const char* expected;
  } cases[] = {
      {"HRESULT CKeloAPI::CreateRequest(CKeloRequest**)", "CKeloAPI::CreateRequest"},
      {"int32_t CKeloData::GetFieldCount() const", "CKeloData::GetFieldCount"},
      {"virtual HRESULT CPluginManager::Startup(IPluginManagerSite*)", "CPluginManager::Startup"},
      {"std::unique_ptr<CKeloData> CUserContacts::MakeMyself()", "CUserContacts::MakeMyself"},
      {"const char16_t* CKeloData::GetValue(std::u16string_view, int32_t, int32_t*)", "CKeloData::GetValue"},
      {"static T* CKeloWorkerWindow<T>::CreateWorkerWindow(bool) [with T = CKeloAPIWorker]",
       "CKeloWorkerWindow::CreateWorkerWindow"},
      {"HRESULT CSendBaseView3<Derived, Kind>::Store(std::map<int, std::pair<int, int> >*) "
       "[with Derived = X; Kind = 2]",
       "CSendBaseView3::Store"},
      {"CKeloData::CKeloData(const CKeloData&)", "CKeloData::CKeloData"},
      {"virtual CPluginSocket::~CPluginSocket()", "CPluginSocket::~CPluginSocket"},
      {"CKeloWorkQueue::Restore()::<lambda(const KeloXML::Node&)>", "CKeloWorkQueue::Restore"},
      {"HRESULT CKeloWorkQueue::Restore()::<lambda(int)>::operator()(int) const", "CKeloWorkQueue::Restore"},
      {"CKeloData& CKeloData::operator=(CKeloData&&)", "CKeloData::operator="},
      {"bool CFoo::operator<(const CFoo&) const", "CFoo::operator<"},
      {"CFoo::operator bool() const", "CFoo::operator bool"},
      {"void {anonymous}::C::M(const HRESULT*)", "C::M"},
      {"void platform::Window::Post(UINT)", "platform::Window::Post"},
      {"int main()", "main"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CTraceFrame::MethodName(c.signature), c.expected) << c.signature;
}

TEST_F(TraceFrameTest, AllocationFailureIsALevelOneRecord) {
  TraceAllocationFailed();
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, 1);
  EXPECT_EQ(records_[0].text, "allocation failed");
}

}  // namespace
