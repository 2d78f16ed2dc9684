// Sends: what each destination costs, when premium credits need consent, that credits
// never go below zero or get spent twice, and that every accepted send reaches the outbox.
#include "service/tests/support/ServiceHarness.h"

#include <atomic>
#include <thread>

namespace {
// SetUp only handles skipping. Each test calls Start itself, or adds its own users, so it can
// choose the serve arguments and balances.
class ServiceSend : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (!service_.SkipReason().empty()) GTEST_SKIP() << service_.SkipReason();
  }
  void Start(const std::vector<std::string>& serveArgs = {}) {
    // alice is verified, with 100 free and 10 paid credits, and her phone is written with a plus
    // and spaces. bob gets a dashed number and no credit options.
    service_.AddUser("alice", "pw", "+1 555 0100", {"--verified", "--free", "100", "--paid", "10"});
    service_.AddUser("bob", "pw2", "555-0200");
    service_.Start(serveArgs);
  }
  // Reads both balances through a fresh login and returns them as free, then paid.
  std::pair<std::string, std::string> Credits() {
    const ServiceAnswer login = service_.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}});
    return {login["credits-free"], login["credits-paid"]};
  }
  ServiceHarness service_{GetParam()};
};

TEST_P(ServiceSend, EachDestinationCostsItsPrice) {
  Start();
  // bob's phone belongs to an account: free. 555-9999 is nobody's: premium.
  ASSERT_EQ(
      service_.Call("AddContact", ItemArgs({{"name", "Bob"}, {"number", "5550200"}}, "alice", "pw")).Result(),
      1);
  ASSERT_EQ(service_.Call("AddContact", ItemArgs({{"name", "Dora"}, {"number", "555 9999"}}, "alice", "pw"))
                .Result(),
            1);
  const std::string text139(139, 'x');
  const std::string text140(140, 'x');
  // Worked cases: "two of each" sends to myself and Bob for free and to Dora and 555 7777 as
  // premium, giving 2 and 2. 140 characters make two parts, so one free and one premium recipient
  // also give 2 and 2. The number 15550100 matches alice's "+1 555 0100", " Dora " is trimmed, and
  // a contact card with no destination goes to her own phone.
  struct Case {
    const char* what;
    const char* command;
    Args args;
    const char* costFree;
    const char* costPaid;
  } cases[] = {
      {"own phone", "SendMessage", {{"message", "hi"}, {"dest-number", "myself"}}, "1", "0"},
      {"no destination means own phone", "SendMessage", {{"message", "hi"}}, "1", "0"},
      {"own number written out", "SendMessage", {{"message", "hi"}, {"dest-number", "15550100"}}, "1", "0"},
      {"registered contact by name", "SendMessage", {{"message", "hi"}, {"dest-number", "bob"}}, "1", "0"},
      {"unknown number", "SendMessage", {{"message", "hi"}, {"dest-number", "555-9999"}}, "0", "1"},
      {"unregistered contact", "SendMessage", {{"message", "hi"}, {"dest-number", " Dora "}}, "0", "1"},
      {"two of each",
       "SendMessage",
       {{"message", "hi"}, {"dest-number", "myself,Bob,Dora,555 7777"}},
       "2",
       "2"},
      {"139 characters are one part",
       "SendMessage",
       {{"message", text139}, {"dest-number", "Dora"}},
       "0",
       "1"},
      {"140 characters are two",
       "SendMessage",
       {{"message", text140}, {"dest-number", "Dora,myself"}},
       "2",
       "2"},
      {"contact card",
       "SendContact",
       {{"name", "Eve"}, {"number", "1234"}, {"send-as-vcard", "1"}},
       "1",
       "0"},
      {"appointment",
       "SendVCal",
       {{"vcal", "BEGIN:VCALENDAR%0AEND:VCALENDAR%0A"}, {"dest-number", "Dora"}},
       "0",
       "1"},
  };
  for (const auto& c : cases) {
    const ServiceAnswer answer = service_.Call(c.command, ItemArgs(c.args, "alice", "pw"));
    // Every case has to be accepted, and the costs it reports are compared next.
    ASSERT_EQ(answer.Result(), 1) << c.what << ": " << answer.body;
    EXPECT_EQ(answer["send-cost-free"], c.costFree) << c.what;
    EXPECT_EQ(answer["send-cost-paid"], c.costPaid) << c.what;
  }
  // Adds up the costs stored on alice's outbox rows and compares them with how far each balance
  // fell, so any charge without a row, or row without a charge, breaks the equality.
  const auto rows = service_.Outbox("alice");
  int64_t free = 0, paid = 0;
  for (const auto& row : rows) {
    free += std::stoll(row.costFree);
    paid += std::stoll(row.costPaid);
  }
  EXPECT_EQ(std::to_string(100 - free), Credits().first);
  EXPECT_EQ(std::to_string(10 - paid), Credits().second);
  bool sawCard = false;
  // The contact card must appear as a row of kind "ctct" whose text starts with a vCard header.
  for (const auto& row : rows) sawCard |= row.kind == "ctct" && row.text.find("BEGIN:VCARD") == 0;
  EXPECT_TRUE(sawCard);
}

