// Reminders: held until their reminder time, delivered then, replaced by an update and
// withdrawn by a deletion.
#include "service/tests/support/ServiceHarness.h"

#include <csignal>
#include <ctime>

namespace {
// Formats a UTC time as year-month-day-hour-minute with the seconds always written as 00, with
// every field separated by dashes. For example, 1845 seconds after the epoch gives
// "1970-01-01-00-30-00". gmtime_r fills the local tm, so no shared static buffer is involved.
std::string UtcText(time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d-%H-%M-00", &tm);
  return text;
}

// One occurrence is its start, end and reminder times joined by dots, and the end is always one
// hour after the start. Callers join several occurrences with commas.
std::string Occurrence(time_t start, time_t reminder) {
  return UtcText(start) + "." + UtcText(start + 3600) + "." + UtcText(reminder);
}

// Gives the same instant as the outbox's due column shows it: ISO form with seconds zeroed. Tests
// compare a row's due time against IsoText of the reminder time.
std::string IsoText(time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:00Z", &tm);
  return text;
}

// Each test runs once per store kind. SetUp skips the test whenever the harness gives a non-empty
// skip reason. Otherwise it adds alice with 10 free credits and only then starts the service.
class ServiceReminders : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (!service_.SkipReason().empty()) GTEST_SKIP() << service_.SkipReason();
    service_.AddUser("alice", "pw", "5550100", {"--free", "10"});
    service_.Start();
  }
  // Reads the whole outbox afresh on every call and keeps the rows in one state, so two calls can
  // differ while deliveries go on.
  std::vector<OutboxRow> Rows(const std::string& state) {
    std::vector<OutboxRow> rows;
    for (auto& row : service_.Outbox()) {
      if (row.state == state) rows.push_back(row);
    }
    return rows;
  }
  // The store kind comes from GetParam when the fixture is constructed, before SetUp runs.
  ServiceHarness service_{GetParam()};
};

TEST_P(ServiceReminders, HeldUntilTheReminderTimeThenDelivered) {
  const time_t now = time(nullptr);
  const time_t later = now + 3 * 3600;
  // There are three occurrences. The first is three hours ahead with its reminder 30 minutes
  // before it, so it is held. The second is 30 minutes ahead with a reminder that passed 10
  // minutes ago, so it is due now. The third ended in the past, so it is never sent. The
  // tab-separated display dates follow the same order, which is why the due one reads 10:00AM.
  const std::string list = Occurrence(later, later - 1800) + "," + Occurrence(now + 1800, now - 600) + "," +
                           Occurrence(now - 7200, now - 7300);
  const ServiceAnswer added =
      service_.Call("AddReminder", ItemArgs({{"item-type", "appt"},
                                             {"source-url", "kelo-reminders-plugin"},
                                             {"appt_subject", "Dentist"},
                                             {"appt_location", "Main St"},
                                             {"appt_occurrence_list", list},
                                             {"appt_display_dates", "09:30AM\t10:00AM\t08:00AM"}},
                                            "alice", "pw"));
  ASSERT_EQ(added.Result(), 1) << added.body;
  // The item key returned here is what UpdateReminder and DeleteUserItems refer to below.
  const std::string key = added["itemkey"];
  ASSERT_FALSE(key.empty());

  // The occurrence whose reminder time has passed goes out at once; the past one never.
  ASSERT_TRUE(WaitUntil([&] { return Rows("delivered").size() == 1; }, std::chrono::seconds(20)));
  // The delivered text joins subject, location and the display date of the second occurrence.
  EXPECT_EQ(Rows("delivered")[0].text, "Reminder: Dentist @ Main St, 10:00AM");
  auto held = Rows("pending");
  ASSERT_EQ(held.size(), 1u);
  // The held row waits for its reminder time, not for the appointment's start.
  EXPECT_EQ(held[0].due, IsoText(later - 1800));
  EXPECT_EQ(held[0].destination, "5550100");
  // Stored reminders pay when they go out.
  EXPECT_EQ(service_.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}})["credits-free"], "9");

  // Moves the appointment to five hours ahead with a reminder 10 minutes before it. The
  // expectations below show the update replacing the old pending row rather than adding to it.
  const time_t moved = now + 5 * 3600;
  ASSERT_EQ(service_
                .Call("UpdateReminder",
                      ItemArgs({{"itemkey", key}, {"appt_occurrence_list", Occurrence(moved, moved - 600)}},
                               "alice", "pw"))
                .Result(),
            1);
  held = Rows("pending");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].due, IsoText(moved - 600));
  // The superseded pending row stays in the outbox, marked cancelled.
  EXPECT_EQ(Rows("cancelled").size(), 1u);

  // Deleting the item leaves no pending row for it.
  ASSERT_EQ(service_.Call("DeleteUserItems", ItemArgs({{"itemkey", key}}, "alice", "pw")).Result(), 1);
  EXPECT_TRUE(Rows("pending").empty());
}

