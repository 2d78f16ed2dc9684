// The service as an operator runs it: killed in the middle of a burst of sends, over
// HTTPS, and through its administration commands.
#include "service/tests/support/RawConnection.h"
#include "service/tests/support/ServiceHarness.h"

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {
using namespace std::string_literals;

// Every field starts at an impossible value, -1 or an empty text. A failed open or query therefore
// shows up in the expectations instead of passing silently.
struct DatabaseState {
  std::string integrity;
  int64_t creditsPaid = -1;
  int64_t outboxRows = -1;
  int64_t outboxPaid = -1;
};

// Reads the service's SQLite file directly, after the server is dead. The open flags carry no
// create flag, so a missing file fails instead of yielding an empty database.
DatabaseState ReadDatabase(const std::string& path) {
  DatabaseState state;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state;
  }
  // Runs one statement and passes its first row to read only if preparing succeeded and a row came
  // back. The statement is finalized on every path.
  auto query = [db](const char* sql, auto&& read) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      read(statement);
    }
    sqlite3_finalize(statement);
  };
  // integrity_check returns the single row "ok" when it finds no problem.
  query("PRAGMA integrity_check",
        [&](sqlite3_stmt* s) { state.integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0)); });
  query("SELECT credits_paid FROM users WHERE name = 'alice'",
        [&](sqlite3_stmt* s) { state.creditsPaid = sqlite3_column_int64(s, 0); });
  // COALESCE makes the sum 0 rather than NULL when the outbox has no rows.
  query("SELECT COUNT(*), COALESCE(SUM(cost_paid), 0) FROM outbox", [&](sqlite3_stmt* s) {
    state.outboxRows = sqlite3_column_int64(s, 0);
    state.outboxPaid = sqlite3_column_int64(s, 1);
  });
  sqlite3_close(db);
  return state;
}

TEST(ServiceRobustness, KillDuringBurstOfSendsLeavesConsistentDatabase) {
  ServiceHarness service;
  // 100000 paid credits, so the burst never runs out and every send costs one paid credit.
  service.AddUser("alice", "pw", "5550100", {"--paid", "100000"});
  service.Start();
  // Sign in once so the senders do not queue behind the first password check.
  ASSERT_EQ(service.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}}).Result(), 1);
  std::atomic<int> confirmed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  // Four threads, each with its own client, send until told to stop or until a non-200 status
  // shows the server has died. Only result 1 counts as confirmed.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      auto client = service.NewClient();
      while (!stop) {
        const ServiceAnswer answer = service.Call(
            "SendMessage", ItemArgs({{"message", "burst"}, {"dest-number", "5559999"}}, "alice", "pw"),
            client.get());
        if (answer.Result() == 1) {
          ++confirmed;
        } else if (answer.status != 200) {
          return;  // the server is gone
        }
      }
    });
  }
  // Waits for at least 50 confirmed sends, then kills the server mid-burst. Sends in flight at the
  // kill may be committed without ever being confirmed.
  ASSERT_TRUE(WaitUntil([&] { return confirmed.load() >= 50; }, std::chrono::seconds(30)));
  service.Server().Kill(SIGKILL);
  ASSERT_TRUE(service.Server().Wait(std::chrono::seconds(10)));
  // Stop is set only after the server is dead. Threads still sending meet failures or see the
  // flag, and end either way.
  stop = true;
  for (auto& sender : senders) sender.join();

  const DatabaseState state = ReadDatabase(service.Db());
  EXPECT_EQ(state.integrity, "ok");
  // Every confirmed send was committed, and credits match the outbox exactly.
  EXPECT_GE(state.outboxRows, confirmed.load());
  // Each committed row paid exactly one credit.
  EXPECT_EQ(state.outboxPaid, state.outboxRows);
  // Balance plus what the rows paid must equal the starting 100000, so no credit was lost or spent
  // without a row.
  EXPECT_EQ(state.creditsPaid + state.outboxPaid, 100000);

  // A restarted service carries on from there.
  service.Start();
  // After the restart a send costs one more paid credit. For example, with 60 rows committed,
  // 99940 becomes 99939.
  const ServiceAnswer after = service.Call(
      "SendMessage", ItemArgs({{"message", "again"}, {"dest-number", "5559999"}}, "alice", "pw"));
  EXPECT_EQ(after.Result(), 1);
  EXPECT_EQ(after["credits-paid"], std::to_string(state.creditsPaid - 1));
}

