/*
 * Drives the reminders plugin through its host interface, using a fixture that supplies a fake
 * host, a calendar file or feed, registry values and a log. Startup reads settings and the
 * calendar and starts a new log. The first Thunk only schedules a pass, and each later pass run
 * through the fixture's Pass returns the calls the plugin made to the host. Preference-change and
 * shutdown notifications reschedule or stop passes. Shutdown stores the calendar path in the
 * registry, and the library's exported functions create and destroy the plugin.
 */
#include "reminders/tests/support/ReminderPluginFixture.h"

#include "platform/calendar/CalendarFeed.h"
#include "platform/calendar/CalendarNamespace.h"
#include "platform/tests/support/FeedServer.h"

#include <dlfcn.h>

namespace {

class ReminderLifecycle : public ReminderPluginFixture {};

TEST_F(ReminderLifecycle, StartupStartsAFreshLogAndTheFirstThunkOnlyAsksForThePass) {
  // A leftover log shows that Startup replaces the log rather than appending to it.
  WriteFileText(CReminderLog::LogPath(), "the previous run\r\n");
  UseCalendar("one-appointment.ics");
  plugin_ = std::make_unique<CKeloReminders>();
  ASSERT_EQ(S_OK, plugin_->Startup(&host_));
  std::string log = Log();
  EXPECT_EQ(0u, log.find("Kelo Calendar Reminders Started - ")) << log;
  EXPECT_EQ(std::string::npos, log.find("the previous run"));
  EXPECT_NE(std::string::npos, log.find("Outlook Profile '" + calendar_ + "'  rc = $00000000\r\n"));
  EXPECT_NE(std::string::npos, log.find("Database opened  rc = $00000000\r\n"));
  EXPECT_NE(std::string::npos, log.find("Closing and Unloading Outlook."));

  ASSERT_EQ(S_OK, plugin_->Thunk());
  EXPECT_TRUE(host_.TakeCalls().empty()) << "the first Thunk never synchronises";
  // 120000 ms is the two-minute first delay named in the preference-change log line.
  EXPECT_EQ((std::vector<uint32_t>{120000}), host_.TakeSchedules());
  EXPECT_NE(std::string::npos, Log().find("Received first Thunk() at '"));
}

TEST_F(ReminderLifecycle, DelaysComeFromTheRegistryWhenSet) {
  SetDword(u"FirstPassDelaySeconds", 7);
  // The 7 and 11 seconds should appear as 7000 and 11000 ms schedules.
  SetDword(u"PassIntervalSeconds", 11);
  UseCalendar("one-appointment.ics");
  Start();
  plugin_.reset();
  plugin_ = std::make_unique<CKeloReminders>();
  // The fresh plugin gets the test clock and no pauses before its own Startup reads the delays.
  plugin_->SyncForTesting().SetNowForTesting(&Now);
  plugin_->SyncForTesting().SetPausesForTesting(Pauses::Off);
  ASSERT_EQ(S_OK, plugin_->Startup(&host_));
  plugin_->Thunk();
  EXPECT_EQ((std::vector<uint32_t>{7000}), host_.TakeSchedules());
  Pass();
  EXPECT_EQ((std::vector<uint32_t>{11000}), host_.TakeSchedules());
  // A preference change returns to the first-pass delay, not the interval.
  plugin_->OnNotify(kKeloNotifyPrefsChanged, nullptr);
  EXPECT_EQ((std::vector<uint32_t>{7000}), host_.TakeSchedules());
}

TEST_F(ReminderLifecycle, PreferenceChangeBringsADisabledPluginBack) {
  SetDword(u"Enabled", 0);
  // Reminders are switched off both in the registry and in the host preference, and both are
  // turned back on before the pass that sends.
  host_.SetPref(u"send-no-reminders", u"1");
  UseCalendar("one-appointment.ics");
  Start();
  EXPECT_NE(std::string::npos, Log().find("*** Reminders are NOT enabled  rc = $00000000 ***"));
  EXPECT_EQ(std::string::npos, Log().find("Instantiating and Opening Outlook"))
      << "a disabled start reads no calendar";
  // A disabled plugin makes no host calls and asks for no further Thunk.
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(host_.TakeSchedules().empty());

  plugin_->OnNotify(kKeloNotifyPrefsChanged, nullptr);
  EXPECT_EQ((std::vector<uint32_t>{120000}), host_.TakeSchedules());
  EXPECT_NE(std::string::npos, Log().find("Preference Change!  Scheduling Thunk() for two minutes."));
  SetDword(u"Enabled", 1);
  host_.SetPref(u"send-no-reminders", u"0");
  EXPECT_EQ(1u, Pass().size());
}

TEST_F(ReminderLifecycle, ShuttingDownNotificationStopsTheNextPass) {
  UseCalendar("one-appointment.ics");
  Start();
  plugin_->OnNotify(kKeloNotifyShuttingDown, nullptr);
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(host_.TakeSchedules().empty()) << "a stopped pass asks for no further Thunk";
}

TEST_F(ReminderLifecycle, ShutdownSavesTheCalendarActuallyUsed) {
  // With an empty profile, the plugin uses the default calendar path, and Shutdown saves that
  // path.
  SetProfile("");
  Start();
  ASSERT_EQ(S_OK, plugin_->Shutdown());
  const std::string calendar = platform::CalendarNamespace::DefaultCalendarPath();
  EXPECT_NE(std::string::npos, Log().find("Saving OutlookProfileName '" + calendar + "'"));
  EXPECT_NE(std::string::npos, Log().find("Kelo Calendar Reminders Shutdown Complete"));
  platform::RegistryKey key;
  std::u16string saved;
  ASSERT_EQ(0, platform::RegistryKey::Open(platform::Hive::CurrentUser, u"Software\\Kelo\\Reminders", &key));
  ASSERT_EQ(0, key.QueryString(u"OutlookProfile", &saved));
  EXPECT_EQ(std::u16string(calendar.begin(), calendar.end()), saved);
  plugin_.reset();
}

TEST_F(ReminderLifecycle, CallsOutOfOrderAreHarmless) {
  // This plugin never starts, so each call must work without a host.
  CKeloReminders plugin;
  EXPECT_EQ(S_OK, plugin.Thunk());
  EXPECT_NE(std::string::npos, Log().find("Thunk() called but startup has not completed at '"));
  EXPECT_EQ(S_OK, plugin.OnRequestComplete(1, nullptr, 1, nullptr));
  EXPECT_EQ(E_NOTIMPL, plugin.Reserved(nullptr));
  EXPECT_EQ(S_OK, plugin.Shutdown());
  EXPECT_NE(std::string::npos, Log().find("Asked to Shutdown() even though startup was not complete!"));
}

TEST_F(ReminderLifecycle, PluginInfoNamesThePlugin) {
  Start();
  IKeloData* info = nullptr;
  ASSERT_EQ(S_OK, plugin_->GetPluginInfo(&info));
  // The returned data is the fake host's bag type, and FreeData hands it back to the host.
  auto* bag = static_cast<TestBag*>(info);
  EXPECT_EQ(u"Kelo Reminders Plugin", bag->Value(u"plugin-name"));
  EXPECT_EQ(u"Kelo Reminders Plugin is cool", bag->Value(u"plugin-description"));
  EXPECT_FALSE(bag->Value(u"plugin-url").empty());
  host_.FreeData(info);
}

TEST_F(ReminderLifecycle, LibraryExportsMakeAndDestroyThePlugin) {
  // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps them out of the global namespace.
  void* library = dlopen(KELO_BIN_DIR "/Plugins/libKeloReminders.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  auto create = reinterpret_cast<KeloSwoopPluginCreateFunction>(dlsym(library, kKeloSwoopPluginCreate));
  auto destroy = reinterpret_cast<KeloSwoopPluginDeleteFunction>(dlsym(library, kKeloSwoopPluginDelete));
  ASSERT_NE(nullptr, create);
  ASSERT_NE(nullptr, destroy);
  IKeloPlugin* plugin = nullptr;
  ASSERT_EQ(S_OK, create(0, 0, &plugin));
  ASSERT_NE(nullptr, plugin);
  EXPECT_EQ(E_NOTIMPL, plugin->Reserved(nullptr));
  EXPECT_EQ(S_OK, destroy(0, 0, plugin));
  // Destroying a null plugin is accepted.
  EXPECT_EQ(S_OK, destroy(0, 0, nullptr));
  dlclose(library);
}

TEST_F(ReminderLifecycle, FeedOverHttpIsReadAgainOnlyWhenItChanged) {
  // Clears feed state kept across tests, so the first pass fetches the feed in full.
  platform::CalendarFeed::ForgetAllForTesting();
  FeedServer server;
  server.Publish(Fixture("one-appointment.ics"));
  SetProfile(server.Url());
  Start();
  ASSERT_EQ(1u, Pass().size());
  const int requests = server.Requests();
  const int notModified = server.NotModifiedAnswers();
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(requests + 1, server.Requests());
  // The second pass sends the validator from the first answer and gets 304, so nothing is sent.
  EXPECT_EQ(notModified + 1, server.NotModifiedAnswers()) << "the unchanged feed answered 304";
  EXPECT_FALSE(server.LastIfNoneMatch().empty());

  // An error status with the same body leaves the existing reminders in place.
  server.Publish(Fixture("one-appointment.ics"), 404);
  EXPECT_TRUE(Pass(static_cast<HRESULT>(0x80190194)).empty()) << "an error answer withdraws nothing";
  server.Publish(Fixture("one-appointment-moved.ics"));
  // A changed feed gives one update-data call for the moved appointment.
  const auto calls = Pass();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(u"update-data", calls[0].function);
}

}  // namespace

namespace {

TEST_F(ReminderLifecycle, CalendarNamedInTheOptionsIsUsedByTheNextPassAndKept) {
  UseCalendar("one-appointment.ics");
  Start();
  ASSERT_EQ(1u, Pass().size());
  const std::string other = env_.Path("other.ics");
  WriteFileText(other, Fixture("three-appointments.ics"));
  SetProfile(other);
  // Four calls: three additions from the new calendar and one withdrawal from the old.
  EXPECT_EQ(4u, Pass().size()) << "three added from the new calendar, the old one withdrawn";
  const std::string newer = env_.Path("newer.ics");
  // A path that does not exist yet is named just before Shutdown, and the saved value is that
  // choice, not the calendar last read.
  SetProfile(newer);
  ASSERT_EQ(S_OK, plugin_->Shutdown());
  plugin_.reset();
  platform::RegistryKey key;
  std::u16string saved;
  ASSERT_EQ(0, platform::RegistryKey::Open(platform::Hive::CurrentUser, u"Software\\Kelo\\Reminders", &key));
  ASSERT_EQ(0, key.QueryString(u"OutlookProfile", &saved));
  EXPECT_EQ(std::u16string(newer.begin(), newer.end()), saved) << "shutdown does not undo the user's choice";
}

}  // namespace
