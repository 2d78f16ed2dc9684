/*
 * Turns the command line into one of four actions. Run strips the global --db and --durable
 * options wherever they appear, fills in a default database path, and hands the first remaining
 * word to Serve, User, Outbox or Export. Each action parses its own options with ParseArgs, checks
 * numbers with ParseNumber, and opens a store through OpenStore: PostgreSQL when the --db value is
 * a connection string, SQLite otherwise. Messages go to out_ and err_. Malformed arguments mostly
 * exit with 2, failures after parsing with 1, and success with 0.
 */
#include "service/ServiceProgram.h"

#include "service/ControlEscape.h"
#include "service/DeliveryWorker.h"
#include "service/PasswordHasher.h"
#include "service/PgServiceStore.h"
#include "service/ServiceServer.h"
#include "service/SqliteServiceStore.h"
#include "service/StoreExporter.h"

#include <pthread.h>
#include <sodium.h>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace {
// Upper bound for --head-timeout; Serve rejects values outside 1 to 300 seconds before anything is
// opened.
const int64_t kMaxHeadTimeoutSeconds = 300;

// positional holds words not starting with "--". values keeps one entry per value option, so a
// repeated option keeps the last value given. flags records which stand-alone options appeared.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

// Options named in valueOptions take the next argument; those in flagOptions stand alone.
bool ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& valueOptions,
               const std::set<std::string>& flagOptions, ParsedArgs* parsed, std::string* error) {
  // An argument counts as an option only if it is longer than two characters and starts with "--",
  // so a bare "--" or "-x" lands in positional. Example: {"--user", "bob", "x"} with --user as a
  // value option gives values["--user"] = "bob" and positional {"x"}.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      if (flagOptions.count(arg)) {
        parsed->flags.insert(arg);
      } else if (valueOptions.count(arg)) {
        if (i + 1 >= args.size()) {
          *error = arg + " needs a value";
          return false;
        }
        // The next argument is taken as the value even if it starts with "--", so "--phone
        // --verified" stores "--verified" as the phone.
        parsed->values[arg] = args[++i];
      } else {
        *error = "unknown option " + arg;
        return false;
      }
    } else {
      parsed->positional.push_back(arg);
    }
  }
  return true;
}

// from_chars rejects a leading "+" or whitespace, and numbers too large for int64_t come back as
// result_out_of_range. The ptr check rejects trailing text such as "12abc". A leading "-" is
// accepted, so every caller checks its own range.
std::optional<int64_t> ParseNumber(const std::string& text) {
  int64_t value = 0;
  auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Uses $XDG_DATA_HOME when it is set and non-empty, else $HOME/.local/share, else ./.local/share.
// For example, HOME=/home/a gives /home/a/.local/share/kelo/kelo-service.db.
std::string DefaultDatabasePath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string folder;
  if (data && *data) {
    folder = data;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home ? home : ".") + "/.local/share";
  }
  return folder + "/kelo/kelo-service.db";
}

// Formats seconds since the epoch as UTC in ISO 8601, e.g. 0 becomes 1970-01-01T00:00:00Z. For
// four-digit years that is 20 characters plus the terminator, well within the buffer.
std::string FormatTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Each byte from randombytes_uniform(256) is a value from 0 to 255, written as its high nibble
// then its low nibble in lowercase hex. So 16 bytes give a 32-character string.
std::string RandomHex(size_t bytes) {
  std::string key;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const uint32_t b = randombytes_uniform(256);
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Pairs an option with a pointer to a ServiceUser member, so "user add" assigns every numeric
// option in one loop with user.*option.field. An entry added to the table below is both accepted
// by the parser and stored.
struct NumberOption {
  const char* name;
  int64_t ServiceUser::*field;
};
const NumberOption kNumberOptions[] = {
    {"--free", &ServiceUser::creditsFree},
    {"--paid", &ServiceUser::creditsPaid},
    {"--text-cost-free", &ServiceUser::textCostFree},
    {"--text-cost-paid", &ServiceUser::textCostPaid},
    {"--ctct-cost-free", &ServiceUser::ctctCostFree},
    {"--ctct-cost-paid", &ServiceUser::ctctCostPaid},
    {"--text-length-max", &ServiceUser::textLengthMax},
    {"--text-length-firstheader", &ServiceUser::textLengthFirstHeader},
    {"--text-length-lastheader", &ServiceUser::textLengthLastHeader},
    {"--text-length-splitheader", &ServiceUser::textLengthSplitHeader},
};
// Maps each profile option to its key in ServiceUser::info; only options actually given are
// written.
const std::pair<const char*, const char*> kInfoOptions[] = {
    {"--firstname", "userinfo-firstname"},
    {"--lastname", "userinfo-lastname"},
    {"--email", "userinfo-email"},
    {"--country", "userinfo-country"},
    {"--provider", "userinfo-serviceprovider"},
    {"--phone-make", "userinfo-phonemake"},
    {"--phone-model", "userinfo-phonemodel"},
    {"--language", "userinfo-language"},
};
}  // namespace

