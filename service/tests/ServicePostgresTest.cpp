// Several service processes on one PostgreSQL database: credits, deliveries and change
// stamps stay right across processes; the schema is created, migrated and guarded; a
// SQLite database exports whole; a database that goes away and comes back.
#include "service/tests/support/ServiceHarness.h"

#include <atomic>
#include <set>
#include <thread>

namespace {
// Every Send goes to this number; in the export test below, one send lowers alice's paid credits
// from 7 to 6 even though she holds 5 free credits.
const char* const kPaidDestination = "5559999";

class ServicePostgres : public ::testing::Test {
 protected:
  // server_ points to a shared PostgreSQL server that this fixture does not own; when none is
  // available, every test here is skipped with the reason Shared gives.
  void SetUp() override {
    std::string why;
    server_ = PostgresServer::Shared(&why);
    if (!server_) GTEST_SKIP() << why;
  }
  // A second process serving the first one's database.
  void StartSecond(ServiceHarness& first, ServiceHarness& second,
                   const std::vector<std::string>& extra = {}) {
    // The second harness must share the first one's database before it starts, or it would serve a
    // database of its own.
    second.ShareDatabase(first);
    second.Start(extra);
  }
  // Fails the test on any non-empty error string and returns the value Exec wrote.
  std::string Query(const std::string& uri, const std::string& sql) {
    std::string value;
    const std::string error = PostgresServer::Exec(uri, sql, &value);
    EXPECT_EQ(error, "") << sql;
    return value;
  }
  Args Send(const std::string& text) {
    return ItemArgs({{"message", text}, {"dest-number", kPaidDestination}}, "alice", "pw");
  }
  PostgresServer* server_ = nullptr;
};

TEST_F(ServicePostgres, TwoProcessesSpendEachCreditOnce) {
  // Six threads each send 15 messages, 90 attempts in all against 45 credits; each send must be
  // accepted or refused with -6001, giving exactly 45 of each.
  const int credits = 45;
  ServiceHarness first(StoreKind::kPostgres), second;
  first.AddUser("alice", "pw", "5550100", {"--paid", std::to_string(credits)});
  first.Start();
  StartSecond(first, second);
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      // Odd thread numbers go through first and even ones through second, so each process carries
      // three senders against the same balance.
      ServiceHarness& through = t % 2 ? first : second;
      auto client = through.NewClient();
      for (int i = 0; i < 15; ++i) {
        const int result =
            through.Call("SendMessage", Send(std::to_string(t) + "-" + std::to_string(i)), client.get())
                .Result();
        (result == 1 ? accepted : result == -6001 ? refused : other)++;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(accepted.load(), credits);
  EXPECT_EQ(refused.load(), 90 - credits);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(first.Outbox("alice").size(), static_cast<size_t>(credits));
  // The balance read through the other process must be 0 once every credit is spent.
  EXPECT_EQ(second.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}})["credits-paid"], "0");
}

TEST_F(ServicePostgres, EachDeliveryGoesOutThroughOneProcess) {
  ServiceHarness first(StoreKind::kPostgres), second;
  // The deliver command is a shell function that appends its second argument, the message text, to
  // this log, one line per delivery.
  const std::string log = first.Env().Path("gateway.log");
  // Both processes' workers race for every due row.
  const std::vector<std::string> gateway = {"--deliver-command",
                                            "f() { printf '%s\\n' \"$2\" >> '" + log + "'; }; f"};
  first.AddUser("alice", "pw", "5550100", {"--paid", "1000"});
  first.Start(gateway);
  StartSecond(first, second, gateway);
  const int sends = 60;
  // second sends the even indices and first the odd ones, so m0 through m59 are each sent once; an
  // ASSERT inside the thread only ends that lambda.
  std::thread other([&] {
    for (int i = 0; i < sends; i += 2)
      ASSERT_EQ(second.Call("SendMessage", Send("m" + std::to_string(i))).Result(), 1);
  });
  for (int i = 1; i < sends; i += 2)
    ASSERT_EQ(first.Call("SendMessage", Send("m" + std::to_string(i))).Result(), 1);
  other.join();
  // Waits up to 60 seconds until every outbox row reads "delivered".
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& row : first.Outbox()) {
          if (row.state != "delivered") return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  std::multiset<std::string> lines;
  const std::string text = ReadFileText(log);
  // Splits the log on newlines; a final fragment with no newline is not counted.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.insert(text.substr(start, end - start));
  EXPECT_EQ(lines.size(), static_cast<size_t>(sends));
  // Each text appears exactly once, so no row was delivered by both processes.
  for (int i = 0; i < sends; ++i) EXPECT_EQ(lines.count("m" + std::to_string(i)), 1u) << i;
}

