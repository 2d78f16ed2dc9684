/*
 * Tests the calendar namespace. A profile is logged on, and the default calendar folder is read
 * from a file path, from a feed URL, or, for an empty profile, from a chosen default location. The
 * tests cover the error HRESULT of each unusable source, change notifications through Advise and
 * Unadvise, conditional fetches of feeds served by FeedServer, and CalendarText's UTF-8 and UTF-16
 * conversion. Every test creates an IsolatedEnvironment and writes its files under env.Path.
 */
#include "platform/calendar/CalendarApplication.h"

#include "platform/calendar/CalendarFeed.h"
#include "platform/calendar/CalendarText.h"
#include "platform/folders/KnownFolders.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/FeedServer.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using platform::CalendarApplication;
using platform::CalendarFeed;
using platform::CalendarFolder;
using platform::CalendarNamespace;
using platform::KnownFolders;

namespace {

// Two events with the subjects "One" and "Two", in that order; the tests depend on both the count
// and the order.
const std::string kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Kelo//Test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:one\r\nDTSTART:20260310T090000\r\nSUMMARY:One\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:two\r\nDTSTART:20260311T090000\r\nSUMMARY:Two\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Uses EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
// a value.
std::unique_ptr<CalendarNamespace> LoggedOn(const std::string& profile) {
  std::unique_ptr<CalendarNamespace> space;
  EXPECT_EQ(S_OK, CalendarApplication().GetNamespace("MAPI", &space));
  EXPECT_EQ(S_OK, space->Logon(profile));
  return space;
}

HRESULT Load(const std::string& profile, std::unique_ptr<CalendarFolder>* folder) {
  // The namespace is destroyed at the end of this statement, so every test also shows that a
  // folder keeps working without it.
  return LoggedOn(profile)->GetDefaultFolder(platform::kFolderCalendar, folder);
}

// Polls every 10 ms for up to 10 s. It returns false on timeout, so ASSERT_TRUE reports the
// failure instead of the test hanging.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(CalendarNamespace, ReadsTheCalendarFileOfTheProfile) {
  IsolatedEnvironment env;
  const std::string path = env.Path("cal.ics");
  WriteFileText(path, kCalendar);
  std::unique_ptr<CalendarFolder> folder;
  ASSERT_EQ(S_OK, Load(path, &folder));
  // Item is 1-based: only indices 1 through Count are valid, and 0 or Count+1 give null.
  ASSERT_EQ(2, folder->Count());
  EXPECT_EQ("One", folder->Item(1)->subject);
  EXPECT_EQ("Two", folder->Item(2)->subject);
  EXPECT_EQ(nullptr, folder->Item(0));
  EXPECT_EQ(nullptr, folder->Item(3));
}