// Writes the synopsis to err_ and returns 2, which callers pass straight back as the exit code.
int CServiceProgram::Usage() {
  err_ << "usage: kelo-service [--db PATH|CONNECTION] [--durable] COMMAND ...\n"
          "  serve [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE] [--packs DIR]\n"
          "        [--deliver-command CMD] [--threads N] [--low-credits N]\n"
          "        [--connections-per-address N] [--head-timeout SECONDS]\n"
          "  user add NAME PASSWORD --phone NUMBER [--verified] [--disabled] [--free N] [--paid N]\n"
          "        [--firstname X] [--lastname X] [--email X] [--country X] [--provider X]\n"
          "        [--phone-make X] [--phone-model X] [--language X] [--text-cost-free N]\n"
          "        [--text-cost-paid N] [--ctct-cost-free N] [--ctct-cost-paid N] [--text-length-max N]\n"
          "        [--text-length-firstheader N] [--text-length-lastheader N] [--text-length-splitheader N]\n"
          "  user list\n"
          "  user credits NAME --free N --paid N\n"
          "  user disable NAME | user enable NAME\n"
          "  user password NAME PASSWORD\n"
          "  outbox [--user NAME]\n"
          "  export --to CONNECTION   (copies the SQLite database --db names into an empty PostgreSQL one)\n"
          "CONNECTION: a PostgreSQL URI (postgresql://...) or \"keyword=value ...\" string.\n"
          "A PASSWORD of \"-\" is read from the first line of standard input.\n";
  return 2;
}

int CServiceProgram::Run(const std::vector<std::string>& all) {
  std::vector<std::string> args;
  for (size_t i = 0; i < all.size(); ++i) {
    // Global options are pulled out wherever they appear, even after the command word. A trailing
    // "--db" with no value stays in args and reaches the command's own parser, which reports it as
    // an unknown option.
    if (all[i] == "--db" && i + 1 < all.size()) {
      dbPath_ = all[++i];
    } else if (all[i] == "--durable") {
      durable_ = true;
    } else {
      args.push_back(all[i]);
    }
  }
  if (args.empty()) return Usage();
  // Only the default path gets its directory created. An error is deliberately ignored here, so
  // any problem appears only when the store is opened.
  if (dbPath_.empty()) {
    dbPath_ = DefaultDatabasePath();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(dbPath_).parent_path(), ignored);
  }
  // Copied by value because the erase on the next line shifts the vector and would change what a
  // reference to args[0] sees.
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "serve") return Serve(args);
  if (command == "user") return User(args);
  if (command == "outbox") return Outbox(args);
  if (command == "export") return Export(args);
  return Usage();
}

namespace {
// The administration commands use one connection at a time; "serve" one per request
// thread and one for the delivery worker.
const int kAdminConnections = 1;
const int kWorkerConnections = 1;

using Opener = CSqliteServiceStore::Opener;

// Picks the backend from the form of db. connections is passed only to PostgreSQL. SQLite gets the
// opener role and a durability level instead: --durable selects kPowerLoss, otherwise
// kProcessCrash. On failure the error is written to err and null is returned.
std::unique_ptr<CServiceStore> OpenStore(const std::string& db, bool durable, Opener opener, int connections,
                                         std::ostream& err) {
  std::string error;
  std::unique_ptr<CServiceStore> store;
  if (CPgServiceStore::IsConnectionString(db)) {
    store = CPgServiceStore::Open(db, connections, &error);
  } else {
    store = CSqliteServiceStore::Open(
        db,
        durable ? CSqliteServiceStore::Durability::kPowerLoss : CSqliteServiceStore::Durability::kProcessCrash,
        opener, &error);
  }
  if (!store) err << "kelo-service: " << error << "\n";
  return store;
}
}  // namespace