TEST_P(ServiceReminders, BadOccurrenceListsAreRefused) {
  // Each list is malformed in one way: a lone time with no end or reminder, month 13, fields that
  // are not numbers, and an empty end field. Every one must give -1003 and leave the outbox empty.
  const char* lists[] = {"2030-01-01-10-00-00", "2030-13-01-10-00-00.2030-01-01-11-00-00.2030-01-01-09-00-00",
                         "garbage.garbage.garbage", "2030-01-01-10-00-00..2030-01-01-09-00-00"};
  for (const char* list : lists) {
    EXPECT_EQ(service_
                  .Call("AddReminder",
                        ItemArgs({{"appt_subject", "x"}, {"appt_occurrence_list", list}}, "alice", "pw"))
                  .Result(),
              -1003)
        << list;
  }
  EXPECT_TRUE(service_.Outbox().empty());
}

TEST_P(ServiceReminders, SentReminderIsChargedWhenAccepted) {
  const time_t start = time(nullptr) + 7200;
  const ServiceAnswer sent = service_.Call(
      "SendReminder",
      ItemArgs({{"appt_subject", "Call"}, {"appt_occurrence_list", Occurrence(start, start - 900)}}, "alice",
               "pw"));
  // Unlike AddReminder, SendReminder charges when accepted. The answer already shows a cost of 1
  // free credit and a balance of 10 - 1 = 9, while the row is still pending 7200 - 900 = 6300
  // seconds ahead.
  ASSERT_EQ(sent.Result(), 1) << sent.body;
  EXPECT_EQ(sent["send-cost-free"], "1");
  EXPECT_EQ(sent["credits-free"], "9");
  const auto held = Rows("pending");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].due, IsoText(start - 900));
}

// Stores alice's appointment whose reminder is due already, so that it goes out at once.
int AddDueReminder(ServiceHarness& service) {
  const time_t now = time(nullptr);
  // The appointment is 30 minutes ahead and its reminder 10 minutes past, so the reminder is due
  // at once. Returns the call's result code, 1 when stored.
  return service
      .Call("AddReminder", ItemArgs({{"item-type", "appt"},
                                     {"appt_subject", "Dentist"},
                                     {"appt_occurrence_list", Occurrence(now + 1800, now - 600)}},
                                    "alice", "pw"))
      .Result();
}

// Not parameterized: it uses the harness's default store, whose file the harness keeps across the
// kill and restart.
TEST(ServiceRemindersInterrupted, ReminderCutOffByAKillGoesOutAgainAndPaysOnce) {
  ServiceHarness service;
  service.AddUser("alice", "pw", "5550100", {"--free", "10"});
  // The marker file lives in the test environment, so it survives the restart and tells the
  // gateway command which attempt it is on.
  const std::string mark = service.Env().Path("first-try");
  // The first attempt hangs in the gateway until the service is killed; later ones succeed.
  const std::vector<std::string> gateway = {
      "--deliver-command", "f() { [ -e '" + mark + "' ] && exit 0; touch '" + mark + "'; sleep 30; }; f"};
  service.Start(gateway);
  ASSERT_EQ(AddDueReminder(service), 1);
  // Once the marker exists, the delivery has reached the gateway and is still hanging there when
  // the kill comes.
  ASSERT_TRUE(WaitUntil([&] { return FileExists(mark); }, std::chrono::seconds(20)));
  // SIGKILL lets the service do nothing on the way out, so the row is left mid-delivery.
  service.Server().Kill(SIGKILL);
  ASSERT_TRUE(service.Server().Wait(std::chrono::seconds(10)));

  // Restarted with the same command, the retry takes the exit-0 branch.
  service.Start(gateway);
  // Exactly one row, and it is delivered: the retry reused the interrupted row instead of adding
  // one.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto rows = service.Outbox();
        return rows.size() == 1 && rows[0].state == "delivered";
      },
      std::chrono::seconds(20)));
  // The interrupted attempt and the retry together cost one credit: 10 becomes 9.
  EXPECT_EQ(service.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}})["credits-free"], "9");
}

// An administration command run against the same store while the server holds a row in the gateway
// must leave that row alone.
TEST(ServiceRemindersInterrupted, AdministrationBesideTheServerLeavesItsDeliveryInProgress) {
  ServiceHarness service;
  service.AddUser("alice", "pw", "5550100", {"--free", "10"});
  const std::string mark = service.Env().Path("in-gateway");
  // This command never exits early, so the row stays in delivery for the whole test.
  service.Start({"--deliver-command", "f() { touch '" + mark + "'; sleep 30; }; f"});
  ASSERT_EQ(AddDueReminder(service), 1);
  ASSERT_TRUE(WaitUntil([&] { return FileExists(mark); }, std::chrono::seconds(20)));
  // Put back to pending, the row would go out a second time once the gateway returns.
  std::string output;
  // "user list" is an ordinary administration command; what matters is that running it leaves the
  // row's state untouched.
  ASSERT_EQ(service.Admin({"user", "list"}, &output), 0) << output;
  const auto rows = service.Outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "delivering");
  service.Server().Kill(SIGKILL);  // rather than wait for the gateway
}

// Each parameterized test runs against both SQLite and PostgreSQL, and StoreName names the
// instances.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceReminders,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres), StoreName);

}  // namespace
