/*
 * Starts kelo-service as a child process on either a SQLite file inside an isolated environment or
 * a new database on the shared PostgreSQL test server, and reads its real port from the "listening
 * on" line it prints. Requests are built as GET paths whose query values are percent-escaped here,
 * and answers are split into name=value pairs in a ServiceAnswer. Administration commands run the
 * same program with "--db" first; they add users before the server starts and read the outbox back
 * as tab-separated rows. The expected order is: construct, check SkipReason, add users, Start,
 * then Call or GetPath; Stop also runs from the destructor.
 */
#pragma once
// Runs a real kelo-service on a free loopback port with a fresh database, and talks to it
// over HTTP the way the client does: one GET per command, values escaped, answer lines read.
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "service/tests/support/PostgresServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using Args = std::vector<std::pair<std::string, std::string>>;

struct ServiceAnswer {
  int status = 0;  // HTTP status, -1 when the exchange failed
  std::string body;
  std::map<std::string, std::string> pairs;  // later lines replace earlier ones

  // -10002 stands for an answer with no "result" line at all; std::stoi throws if the value is not
  // a number.
  int Result() const {
    auto found = pairs.find("result");
    return found == pairs.end() ? -10002 : std::stoi(found->second);
  }
  // A missing name and an empty value both give an empty string here; use Has to tell them apart.
  std::string operator[](const std::string& name) const {
    auto found = pairs.find(name);
    return found == pairs.end() ? std::string() : found->second;
  }
  bool Has(const std::string& name) const { return pairs.count(name) > 0; }
};

// Escapes every byte except letters, digits and "-._~", with lower-case hex digits.
inline std::string EscapeValue(const std::string& value) {
  // Each byte is escaped on its own, so multi-byte UTF-8 stays byte for byte: a space (0x20)
  // becomes "%20", and "é" (0xC3 0xA9) becomes "%c3%a9", the high nibble first.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keeps the given order and any repeated names; names are not escaped. Example: {{"a","x
// y"},{"b","1"}} gives "a=x%20y&b=1".
inline std::string QueryText(const Args& args) {
  std::string query;
  for (const auto& [name, value] : args) {
    if (!query.empty()) query += '&';
    query += name + "=" + EscapeValue(value);
  }
  return query;
}

// Splits the body at '\n' and cuts each line at its first '=', so "text=a=b" stores "a=b" under
// "text". Lines without '=' are skipped, and a trailing '\r' would stay in the value.
inline ServiceAnswer ParseAnswer(int status, const std::string& body) {
  ServiceAnswer answer;
  answer.status = status;
  answer.body = body;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) answer.pairs[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return answer;
}

enum class StoreKind { kSqlite, kPostgres };

// Name generator for parameterized tests, so the test names end in "Sqlite" or "Postgres".
inline std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kSqlite ? "Sqlite" : "Postgres";
}

// The eleven fields follow the column order of the outbox command's output; Outbox fills them cell
// by cell.
struct OutboxRow {
  std::string id, created, due, state, user, kind, destination, costFree, costPaid, text, detail;
};

class ServiceHarness {
 public:
  // By default the database is a file path inside the isolated environment, i.e. a SQLite store.
  ServiceHarness() : db_(env_.Path("service.db")) {}
  // With kPostgres the database is a fresh one on the shared test server; when that server
  // cannot run, SkipReason says why and the test should skip.
  explicit ServiceHarness(StoreKind kind) : ServiceHarness() {
    if (kind != StoreKind::kPostgres) return;
    PostgresServer* server = PostgresServer::Shared(&skipReason_);
    // When the shared server cannot run, db_ is left empty; callers must check SkipReason before
    // starting or administering.
    db_ = server ? server->NewDatabase() : std::string();
  }
  ~ServiceHarness() { Stop(); }

  const std::string& Db() const { return db_; }
  // Another service process on the same database as another harness.
  void ShareDatabase(const ServiceHarness& other) { db_ = other.db_; }
  const std::string& SkipReason() const { return skipReason_; }
  IsolatedEnvironment& Env() { return env_; }
  static std::string Program() { return std::string(KELO_BIN_DIR) + "/kelo-service"; }

  // Runs an administration command on this database; returns the exit code.
  int Admin(const std::vector<std::string>& args, std::string* output = nullptr) {
    // "--db" must come before the subcommand, so the caller's arguments are appended after it.
    std::vector<std::string> all = {"--db", db_};
    all.insert(all.end(), args.begin(), args.end());
    return ChildProcess::Run(Program(), all, std::chrono::seconds(30), output);
  }