int CServiceProgram::Serve(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args,
                 {"--listen", "--tls-cert", "--tls-key", "--packs", "--deliver-command", "--threads",
                  "--low-credits", "--connections-per-address", "--head-timeout"},
                 {}, &parsed, &error) ||
      !parsed.positional.empty()) {
    err_ << "kelo-service serve: " << (error.empty() ? "unexpected argument" : error) << "\n";
    return Usage();
  }
  ListenOptions listen;
  const std::string address = parsed.values.count("--listen") ? parsed.values["--listen"] : "127.0.0.1:8080";
  const size_t colon = address.rfind(':');
  const auto port = colon == std::string::npos ? std::nullopt : ParseNumber(address.substr(colon + 1));
  // Port 0 passes this check and is handed to Bind as is.
  if (!port || *port < 0 || *port > 65535) {
    err_ << "kelo-service serve: --listen wants HOST:PORT\n";
    return 2;
  }
  listen.host = address.substr(0, colon);
  // Brackets are stripped only when something lies between them; "[]" stays as written.
  if (listen.host.size() > 2 && listen.host.front() == '[' && listen.host.back() == ']') {
    listen.host = listen.host.substr(1, listen.host.size() - 2);
  }
  listen.port = static_cast<int>(*port);
  // operator[] inserts an empty string for an absent option, so tlsCert and tlsKey are empty
  // unless given.
  listen.tlsCert = parsed.values["--tls-cert"];
  listen.tlsKey = parsed.values["--tls-key"];
  if (parsed.values.count("--threads")) {
    const auto threads = ParseNumber(parsed.values["--threads"]);
    if (!threads || *threads < 1 || *threads > 1024) {
      err_ << "kelo-service serve: --threads wants 1 to 1024\n";
      return 2;
    }
    listen.threads = static_cast<int>(*threads);
  }
  if (parsed.values.count("--connections-per-address")) {
    const auto perAddress = ParseNumber(parsed.values["--connections-per-address"]);
    // The upper bound is the default connectionsTotal in listen.limits, which no option here
    // changes.
    if (!perAddress || *perAddress < 1 || *perAddress > listen.limits.connectionsTotal) {
      err_ << "kelo-service serve: --connections-per-address wants 1 to " << listen.limits.connectionsTotal
           << "\n";
      return 2;
    }
    listen.limits.connectionsPerAddress = static_cast<int>(*perAddress);
  }
  if (parsed.values.count("--head-timeout")) {
    const auto seconds = ParseNumber(parsed.values["--head-timeout"]);
    if (!seconds || *seconds < 1 || *seconds > kMaxHeadTimeoutSeconds) {
      err_ << "kelo-service serve: --head-timeout wants 1 to " << kMaxHeadTimeoutSeconds << " seconds\n";
      return 2;
    }
    listen.limits.headTimeout = std::chrono::seconds(*seconds);
  }
  ServiceOptions options;
  // Empty when --packs is absent, for the same operator[] reason as the TLS files.
  options.packsFolder = parsed.values["--packs"];
  if (parsed.values.count("--low-credits")) {
    const auto low = ParseNumber(parsed.values["--low-credits"]);
    // Zero is allowed.
    if (!low || *low < 0) {
      err_ << "kelo-service serve: --low-credits wants a number\n";
      return 2;
    }
    options.lowPremiumCredits = *low;
  }

  // Signals are taken by one thread with sigwait; every other thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // One connection per request thread plus one for the delivery worker; for example, --threads 8
  // opens 9.
  auto store = OpenStore(dbPath_, durable_, Opener::kServer, listen.threads + kWorkerConnections, err_);
  if (!store) return 1;
  CServiceCommands commands(*store, options);
  CDeliveryWorker deliverer(*store, parsed.values["--deliver-command"]);
  // Lets a queued send wake the worker immediately instead of leaving it until the worker next
  // looks.
  commands.SetQueuedCallback([&deliverer] { deliverer.Wake(); });
  CServiceServer server(commands);
  // Binding happens before deliverer.Start, so a bind failure returns without a running worker to
  // stop.
  if (!server.Bind(listen, &error)) {
    err_ << "kelo-service serve: " << error << "\n";
    return 1;
  }
  deliverer.Start();
  // The thread waits for SIGINT or SIGTERM, then Stop makes server.Run return on the main thread.
  std::thread signalThread([&server, stopSignals] {
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    server.Stop();
  });
  out_ << "kelo-service listening on " << server.BaseUrl() << "/api/http/" << std::endl;
  server.Run();
  // If Run returned for another reason, the signal thread is still in sigwait. Sending it SIGTERM,
  // which stays pending because it is blocked, lets sigwait return so join completes.
  pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  // The worker is stopped last, after the server has stopped taking requests.
  deliverer.Stop();
  return 0;
}