TEST_F(ServicePostgres, SyncThroughEitherProcessMissesNoConcurrentChange) {
  ServiceHarness first(StoreKind::kPostgres), second;
  first.AddUser("alice", "pw", "5550100");
  first.Start();
  StartSecond(first, second);
  // Four writers add 25 contacts each, 100 in all, alternating between processes; names such as
  // "c324" for w=3, i=24 never repeat.
  const int perWriter = 25;
  std::vector<std::thread> writers;
  std::mutex keysMutex;
  std::set<std::string> added;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      ServiceHarness& through = w % 2 ? first : second;
      auto client = through.NewClient();
      for (int i = 0; i < perWriter; ++i) {
        const ServiceAnswer answer = through.Call(
            "AddContact",
            ItemArgs({{"name", "c" + std::to_string(w * 100 + i)}, {"number", "555 1234"}}, "alice", "pw"),
            client.get());
        ASSERT_EQ(answer.Result(), 1) << answer.body;
        std::lock_guard lock(keysMutex);
        added.insert(answer["itemkey"]);
      }
    });
  }
  // A client syncing incrementally through alternating processes while the writers run.
  std::set<std::string> seen;
  // -1 means no stamp yet, so the first sync asks for everything.
  int64_t stamp = -1;
  auto syncOnce = [&](ServiceHarness& through) {
    Args args = {{"item-type", "ctct"}};
    if (stamp >= 0) args.emplace_back("item-modified-after", std::to_string(stamp));
    args.insert(args.end(), {{"username", "alice"}, {"password", "pw"}});
    const ServiceAnswer answer = through.Call("GetUserItems", args);
    ASSERT_EQ(answer.Result(), 1) << answer.body;
    const int64_t next = std::stoll(answer["syncstamp"]);
    // A stamp never goes backwards, whichever process answers.
    EXPECT_GE(next, stamp);
    stamp = next;
    for (const auto& [name, value] : answer.pairs) {
      if (name.rfind("itemkey.", 0) == 0) seen.insert(name.substr(8));
    }
  };
  // Forty syncs alternate between the processes while the writers run; the final sync after the
  // join picks up the rest, and seen must equal added, so no contact fell between two stamps.
  for (int round = 0; round < 40; ++round) syncOnce(round % 2 ? first : second);
  for (auto& writer : writers) writer.join();
  syncOnce(first);
  EXPECT_EQ(added.size(), static_cast<size_t>(4 * perWriter));
  EXPECT_EQ(seen, added);
}

TEST_F(ServicePostgres, ProcessesStartedTogetherOnAnEmptyDatabaseAllStart) {
  const std::string db = server_->NewDatabase();
  std::vector<std::unique_ptr<ChildProcess>> processes;
  // Four processes run "user list" at once on a database with no schema; all must exit 0, and
  // schema_version must end with one row.
  for (int i = 0; i < 4; ++i) {
    processes.push_back(std::make_unique<ChildProcess>(ServiceHarness::Program(),
                                                       std::vector<std::string>{"--db", db, "user", "list"}));
  }
  for (auto& process : processes) process->Start();
  for (auto& process : processes) {
    ASSERT_TRUE(process->Wait(std::chrono::seconds(60)));
    EXPECT_EQ(process->ExitCode(), 0) << process->Output();
  }
  EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM schema_version"), "1");
}