TEST(CalendarNamespace, UnusableCalendarsFailWithTheirCause) {
  IsolatedEnvironment env;
  WriteFileText(env.Path("empty.ics"), "");
  WriteFileText(env.Path("page.ics"), "<html><body>not here</body></html>");
  WriteFileText(env.Path("locked.ics"), kCalendar);
  chmod(env.Path("locked.ics").c_str(), 0);
  const std::string huge = env.Path("huge.ics");
  WriteFileText(huge, "");
  // truncate extends the empty file to one byte over kMaxFileBytes without writing that data.
  ASSERT_EQ(0, truncate(huge.c_str(), CalendarNamespace::kMaxFileBytes + 1));
  struct Case {
    std::string profile;
    HRESULT expected;
  } cases[] = {
      {env.Path("missing.ics"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {env.Path("empty.ics"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {env.Path("page.ics"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {env.Root(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {huge, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CalendarFolder> folder;
    EXPECT_EQ(c.expected, Load(c.profile, &folder)) << c.profile;
    // On every failure the folder stays null.
    EXPECT_EQ(nullptr, folder);
  }
  // Root reads every file, so the unreadable case holds only for an ordinary user.
  if (geteuid() != 0) {
    std::unique_ptr<CalendarFolder> folder;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Load(env.Path("locked.ics"), &folder));
  }
}

TEST(CalendarNamespace, FolderNeedsLogonAndTheCalendarKind) {
  IsolatedEnvironment env;
  std::unique_ptr<CalendarNamespace> space;
  EXPECT_EQ(E_INVALIDARG, CalendarApplication().GetNamespace("EWS", &space));
  ASSERT_EQ(S_OK, CalendarApplication().GetNamespace("MAPI", &space));
  std::unique_ptr<CalendarFolder> folder;
  // Before Logon there is no folder to give.
  EXPECT_EQ(E_UNEXPECTED, space->GetDefaultFolder(platform::kFolderCalendar, &folder));
  // cal.ics was never written, so Logon itself succeeds without reading the file.
  ASSERT_EQ(S_OK, space->Logon(env.Path("cal.ics")));
  // Any folder id other than the calendar's, here 6, is refused.
  EXPECT_EQ(E_INVALIDARG, space->GetDefaultFolder(6, &folder));
}

TEST(CalendarNamespace, EmptyProfileIsTheDefaultCalendar) {
  IsolatedEnvironment env;
  // With no registry value and no desktop calendar, the Documents path is chosen even though the
  // file does not exist.
  EXPECT_EQ(KnownFolders::Documents() + "/Kelo/calendar.ics", LoggedOn("")->CurrentProfileName());

  const std::string desktop = KnownFolders::UserAppData() + "/evolution/calendar/system/calendar.ics";
  ASSERT_TRUE(KnownFolders::CreateFolders(desktop.substr(0, desktop.rfind('/'))));
  WriteFileText(desktop, kCalendar);
  // Once the desktop calendar exists, it is preferred over the Documents path.
  EXPECT_EQ(desktop, LoggedOn("")->CurrentProfileName());

  platform::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS,
            platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Calendar", &key));
  ASSERT_EQ(ERROR_SUCCESS,
            key.SetValue(u"DefaultCalendar", platform::RegValue::String(u"/srv/cal\u00e9.ics")));
  // The registry value beats both files and comes back as UTF-8: é becomes the two bytes C3 A9.
  EXPECT_EQ("/srv/cal\xC3\xA9.ics", LoggedOn("")->CurrentProfileName());
  // An explicit profile always wins over any default.
  EXPECT_EQ(env.Path("x.ics"), LoggedOn(env.Path("x.ics"))->CurrentProfileName());
}

TEST(CalendarNamespace, ChangeNotificationFollowsWritesAndReplacements) {
  IsolatedEnvironment env;
  const std::string path = env.Path("cal.ics");
  WriteFileText(path, kCalendar);
  std::unique_ptr<CalendarFolder> folder;
  ASSERT_EQ(S_OK, Load(path, &folder));
  // The counter is atomic because the callback may run on another thread.
  std::atomic<int> changes{0};
  ASSERT_EQ(S_OK, folder->Advise([&] { ++changes; }));

  WriteFileText(env.Path("other.ics"), kCalendar);
  WriteFileText(path, kCalendar);  // in place
  ASSERT_TRUE(WaitFor([&] { return changes >= 1; }));
  // A single write may produce more than one notification, so each later wait compares with a
  // snapshot rather than a fixed count.
  const int afterWrite = changes;

  // An editor's save: a temporary file renamed over the calendar.
  WriteFileText(env.Path(".cal.ics.tmp"), kCalendar);
  ASSERT_EQ(0, std::rename(env.Path(".cal.ics.tmp").c_str(), path.c_str()));
  ASSERT_TRUE(WaitFor([&] { return changes > afterWrite; }));

  // The watch survives the replacement.
  const int afterRename = changes;
  WriteFileText(path, kCalendar);
  ASSERT_TRUE(WaitFor([&] { return changes > afterRename; }));

  EXPECT_EQ(S_OK, folder->Unadvise());
  const int afterStop = changes;
  WriteFileText(path, kCalendar);
  // After Unadvise there is nothing to wait for, so a fixed pause gives any stray notification
  // time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(afterStop, changes) << "no notification after Unadvise";
}

TEST(CalendarNamespace, FeedIsFetchedWithItsETag) {
  IsolatedEnvironment env;
  // Feed answers are kept across Load calls, as the second request below shows, so earlier tests
  // must not leave any behind.
  CalendarFeed::ForgetAllForTesting();
  FeedServer server;
  server.Publish(kCalendar);
  std::unique_ptr<CalendarFolder> folder;
  ASSERT_EQ(S_OK, Load(server.Url(), &folder));
  EXPECT_EQ(2, folder->Count());
  // The first request carries no If-None-Match.
  EXPECT_EQ("", server.LastIfNoneMatch());
  EXPECT_EQ(S_FALSE, folder->Advise([] {})) << "a feed has no file to watch";

  ASSERT_EQ(S_OK, Load(server.Url(), &folder));
  EXPECT_EQ(2, folder->Count()) << "an unchanged feed reads as the text kept from the last answer";
  // The second request sends the stored ETag, quotes included. The server answers "not modified",
  // and the kept text still yields 2 items.
  EXPECT_EQ("\"v1\"", server.LastIfNoneMatch());
  EXPECT_EQ(1, server.NotModifiedAnswers());

  // Cuts the text just before the second event and closes the calendar, leaving only "One".
  server.Publish(kCalendar.substr(0, kCalendar.find("BEGIN:VEVENT\r\nUID:two")) + "END:VCALENDAR\r\n");
  ASSERT_EQ(S_OK, Load(server.Url(), &folder));
  EXPECT_EQ(1, folder->Count());
  EXPECT_EQ(3, server.Requests());
}

TEST(CalendarNamespace, FeedErrorsFailTheFolder) {
  IsolatedEnvironment env;
  CalendarFeed::ForgetAllForTesting();
  FeedServer server;
  std::unique_ptr<CalendarFolder> folder;
  server.Publish(kCalendar, 404);
  // An HTTP 404 answer fails the load with the HRESULT checked here.
  EXPECT_EQ(static_cast<HRESULT>(0x80190194), Load(server.Url(), &folder));
  server.Publish("<html><body>Please sign in</body></html>", 200, "text/html");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), Load(server.Url(), &folder));
  server.Publish(std::string(CalendarFeed::kMaxBytes + 1, 'x'));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), Load(server.Url(), &folder));
  // The folder stays null after every failed load.
  EXPECT_EQ(nullptr, folder);

  // Port 1 on the loopback address is expected to refuse the connection.
  const std::string closed = "http://127.0.0.1:1/calendar.ics";
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED), Load(closed, &folder));
}

TEST(CalendarText, Utf8AndUtf16RoundTripAndStrayBytesReadAsLatin1) {
  // Covers 2-byte, 4-byte (a surrogate pair in UTF-16) and 3-byte UTF-8 sequences.
  const std::string text = "Caf\xC3\xA9 \xF0\x9F\x93\x85 \xE2\x82\xAC";
  EXPECT_EQ(text, platform::CalendarText::ToUtf8(platform::CalendarText::ToUtf16(text)));
  // A lone 0xE9 byte is not valid UTF-8, so it is read as the Latin-1 é.
  EXPECT_EQ(u"caf\u00e9", platform::CalendarText::ToUtf16("caf\xE9"));
  // A lone high surrogate has no UTF-8 form and comes out as the three bytes of U+FFFD.
  EXPECT_EQ("\xEF\xBF\xBD", platform::CalendarText::ToUtf8(std::u16string(1, u'\xD800')));
}

}  // namespace