int CServiceProgram::User(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string action = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Built from the two option tables so the parser accepts exactly the options the assignment
  // loops read.
  std::set<std::string> valueOptions = {"--phone"};
  for (const auto& option : kNumberOptions) valueOptions.insert(option.name);
  for (const auto& option : kInfoOptions) valueOptions.insert(option.first);
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(rest, valueOptions, {"--verified", "--disabled"}, &parsed, &error)) {
    err_ << "kelo-service user: " << error << "\n";
    return 2;
  }
  // A password of "-" is read as one line from standard input, and a trailing carriage return from
  // CRLF input is dropped.
  auto readPassword = [this](std::string password) {
    if (password == "-") {
      std::getline(std::cin, password);
      if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    return password;
  };

  if (action == "add") {
    if (parsed.positional.size() != 2 || !parsed.values.count("--phone")) {
      err_ << "kelo-service user add: wants NAME PASSWORD --phone NUMBER\n";
      return 2;
    }
    ServiceUser user;
    user.name = parsed.positional[0];
    const std::string password = readPassword(parsed.positional[1]);
    if (user.name.empty() || password.empty()) {
      err_ << "kelo-service user add: the name and the password may not be empty\n";
      return 2;
    }
    user.phone = parsed.values["--phone"];
    user.verified = parsed.flags.count("--verified") > 0;
    user.disabled = parsed.flags.count("--disabled") > 0;
    for (const auto& option : kNumberOptions) {
      if (!parsed.values.count(option.name)) continue;
      const auto value = ParseNumber(parsed.values[option.name]);
      if (!value || *value < 0) {
        err_ << "kelo-service user add: " << option.name << " wants a number of at least 0\n";
        return 2;
      }
      user.*option.field = *value;
    }
    for (const auto& [option, field] : kInfoOptions) {
      if (parsed.values.count(option)) user.info[field] = parsed.values[option];
    }
    // Every new account starts with send-no-reminders set to "0".
    user.prefs["send-no-reminders"] = "0";
    // The store is opened only after all arguments have been checked, so bad input never touches
    // the database.
    auto store = OpenStore(dbPath_, durable_, Opener::kAdministration, kAdminConnections, err_);
    if (!store) return 1;
    user.passwordHash = CPasswordHasher::Hash(password);
    user.userKey = RandomHex(16);
    // An empty result from Hash is treated as a hashing failure.
    if (user.passwordHash.empty()) {
      err_ << "kelo-service user add: cannot hash the password\n";
      return 1;
    }
    // A duplicate name gets its own message; every other non-OK status gets the generic one.
    const StoreStatus status = store->AddUser(user);
    if (status == StoreStatus::kDuplicate) {
      err_ << "kelo-service user add: a user named " << user.name << " exists already\n";
      return 1;
    }
    if (status != StoreStatus::kOk) {
      err_ << "kelo-service user add: cannot store the user\n";
      return 1;
    }
    out_ << "added " << user.name << "\n";
    return 0;
  }

  // The remaining actions share one store and the report lambda: kNotFound and other failures exit
  // with 1, kOk with 0.
  auto store = OpenStore(dbPath_, durable_, Opener::kAdministration, kAdminConnections, err_);
  if (!store) return 1;
  auto report = [this, &action](StoreStatus status, const std::string& name) {
    if (status == StoreStatus::kNotFound) {
      err_ << "kelo-service user " << action << ": no user named " << name << "\n";
      return 1;
    }
    if (status != StoreStatus::kOk) {
      err_ << "kelo-service user " << action << ": cannot store the change\n";
      return 1;
    }
    return 0;
  };
  // "list" with extra arguments falls through to Usage. Names and phones pass through
  // EscapeControls before going into the tab-separated rows, and the booleans print as 1 or 0.
  if (action == "list" && parsed.positional.empty()) {
    out_ << "name\tphone\tverified\tdisabled\tcredits-free\tcredits-paid\tuserkey\n";
    for (const auto& user : store->ListUsers()) {
      out_ << EscapeControls(user.name) << "\t" << EscapeControls(user.phone) << "\t" << user.verified << "\t"
           << user.disabled << "\t" << user.creditsFree << "\t" << user.creditsPaid << "\t" << user.userKey
           << "\n";
    }
    return 0;
  }
  if (action == "credits" && parsed.positional.size() == 1) {
    // A missing option reads as "", which ParseNumber rejects, so --free and --paid are both
    // required.
    const auto free = ParseNumber(parsed.values["--free"]);
    const auto paid = ParseNumber(parsed.values["--paid"]);
    if (!free || !paid || *free < 0 || *paid < 0) {
      err_ << "kelo-service user credits: wants --free N --paid N, each at least 0\n";
      return 2;
    }
    return report(store->SetCredits(parsed.positional[0], *free, *paid), parsed.positional[0]);
  }
  if ((action == "disable" || action == "enable") && parsed.positional.size() == 1) {
    // action == "disable" disables the account; "enable" passes false.
    return report(store->SetDisabled(parsed.positional[0], action == "disable"), parsed.positional[0]);
  }
  if (action == "password" && parsed.positional.size() == 2) {
    const std::string password = readPassword(parsed.positional[1]);
    // An empty password skips hashing, so one check covers both empty input and a failed hash, and
    // both exit with 2.
    const std::string hash = password.empty() ? std::string() : CPasswordHasher::Hash(password);
    if (hash.empty()) {
      err_ << "kelo-service user password: the password may not be empty\n";
      return 2;
    }
    return report(store->SetPasswordHash(parsed.positional[0], hash), parsed.positional[0]);
  }
  return Usage();
}