TEST_F(ServicePostgres, SchemaIsMigratedOnceAndANewerOneRefused) {
  struct Case {
    const char* what;
    const char* before;  // run on a database the service has set up
    int exitCode;
    const char* message;
    const char* check;  // a query and what it answers afterwards
    const char* answer;
  } cases[] = {
      {"an older schema is brought up to date, rows kept",
       "ALTER TABLE outbox DROP COLUMN claimed_at; UPDATE schema_version SET version = 1", 0, "",
       "SELECT version::text || ' ' || (SELECT COUNT(*) FROM users)::text || ' ' || "
       "(SELECT COUNT(*) FROM information_schema.columns WHERE column_name = 'claimed_at')::text FROM "
       "schema_version",
       "2 1 1"},
      {"a newer schema is refused and left alone", "UPDATE schema_version SET version = 99", 1,
       "newer than this kelo-service knows", "SELECT version FROM schema_version", "99"},
  };
  // The first case drops a column and sets the version back to 1; "2 1 1" then means version 2,
  // alice's row kept and the column back. Its message "" is found at position 0 by find, so only
  // the exit code and the check decide that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceHarness service(StoreKind::kPostgres);
    service.AddUser("alice", "pw", "5550100");
    Query(service.Db(), c.before);
    std::string output;
    EXPECT_EQ(service.Admin({"user", "list"}, &output), c.exitCode) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(Query(service.Db(), c.check), c.answer);
  }
}

TEST_F(ServicePostgres, FailedSchemaStepLeavesNothingBehind) {
  const std::string db = server_->NewDatabase();
  // An outbox table with other columns makes the first schema step fail; the process exits 1, and
  // neither users nor schema_version is left behind.
  Query(db, "CREATE TABLE outbox (something INTEGER)");
  std::string output;
  EXPECT_EQ(ChildProcess::Run(ServiceHarness::Program(), {"--db", db, "user", "list"},
                              std::chrono::seconds(30), &output),
            1);
  EXPECT_NE(output.find("cannot bring the schema to version 1"), std::string::npos) << output;
  EXPECT_EQ(
      Query(db,
            "SELECT COUNT(*) FROM information_schema.tables WHERE table_name IN ('users', 'schema_version')"),
      "0");
}

TEST_F(ServicePostgres, BadConnectionStringsAreNamedAtStart) {
  const std::string db = server_->NewDatabase();
  // Takes the text between "host=" and "&user" of the URI, e.g. "/tmp/pg" from
  // "...?host=/tmp/pg&user=...", to build a URI naming a database that does not exist.
  const std::string folder = db.substr(db.find("host=") + 5, db.find("&user") - db.find("host=") - 5);
  struct Case {
    const char* what;
    std::string connection;
    const char* message;
  } cases[] = {
      {"does not parse", "postgresql://alice:hunter2@[::1", "does not parse"},
      {"no server there", "host=/nonexistent-folder dbname=x password=hunter2", "cannot connect to database"},
      {"no such database", "postgresql:///no_such_db?host=" + folder + "&user=postgres&password=hunter2",
       "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string output;
    // Both the admin command and serve must fail with exit code 1, name the problem, and never
    // print the password from the connection string.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--db", c.connection, "user", "list"},
          std::vector<std::string>{"--db", c.connection, "serve", "--listen", "127.0.0.1:0"}}) {
      EXPECT_EQ(ChildProcess::Run(ServiceHarness::Program(), command, std::chrono::seconds(30), &output), 1);
      EXPECT_NE(output.find(c.message), std::string::npos) << output;
      EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
    }
  }
}