  void AddUser(const std::string& name, const std::string& password, const std::string& phone,
               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"user", "add", name, password, "--phone", phone};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string output;
    ASSERT_EQ(Admin(args, &output), 0) << output;
  }

  void Start(const std::vector<std::string>& extra = {}) {
    // Port 0 lets the system pick a free port; the chosen one is only known from the server's
    // output.
    std::vector<std::string> args = {"--db", db_, "serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ChildProcess>(Program(), args);
    server_->Start();
    const std::string marker = "listening on ";
    // Also stops waiting when the process exits, so a server that fails at startup does not take
    // the full 20 seconds; the next assertion then shows its output.
    ASSERT_TRUE(WaitUntil(
        [&] { return server_->Output().find(marker) != std::string::npos || !server_->IsRunning(); },
        std::chrono::seconds(20)));
    const std::string output = server_->Output();
    const size_t at = output.find(marker);
    ASSERT_NE(at, std::string::npos) << output;
    const size_t colon = output.find(':', output.find("//", at) + 2);
    port_ = std::stoi(output.substr(colon + 1));
    ASSERT_GT(port_, 0) << output;
  }

  // Sends SIGTERM and allows ten seconds before SIGKILL. Stop does nothing when the server was
  // never started or has already stopped, so calling it twice is harmless.
  void Stop() {
    if (server_ && server_->IsRunning()) {
      server_->Kill(SIGTERM);
      if (!server_->Wait(std::chrono::seconds(10))) server_->Kill(SIGKILL);
      server_->Wait(std::chrono::seconds(10));
    }
  }

  ChildProcess& Server() { return *server_; }
  int Port() const { return port_; }

  std::unique_ptr<httplib::Client> NewClient() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // The query is already escaped by QueryText; letting httplib encode the path as well would
    // escape the '%' signs a second time.
    client->set_url_encode(false);
    // Keep-alive lets a client passed to several Calls reuse one connection.
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(30, 0);
    return client;
  }

  // Without a client, a temporary one is made for this request only. A request that gets no HTTP
  // response comes back with status -1 and no pairs.
  ServiceAnswer GetPath(const std::string& path, httplib::Client* client = nullptr) {
    std::unique_ptr<httplib::Client> own;
    if (!client) {
      own = NewClient();
      client = own.get();
    }
    auto result = client->Get(path.c_str());
    if (!result) return ServiceAnswer{-1, {}, {}};
    return ParseAnswer(result->status, result->body);
  }

  ServiceAnswer Call(const std::string& command, const Args& args, httplib::Client* client = nullptr) {
    // Example: Call("LoginUser", {{"username","ann"}}) requests
    // "/api/http/LoginUser/?username=ann".
    return GetPath("/api/http/" + command + "/?" + QueryText(args), client);
  }

  std::vector<OutboxRow> Outbox(const std::string& user = {}) {
    std::vector<std::string> args = {"outbox"};
    if (!user.empty()) args.insert(args.end(), {"--user", user});
    std::string output;
    EXPECT_EQ(Admin(args, &output), 0) << output;
    std::vector<OutboxRow> rows;
    // The first output line is a heading. Only lines that split into exactly eleven tab-separated
    // cells become rows, so blank or malformed lines are dropped.
    size_t start = output.find('\n') + 1;  // after the heading
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      std::vector<std::string> cells;
      const std::string line = output.substr(start, end - start);
      size_t cellStart = 0;
      for (;;) {
        size_t tab = line.find('\t', cellStart);
        cells.push_back(
            line.substr(cellStart, tab == std::string::npos ? std::string::npos : tab - cellStart));
        if (tab == std::string::npos) break;
        cellStart = tab + 1;
      }
      if (cells.size() == 11) {
        rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6], cells[7],
                        cells[8], cells[9], cells[10]});
      }
      start = end + 1;
    }
    return rows;
  }

 private:
  IsolatedEnvironment env_;
  std::string db_;
  std::string skipReason_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

// The common arguments of an item command, in the client's order.
inline Args ItemArgs(Args specific, const std::string& user, const std::string& password,
                     const std::string& paidLimit = "-1") {
  // The four common arguments always come after the command-specific ones; "-1" is the default for
  // both cost arguments.
  specific.emplace_back("send-cost-free", "-1");
  specific.emplace_back("send-cost-paid", paidLimit);
  specific.emplace_back("username", user);
  specific.emplace_back("password", password);
  return specific;
}
