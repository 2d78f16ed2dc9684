#pragma once
// A throwaway PostgreSQL server for the service tests: initdb into a temporary folder,
// listening only on a Unix socket inside it, started at the first test that needs it and
// stopped (folder and all) when the test program ends, also after failures. Each test gets
// a fresh database. Tests skip only when the server programs are not installed.
#include "platform/tests/support/ChildProcess.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

class PostgresServer {
 public:
  // The shared server, started on first use; nullptr with the reason when it cannot run.
  static PostgresServer* Shared(std::string* why) {
    static std::unique_ptr<PostgresServer> server;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
      tried = true;
      auto candidate = std::unique_ptr<PostgresServer>(new PostgresServer());
      if (candidate->Setup(&failure)) server = std::move(candidate);
    }
    if (!server) *why = failure;
    return server.get();
  }
  ~PostgresServer() { Shutdown(); }

  // Stops the server as a crash would, and starts it again on the same data.
  bool Kill() { return Control({"stop", "-m", "immediate"}); }
  bool Restart() {
    return Control({"start", "-w", "-t", "60", "-l", folder_ + "/log", "-o", ServerOptions()});
  }

  // A new empty database; its URI.
  std::string NewDatabase() {
    static int counter = 0;
    const std::string name = "kelo_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    Exec(Uri("postgres"), "CREATE DATABASE " + name);
    return Uri(name);
  }
  std::string Uri(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + folder_ + "&user=postgres";
  }
  // Runs SQL on a database; returns libpq's error, empty on success.
  static std::string Exec(const std::string& uri, const std::string& sql, std::string* firstValue = nullptr) {
    PGconn* connection = PQconnectdb(uri.c_str());
    std::string error;
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQerrorMessage(connection);
    if (firstValue && status == PGRES_TUPLES_OK && PQntuples(result) > 0)
      *firstValue = PQgetvalue(result, 0, 0);
    PQclear(result);
    PQfinish(connection);
    return error;
  }

 private:
  PostgresServer() = default;

  static std::string FindBinaries() {
    const std::filesystem::path root = "/usr/lib/postgresql";
    std::string best;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
      const std::string bin = entry.path().string() + "/bin";
      if (std::filesystem::exists(bin + "/initdb") && std::filesystem::exists(bin + "/pg_ctl") && bin > best)
        best = bin;
    }
    return best;
  }

  std::string ServerOptions() const {
    return "-c listen_addresses='' -c unix_socket_directories=" + folder_ +
           " -c fsync=off -c max_connections=300";
  }

  // initdb and the server refuse to run as root: then they run as the "postgres" account.
  bool RunAsOwner(const std::string& program, std::vector<std::string> args, std::string* output) {
    if (getuid() == 0) {
      args.insert(args.begin(), {"-u", owner_, "--", program});
      return ChildProcess::Run("/usr/sbin/runuser", args, std::chrono::seconds(120), output) == 0;
    }
    return ChildProcess::Run(program, args, std::chrono::seconds(120), output) == 0;
  }

  bool Control(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-D", folder_ + "/data"});
    std::string output;
    return RunAsOwner(bin_ + "/pg_ctl", args, &output);
  }

  bool Setup(std::string* why) {
    bin_ = FindBinaries();
    if (bin_.empty()) {
      *why = "PostgreSQL server programs (initdb, pg_ctl) are not installed";
      return false;
    }
    char pattern[] = "/tmp/kelo-pg-XXXXXX";
    if (!mkdtemp(pattern)) {
      *why = "cannot make a temporary folder";
      return false;
    }
    folder_ = pattern;
    if (getuid() == 0) {
      const passwd* account = getpwnam(owner_.c_str());
      if (!account || chown(folder_.c_str(), account->pw_uid, account->pw_gid) != 0) {
        *why = "running as root and no \"postgres\" account to run the server as";
        return false;
      }
    }
    std::string output;
    if (!RunAsOwner(bin_ + "/initdb",
                    {"-D", folder_ + "/data", "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8"},
                    &output)) {
      *why = "initdb failed: " + output;
      return false;
    }
    if (!Restart()) {
      *why = "the PostgreSQL server did not start: see " + folder_ + "/log";
      return false;
    }
    started_ = true;
    return true;
  }

  void Shutdown() {
    if (started_) Control({"stop", "-m", "immediate"});
    started_ = false;
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  std::string bin_;
  std::string folder_;
  std::string owner_ = "postgres";
  bool started_ = false;
};