int CServiceProgram::Outbox(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, {"--user"}, {}, &parsed, &error) || !parsed.positional.empty()) {
    err_ << "kelo-service outbox: " << (error.empty() ? "unexpected argument" : error) << "\n";
    return 2;
  }
  auto store = OpenStore(dbPath_, durable_, Opener::kAdministration, kAdminConnections, err_);
  if (!store) return 1;
  // With no --user, ListOutbox receives nullopt.
  std::optional<std::string> user;
  if (parsed.values.count("--user")) user = parsed.values["--user"];
  // The header order matches the field order of each row below; times print in UTC.
  out_ << "id\tcreated\tdue\tstate\tuser\tkind\tdestination\tcost-free\tcost-paid\ttext\tdetail\n";
  for (const auto& d : store->ListOutbox(user)) {
    out_ << d.id << "\t" << FormatTime(d.createdAt) << "\t" << FormatTime(d.dueAt) << "\t" << d.state << "\t"
         << EscapeControls(d.userName) << "\t" << EscapeControls(d.kind) << "\t"
         << EscapeControls(d.destination) << "\t" << d.costFree << "\t" << d.costPaid << "\t"
         << EscapeControls(d.body) << "\t" << EscapeControls(d.detail) << "\n";
  }
  return 0;
}

int CServiceProgram::Export(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, {"--to"}, {}, &parsed, &error) || !parsed.positional.empty() || !parsed.values.count("--to")) {
    err_ << "kelo-service export: " << (error.empty() ? "wants --to CONNECTION" : error) << "\n";
    return 2;
  }
  // Only one direction is supported: from a SQLite file named by --db to a PostgreSQL connection
  // named by --to.
  if (CPgServiceStore::IsConnectionString(dbPath_) || !CPgServiceStore::IsConnectionString(parsed.values["--to"])) {
    err_ << "kelo-service export: copies from a SQLite file (--db PATH) to PostgreSQL (--to CONNECTION)\n";
    return 2;
  }
  // A missing source file is reported before any connection to the target is made.
  if (!std::filesystem::exists(dbPath_)) {
    err_ << "kelo-service export: no database file " << dbPath_ << "\n";
    return 1;
  }
  auto target = CPgServiceStore::Open(parsed.values["--to"], kAdminConnections, &error);
  if (!target) {
    err_ << "kelo-service export: " << error << "\n";
    return 1;
  }
  std::map<std::string, int64_t> counts;
  // counts is keyed by table name, so the report prints in table-name order.
  if (!CStoreExporter::Export(dbPath_, *target, &counts, &error)) {
    err_ << "kelo-service export: " << error << "\n";
    return 1;
  }
  for (const auto& [table, count] : counts) out_ << "copied " << table << "\t" << count << "\n";
  return 0;
}