TEST_P(ServiceSend, RefusedSendsChargeNothing) {
  Start();
  // The third argument passed to ItemArgs is the paid limit. "0" gives -6006, premium without
  // consent, while "-1" lets premium go through. The 1200-character case to two premium numbers
  // costs more than the 10 paid credits, giving -6001.
  struct Case {
    const char* what;
    Args args;
    const char* paidLimit;
    int result;
  } cases[] = {
      {"premium without consent", {{"message", "hi"}, {"dest-number", "5559999"}}, "0", -6006},
      {"more premium than there is",
       {{"message", std::string(1200, 'y')}, {"dest-number", "5559999,5558888"}},
       "-1",
       -6001},
      {"destination that is no number", {{"message", "hi"}, {"dest-number", "nobody at all"}}, "-1", -4002},
      {"empty message", {{"message", ""}, {"dest-number", "myself"}}, "-1", -1002},
      {"cost argument not a number", {{"message", "hi"}}, "lots", -1003},
      {"wrong password", {{"message", "hi"}}, "-1", -2003},
  };
  for (const auto& c : cases) {
    // Only the wrong-password case sends "nope"; every other case uses alice's real password.
    Args args = ItemArgs(c.args, "alice", c.result == -2003 ? "nope" : "pw", c.paidLimit);
    const ServiceAnswer answer = service_.Call("SendMessage", args);
    EXPECT_EQ(answer.Result(), c.result) << c.what << ": " << answer.body;
  }
  // After every refusal, both balances are unchanged and the outbox is still empty.
  EXPECT_EQ(Credits(), std::make_pair(std::string("100"), std::string("10")));
  EXPECT_TRUE(service_.Outbox().empty());
  // After consent the same send goes through.
  const ServiceAnswer agreed = service_.Call(
      "SendMessage", ItemArgs({{"message", "hi"}, {"dest-number", "5559999"}}, "alice", "pw", "-1"));
  EXPECT_EQ(agreed.Result(), 1);
  EXPECT_EQ(agreed["credits-paid"], "9");
}

// Sends check a remembered password inside their transaction; a change made by the
// administrator while the service runs must end what was remembered.
TEST_P(ServiceSend, AccountChangesWhileServingApplyToTheNextSend) {
  Start();
  const Args send = ItemArgs({{"message", "hi"}, {"dest-number", "myself"}}, "alice", "pw");
  ASSERT_EQ(service_.Call("SendMessage", send).Result(), 1);  // first send: the full check
  ASSERT_EQ(service_.Call("SendMessage", send).Result(), 1);  // remembered
  // Each case may run an administration command while the service is up, then sends. An empty
  // admin list means send only.
  struct Case {
    const char* what;
    std::vector<std::string> admin;
    const char* password;
    int result;
  } cases[] = {
      {"disabled", {"user", "disable", "alice"}, "pw", -5005},
      {"enabled again", {"user", "enable", "alice"}, "pw", 1},
      {"old password after a change", {"user", "password", "alice", "pw-new"}, "pw", -2003},
      {"new password", {}, "pw-new", 1},
      {"new password remembered", {}, "pw-new", 1},
  };
  // Starts at 2 for the two sends above. Three cases are accepted, so the final count is 5: five
  // rows and 100 - 5 = 95 free credits.
  int accepted = 2;
  for (const auto& c : cases) {
    if (!c.admin.empty()) {
      ASSERT_EQ(service_.Admin(c.admin), 0) << c.what;
    }
    const ServiceAnswer answer =
        service_.Call("SendMessage", ItemArgs({{"message", "hi"}}, "alice", c.password));
    EXPECT_EQ(answer.Result(), c.result) << c.what << ": " << answer.body;
    if (answer.Result() == 1) ++accepted;
  }
  EXPECT_EQ(service_.Outbox("alice").size(), static_cast<size_t>(accepted));
  const ServiceAnswer login = service_.Call("LoginUser", {{"username", "alice"}, {"password", "pw-new"}});
  EXPECT_EQ(login["credits-free"], std::to_string(100 - accepted));
}