TEST_F(ServicePostgres, ExportCopiesASqliteDatabaseWhole) {
  // A harness built without a store kind serves the SQLite database that is exported below.
  ServiceHarness source;
  source.AddUser("alice", "pw", "5550100", {"--free", "5", "--paid", "7", "--firstname", "Alice"});
  source.AddUser("bob", "pw2", "5550200", {"--disabled"});
  source.Start();
  ASSERT_EQ(
      source.Call("AddContact", ItemArgs({{"name", "Dora"}, {"number", "555 9999"}}, "alice", "pw")).Result(),
      1);
  // The text holds a control byte and a high byte, which must be copied unchanged.
  ASSERT_EQ(source.Call("SendMessage", Send("hello\x01\xff")).Result(), 1);
  ASSERT_EQ(
      source.Call("SetUserPrefs", {{"send-no-reminders", "1"}, {"username", "alice"}, {"password", "pw"}})
          .Result(),
      1);
  // The source is stopped before its database is exported.
  source.Stop();
  const auto sourceOutbox = source.Outbox();

  ServiceHarness target(StoreKind::kPostgres);
  std::string output;
  ASSERT_EQ(source.Admin({"export", "--to", target.Db()}, &output), 0) << output;
  // Users, items and outbox rows are counted exactly; user_fields is only checked for its label.
  for (const char* line : {"copied users\t2", "copied items\t1", "copied outbox\t1", "copied user_fields\t"})
    EXPECT_NE(output.find(line), std::string::npos) << output;
  // The copy serves as the original did: same password, credits, contacts and outbox.
  target.Start();
  const ServiceAnswer login = target.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}});
  EXPECT_EQ(login.Result(), 1) << login.body;
  // 7 paid credits less the one send gives 6.
  EXPECT_EQ(login["credits-paid"], "6");
  EXPECT_EQ(login["send-no-reminders"], "1");
  EXPECT_EQ(login["userinfo-firstname"], "Alice");
  EXPECT_EQ(target.Call("LoginUser", {{"username", "bob"}, {"password", "pw2"}}).Result(), -5005);
  const ServiceAnswer items =
      target.Call("GetUserItems", {{"item-type", "ctct"}, {"username", "alice"}, {"password", "pw"}});
  EXPECT_NE(items.body.find("Dora"), std::string::npos) << items.body;
  // New rows follow the copied ones instead of colliding with them.
  ASSERT_EQ(target.Call("SendMessage", Send("after")).Result(), 1);
  const auto targetOutbox = target.Outbox();
  ASSERT_EQ(targetOutbox.size(), 2u);
  EXPECT_EQ(targetOutbox[0].text, sourceOutbox[0].text);
  // Copied rows keep their ids, and a row added afterwards takes the next place instead of
  // colliding with one of them.
  EXPECT_EQ(targetOutbox[0].id, sourceOutbox[0].id);
  EXPECT_EQ(targetOutbox[1].text, "after");

  // A second export would mix two services' accounts: refused, nothing written.
  EXPECT_EQ(source.Admin({"export", "--to", target.Db()}, &output), 1);
  EXPECT_NE(output.find("empty"), std::string::npos) << output;
  EXPECT_EQ(target.Outbox().size(), 2u);
}

TEST_F(ServicePostgres, DatabaseGoneAnswersServerFailedAndComesBackWithoutRestart) {
  ServiceHarness service(StoreKind::kPostgres);
  // 100,000 credits keep the senders from running out during the test.
  const int credits = 100000;
  service.AddUser("alice", "pw", "5550100", {"--paid", std::to_string(credits)});
  service.Start();
  std::atomic<int> confirmed{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      auto client = service.NewClient();
      for (int i = 0; !stop; ++i) {
        const int result =
            service.Call("SendMessage", Send(std::to_string(t) + "-" + std::to_string(i)), client.get())
                .Result();
        (result == 1 ? confirmed : failed)++;
        // While the database is gone, the only other answer allowed is -1004.
        if (result != 1 && result != -1004) ADD_FAILURE() << "answered " << result;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return confirmed > 20; }, std::chrono::seconds(30)));
  ASSERT_TRUE(server_->Kill());
  ASSERT_TRUE(WaitUntil([&] { return failed > 20; }, std::chrono::seconds(30)));
  EXPECT_EQ(service.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}}).Result(), -1004);
  ASSERT_TRUE(server_->Restart());
  // Progress is counted from this point, so at least 20 more confirmed sends must come from the
  // same service process after the database returns.
  const int before = confirmed;
  ASSERT_TRUE(WaitUntil([&] { return confirmed > before + 20; }, std::chrono::seconds(30)));
  stop = true;
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(service.Server().IsRunning());

  // Every confirmed send is in the outbox, and every outbox row was paid for exactly once.
  const int64_t rows = std::stoll(Query(service.Db(), "SELECT COUNT(*) FROM outbox"));
  const int64_t paidInOutbox =
      std::stoll(Query(service.Db(), "SELECT COALESCE(SUM(cost_paid), 0) FROM outbox"));
  const int64_t left = std::stoll(Query(service.Db(), "SELECT credits_paid FROM users"));
  // rows may exceed confirmed, since GE allows a send to be written even when its answer did not
  // reach the client.
  EXPECT_GE(rows, confirmed.load());
  // Credits are conserved: what is left plus what the outbox paid equals the starting 100,000.
  EXPECT_EQ(left + paidInOutbox, credits);
}
}  // namespace