TEST(ServiceRobustness, ServesOverHttps) {
  ServiceHarness service;
  const std::string cert = service.Env().Path("cert.pem");
  const std::string key = service.Env().Path("key.pem");
  std::string output;
  ASSERT_EQ(ChildProcess::Run("/usr/bin/openssl",
                              {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                               "-days", "2", "-subj", "/CN=127.0.0.1"},
                              std::chrono::seconds(60), &output),
            0)
      << output;
  service.AddUser("alice", "pw", "5550100");
  // The 2-second head timeout is what makes the silent connection below get closed quickly.
  service.Start({"--tls-cert", cert, "--tls-key", key, "--head-timeout", "2"});
  httplib::SSLClient client("127.0.0.1", service.Port());
  // Verification is off because nothing signs the self-signed certificate.
  client.enable_server_certificate_verification(false);
  // With URL encoding off, %70%77 goes out exactly as written and the server has to percent-decode
  // it into the password pw.
  client.set_url_encode(false);
  client.set_keep_alive(true);
  auto answer = client.Get("/api/http/LoginUser/?username=alice&password=%70%77&random=ABCD");
  ASSERT_TRUE(answer);
  EXPECT_EQ(ParseAnswer(answer->status, answer->body).Result(), 1) << answer->body;
  auto again = client.Get("/api/http/Ping/");  // on the kept-alive connection
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "result=1\n");
  // A client that never begins the handshake is let go within the head's time.
  RawConnection silent(service.Port());
  // The server sends nothing and closes on its own once the timeout passes.
  EXPECT_EQ(silent.ReadUntilClosed(), "");
  EXPECT_TRUE(silent.Closed());
  // Plain HTTP on the TLS port gets no answer, rather than an unencrypted one.
  auto plain = service.NewClient()->Get("/api/http/Ping/");
  // A failed request and a non-200 answer are both acceptable here.
  EXPECT_TRUE(!plain || plain->status != 200);
}

TEST(ServiceRobustness, OutboxEscapesControlCharacters) {
  ServiceHarness service;
  // The user name itself carries an escape byte, so user names are checked as well as texts.
  service.AddUser("al\x1b[2Jice", "pw", "5550100", {"--free", "5"});
  service.Start();
  // The s suffix keeps the embedded NUL and everything after it, which a plain literal would cut
  // off. The text mixes a lone C1 byte \x9b, its UTF-8 encoding \xc2\x9b, DEL, CR, tab, newline, a
  // backslash and a valid é.
  const std::string text = "red\x1b[31m\x9b\rback\x00nul\x7f\xc2\x9btab\tnew\nslash\\ \xc3\xa9"s;
  ASSERT_EQ(
      service
          .Call("SendMessage", ItemArgs({{"message", text}, {"dest-number", "myself"}}, "al\x1b[2Jice", "pw"))
          .Result(),
      1);
  std::string output;
  ASSERT_EQ(service.Admin({"outbox"}, &output), 0);
  for (unsigned char c : output) {
    // Every byte of the listing must be a tab, a newline or at least 0x20 other than DEL. Bytes
    // from 0x80 up pass, which lets the UTF-8 é through.
    EXPECT_TRUE(c >= 0x20 ? c != 0x7f : c == '\t' || c == '\n') << "raw control byte " << int(c);
  }
  const auto rows = service.Outbox();
  ASSERT_EQ(rows.size(), 1u) << output;
  EXPECT_EQ(rows[0].user, "al\\e[2Jice");
  EXPECT_EQ(rows[0].text, "red\\e[31m\\x9b\\rback\\x00nul\\x7f\\u{9b}tab\\tnew\\nslash\\\\ \xc3\xa9");

  std::string users;
  ASSERT_EQ(service.Admin({"user", "list"}, &users), 0);
  // The user listing escapes names the same way and separates its columns with tabs.
  EXPECT_NE(users.find("al\\e[2Jice\t5550100\t"), std::string::npos) << users;
}

TEST(ServiceRobustness, AdministrationCommands) {
  ServiceHarness service;
  service.AddUser("alice", "pw", "5550100", {"--free", "3"});
  // Each case is an administration command and the exit code it should give. Going by the cases, 1
  // means the command was well formed but the state was wrong, 2 means bad usage and 0 means
  // success.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {"duplicate user", {"user", "add", "alice", "x", "--phone", "1"}, 1},
      {"no phone", {"user", "add", "bob", "x"}, 2},
      {"negative credits", {"user", "add", "bob", "x", "--phone", "1", "--free", "-4"}, 2},
      {"unknown option", {"user", "add", "bob", "x", "--phone", "1", "--vip"}, 2},
      {"credits of nobody", {"user", "credits", "nobody", "--free", "1", "--paid", "1"}, 1},
      {"credits not numbers", {"user", "credits", "alice", "--free", "many", "--paid", "1"}, 2},
      {"set credits", {"user", "credits", "alice", "--free", "7", "--paid", "2"}, 0},
      {"unknown command", {"frobnicate"}, 2},
      {"serve with a bad address", {"serve", "--listen", "127.0.0.1"}, 2},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(service.Admin(c.args, &output), c.exitCode) << c.what << ": " << output;
  }
  std::string list;
  ASSERT_EQ(service.Admin({"user", "list"}, &list), 0);
  // alice's row holds her phone, two zero columns, then the 7 and 2 set by the "set credits" case.
  EXPECT_NE(list.find("alice\t5550100\t0\t0\t7\t2\t"), std::string::npos) << list;

  // Both changes are made before the service starts.
  ASSERT_EQ(service.Admin({"user", "disable", "alice"}), 0);
  ASSERT_EQ(service.Admin({"user", "password", "alice", "new"}), 0);
  service.Start();
  // The right password on a disabled account gives -5005.
  EXPECT_EQ(service.Call("LoginUser", {{"username", "alice"}, {"password", "new"}}).Result(), -5005);
  // The old password gives -2003 even though the account is disabled.
  EXPECT_EQ(service.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}}).Result(), -2003);
  // Enabling the account while the service runs takes effect on the very next login.
  ASSERT_EQ(service.Admin({"user", "enable", "alice"}), 0);
  EXPECT_EQ(service.Call("LoginUser", {{"username", "alice"}, {"password", "new"}}).Result(), 1);
}
}  // namespace