TEST_P(ServiceSend, LowPremiumCreditsBringOneNotice) {
  // The threshold is 9 paid credits, so the notice comes with the send that first takes the
  // balance below 9.
  Start({"--low-credits", "9"});
  const Args send = ItemArgs({{"message", "hi"}, {"dest-number", "5559999"}}, "alice", "pw");
  const ServiceAnswer first = service_.Call("SendMessage", send);  // 10 -> 9: not yet low
  EXPECT_FALSE(first.Has("moreinfo-title")) << first.body;
  const ServiceAnswer second = service_.Call("SendMessage", send);  // 9 -> 8: crosses
  EXPECT_FALSE(second["moreinfo-title"].empty()) << second.body;
  EXPECT_NE(second["moreinfo-linkurl"].find("/redir?dest="), std::string::npos);
  // The third send goes from 8 to 7. It is already below the threshold, so no second notice comes.
  EXPECT_FALSE(service_.Call("SendMessage", send).Has("moreinfo-title"));
}

TEST_P(ServiceSend, ParallelSendersNeverOverspend) {
  // alice gets no free credits and exactly 37 paid ones, so every premium send must draw on the
  // paid balance.
  service_.AddUser("alice", "pw", "+1 555 0100", {"--free", "0", "--paid", "37"});
  service_.Start();
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::vector<std::thread> senders;
  // Six threads each send 12 single-part premium messages, 72 in all. Exactly 37 may succeed, the
  // other 35 must get -6001, and any other result counts as a failure.
  for (int t = 0; t < 6; ++t) {
    // t is copied so each thread's texts stay distinct; the counters and service are shared by
    // reference.
    senders.emplace_back([&, t] {
      auto client = service_.NewClient();
      for (int i = 0; i < 12; ++i) {
        const ServiceAnswer answer = service_.Call(
            "SendMessage",
            ItemArgs(
                {{"message", "m" + std::to_string(t) + "-" + std::to_string(i)}, {"dest-number", "5559999"}},
                "alice", "pw"),
            client.get());
        if (answer.Result() == 1) {
          ++accepted;
        } else if (answer.Result() == -6001) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(accepted.load(), 37);
  EXPECT_EQ(refused.load(), 72 - 37);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(service_.Outbox("alice").size(), 37u);
  EXPECT_EQ(service_.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}})["credits-paid"], "0");
}

// Texts reach the store as arrays of values: the characters that delimit and quote such
// values must come through as plain text, and the rows keep the order of the destinations.
TEST_P(ServiceSend, TextsReachTheOutboxByteForByte) {
  Start();
  // The listed form doubles backslashes and writes the byte that is not UTF-8 as \xff. Braces,
  // quotes, commas and the word NULL pass through unchanged.
  struct Case {
    const char* what;
    std::string text;
    const char* listed;  // as the outbox listing escapes it
  } cases[] = {
      {"array delimiters", R"({"a","b"}, {})", R"({"a","b"}, {})"},
      {"backslashes and hex look-alikes", R"(C:\x41\\n \")", R"(C:\\x41\\\\n \\")"},
      {"the word NULL", "NULL", "NULL"},
      {"UTF-8 and a byte that is not", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(service_
                  .Call("SendMessage", ItemArgs({{"message", c.text}, {"dest-number", "myself,5559999"}},
                                                "alice", "pw", "-1"))
                  .Result(),
              1)
        << c.what;
  }
  const std::vector<OutboxRow> rows = service_.Outbox("alice");
  ASSERT_EQ(rows.size(), 2 * std::size(cases));
  // Rows come in send order and, within a send, in destination order. The own number is listed as
  // alice's stored phone, "+1 555 0100".
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[2 * i].text, cases[i].listed) << cases[i].what;
    EXPECT_EQ(rows[2 * i + 1].text, cases[i].listed) << cases[i].what;
    EXPECT_EQ(rows[2 * i].destination, "+1 555 0100") << cases[i].what;
    EXPECT_EQ(rows[2 * i + 1].destination, "5559999") << cases[i].what;
  }
}

TEST_P(ServiceSend, DeliveryCommandGetsDestinationAndText) {
  const std::string log = service_.Env().Path("gateway.log");
  // The format is single-quoted, and the expectation below holds only if destination and text
  // reach printf as its two arguments, in that order.
  const std::string command = "printf '%s|%s\\n' >> '" + log + "'";
  Start({"--deliver-command", command});
  // The text holds quotes, $HOME, backticks, ; and &. Had any shell expanded or run them, the log
  // would differ from the text.
  const std::string text = "it's \"$HOME\" `id`; & more";
  ASSERT_EQ(
      service_.Call("SendMessage", ItemArgs({{"message", text}, {"dest-number", "myself"}}, "alice", "pw"))
          .Result(),
      1);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFileText(log).find('\n') != std::string::npos; }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFileText(log), "+1 555 0100|" + text + "\n");
  // The row reaches "delivered" only after the command has run.
  ASSERT_TRUE(
      WaitUntil([&] { return !service_.Outbox().empty() && service_.Outbox()[0].state == "delivered"; },
                std::chrono::seconds(20)));
}

// Each send test runs against both SQLite and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceSend, ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         StoreName);

}  // namespace
