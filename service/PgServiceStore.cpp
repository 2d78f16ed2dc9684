/*
 * Keeps the service's users, their fields, items, counters and delivery outbox in PostgreSQL
 * through a pool of connections. Most operations are a body run by Transact, which begins a
 * transaction and then commits, rolls back, or runs the body again after a serialization failure,
 * a deadlock or a connection broken before the commit; a body therefore resets what it captured
 * each time it starts. Item writes take a stamp from the meta row, and ListItems uses that stamp
 * to report changes. Sends are priced by a caller's planner, then charged and queued in one
 * statement, first without a lock and then under a row lock. A delivery loop takes due outbox
 * rows, claims them and later records their outcomes.
 */
#include "service/PgServiceStore.h"

#include "service/PgSchema.h"
#include "service/StoreFields.h"

#include <libpq-fe.h>
#include <sodium.h>

#include <cctype>
#include <map>
#include <set>

namespace {
// A serialization failure or deadlock asks for the transaction again; a broken
// connection before the commit rolled everything back, so it may run again too.
const int kAttempts = 4;
// SQLSTATE codes compared against LastState(): the first two make Retryable true, and AddUser uses
// the third to tell a taken name from other failures.
const char* const kSerializationFailure = "40001";
const char* const kDeadlock = "40P01";
const char* const kUniqueViolation = "23505";
// A delivery taken by a process that died is taken again after this: longer than a whole
// pass of deliveries at the gateway command's time limit.
const int64_t kDeliveryLeaseSeconds = 2 * 3600;
// How many random item keys AddItem tries before it gives up on a transaction.
const int kItemKeyAttempts = 8;
// The values of one outbox row that differ from row to row.
constexpr size_t kDeliveryParams = 8;

// The order here fixes the column indexes ReadUser reads, 0 for id through 17 for
// text_length_split; a change must be made in both places.
#define KELO_USER_COLUMNS                                                                           \
  "id, name, password_hash, user_key, phone, verified, welcomed, disabled, credits_free, "          \
  "credits_paid, text_cost_free, text_cost_paid, ctct_cost_free, ctct_cost_paid, text_length_max, " \
  "text_length_first, text_length_last, text_length_split"
// The order here fixes the indexes ReadDelivery reads, 0 for o.id through 13. The u.name column
// needs the join with users that every query using it has.
#define KELO_OUTBOX_COLUMNS                                                                      \
  "o.id, o.user_id, u.name, o.item_key, o.kind, o.destination, o.body, o.created_at, o.due_at, " \
  "o.state, o.detail, o.cost_free, o.cost_paid, o.charge_on_delivery"

// Only these two codes run a body again. Any other failure, such as a unique violation, ends the
// transaction with kError.
bool Retryable(const std::string& state) { return state == kSerializationFailure || state == kDeadlock; }

// Where the connection string points, without any password it holds.
std::string Describe(const std::string& conninfo) {
  // libpq allocates the error text. It is freed once it has been copied.
  char* parseError = nullptr;
  // Parsing only reads the string, so an unreadable one is reported here without any connection
  // attempt.
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError);
  if (!options) {
    std::string message = parseError ? parseError : "cannot read it";
    PQfreemem(parseError);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // libpq quotes the whole string, password and all.
    for (size_t at = message.find(conninfo); !conninfo.empty() && at != std::string::npos;
         at = message.find(conninfo, at)) {
      // Each copy of the whole connection string in libpq's message becomes "...", so a password
      // inside it is not repeated.
      message.replace(at, conninfo.size(), "...");
    }
    // Open checks for the "database" prefix to tell this parse message from a place it can name.
    return "the connection string does not parse (" + message + ")";
  }
  std::string where;
  // libpq's option array ends with a null keyword. Only host, port, dbname and user with a value
  // are kept, so "host=db port=5432 password=x" gives "database host=db port=5432".
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    const std::string keyword = option->keyword;
    if (option->val && (keyword == "host" || keyword == "port" || keyword == "dbname" || keyword == "user")) {
      where += (where.empty() ? "" : " ") + keyword + "=" + option->val;
    }
  }
  PQconninfoFree(options);
  // With none of those four set, libpq falls back to its defaults, and the text says so.
  return "database " + (where.empty() ? std::string("(libpq defaults)") : where);
}
}  // namespace

// Tells a connection string from other text, such as a file path, by its form alone.
bool CPgServiceStore::IsConnectionString(const std::string& text) {
  // A URI is accepted on its prefix alone.
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
  // "keyword=value ...": a keyword of letters and underscores, then "=".
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // The keyword starts after leading whitespace. Only lowercase letters and underscores count, and
  // only plain spaces may come before the "=", so "dbname=x" and "host = db" pass while "Host=db",
  // "=x" and "/var/db" do not.
  const size_t start = at;
  while (at < text.size() && (std::islower(static_cast<unsigned char>(text[at])) || text[at] == '_')) ++at;
  while (at < text.size() && text[at] == ' ') ++at;
  return at > start && at < text.size() && text[at] == '=';
}

// Checks that the database can be reached and brought to the schema's newest step before a store
// is made. Every failure gives nullptr with a message that names no password.
std::unique_ptr<CPgServiceStore> CPgServiceStore::Open(const std::string& conninfo, int poolSize,
                                                       std::string* error) {
  // Comes first because libsodium must be started before any of its functions are used.
  if (sodium_init() < 0) {
    *error = "libsodium cannot start";
    return nullptr;
  }
  // Computed once, so both failure messages name the same place without the password.
  const std::string where = Describe(conninfo);
  std::string reason;
  auto connection = CPgConnection::Connect(conninfo, &reason);
  if (!connection) {
    *error = where.rfind("database", 0) == 0 ? "cannot connect to " + where + ": " + reason : where;
    return nullptr;
  }
  // Migrate runs on this one connection. The store built after it gets the connection string and
  // pool size and opens its own connections.
  if (!CPgSchema::Migrate(*connection, &reason)) {
    *error = "cannot prepare " + where + ": " + reason;
    return nullptr;
  }
  return std::unique_ptr<CPgServiceStore>(new CPgServiceStore(conninfo, poolSize));
}

// Runs body inside a transaction up to kAttempts (4) times. kSnapshot gives a read-only
// repeatable-read snapshot, and anything else gives a plain BEGIN. The body returns kCommit,
// kRollback (reported as kDeclined) or kFailed.
StoreStatus CPgServiceStore::Transact(Isolation isolation, const Body& body) {
  const char* begin =
      isolation == Isolation::kSnapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
  // The body can run again in full, so whatever it writes into captured variables must be reset at
  // its start.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string error;
    auto connection = pool_.Acquire(&error);
    // A pool that cannot give a connection is not retried.
    if (!connection) return StoreStatus::kError;
    if (!connection->Exec(begin).Ok()) {
      // A connection that broke before or during BEGIN has run nothing, so another attempt is
      // harmless.
      if (connection->Broken()) continue;
      return StoreStatus::kError;
    }
    // The body sees only the connection. It must leave the transaction open, because Transact
    // issues COMMIT or ROLLBACK itself.
    const Outcome outcome = body(*connection);
    // A rollback chosen by the body is a definite answer, never retried. Callers map kDeclined to
    // their own status, such as kNotFound.
    if (outcome == Outcome::kRollback) {
      connection->Exec("ROLLBACK");
      return StoreStatus::kDeclined;
    }
    if (outcome == Outcome::kCommit) {
      if (connection->Exec("COMMIT").Ok()) return StoreStatus::kOk;
      // A commit cut off on its way has an unknown end: only a refused one runs again.
      if (!connection->Broken() && Retryable(connection->LastState())) continue;
      return StoreStatus::kError;
    }
    // Read before ROLLBACK, which would replace the failing statement's state with its own.
    const std::string state = connection->LastState();
    // On a broken connection the server has dropped the transaction, so the body runs again from
    // BEGIN.
    if (connection->Broken()) continue;
    connection->Exec("ROLLBACK");
    // Retryable codes fall through to the next attempt. After four failed attempts the loop ends
    // in kError.
    if (!Retryable(state)) return StoreStatus::kError;
  }
  return StoreStatus::kError;
}

// One statement in its own read-committed transaction. When affected is given it receives the
// changed row count, which the Set* methods compare with 1 to report kNotFound.
StoreStatus CPgServiceStore::Single(const char* sql, std::initializer_list<PgParam> params,
                                    int64_t* affected) {
  // The body captures this list by reference, and it serves every attempt the body makes.
  const std::vector<PgParam> list(params);
  return Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    const CPgResult result = c.Exec(sql, list);
    if (!result.Ok()) return Outcome::kFailed;
    if (affected) *affected = result.Affected();
    return Outcome::kCommit;
  });
}

// Returns the next value of the meta row named 'stamp', or -1 if that row is missing; callers
// treat -1 as kFailed.
int64_t CPgServiceStore::NextStamp(CPgConnection& c) {
  // The row stays locked until the commit, so stamps commit in the order they are taken.
  const CPgResult row = c.Exec("UPDATE meta SET value = value + 1 WHERE name = 'stamp' RETURNING value");
  // The UPDATE locks the meta row, so every item write waits for any earlier one to commit, and
  // stamps never commit out of order.
  return row.Rows() == 1 ? row.Int(0, 0) : -1;
}

// Inserts the user row, then its info and pref fields, in one transaction, so a failure keeps none
// of them. A taken name gives kDuplicate, and any other failure gives kError.
StoreStatus CPgServiceStore::AddUser(const ServiceUser& user) {
  // Set by the last attempt only. A unique violation is not retryable, so that attempt is the one
  // that tells.
  bool duplicate = false;
  const StoreStatus status = Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    duplicate = false;
    // welcomed always starts at 0, and phone_digits holds only what CStoreFields::Digits keeps of
    // the phone, which IsRegisteredPhoneOn matches against.
    const CPgResult inserted = c.Exec(
        "INSERT INTO users (name, password_hash, user_key, phone, phone_digits, verified, welcomed, "
        "disabled, credits_free, credits_paid, text_cost_free, text_cost_paid, ctct_cost_free, "
        "ctct_cost_paid, text_length_max, text_length_first, text_length_last, text_length_split) "
        "VALUES ($1, $2, $3, $4, $5, $6, 0, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) RETURNING id",
        {user.name, user.passwordHash, user.userKey, user.phone, CStoreFields::Digits(user.phone),
         user.verified ? 1 : 0, user.disabled ? 1 : 0, user.creditsFree, user.creditsPaid, user.textCostFree,
         user.textCostPaid, user.ctctCostFree, user.ctctCostPaid, user.textLengthMax,
         user.textLengthFirstHeader, user.textLengthLastHeader, user.textLengthSplitHeader});
    // RETURNING gives one row only when the insert succeeded.
    if (inserted.Rows() != 1) {
      duplicate = c.LastState() == kUniqueViolation;
      return Outcome::kFailed;
    }
    const int64_t id = inserted.Int(0, 0);
    // The two maps share the user_fields table and are told apart by kind, "info" or "pref". The
    // upsert turns a repeated name into an overwrite, not a failure.
    for (const auto* group : {&user.info, &user.prefs}) {
      const std::string kind = group == &user.info ? "info" : "pref";
      for (const auto& [name, value] : *group) {
        if (!c.Exec("INSERT INTO user_fields VALUES ($1, $2, $3, $4) ON CONFLICT (user_id, kind, name) DO "
                    "UPDATE SET value = EXCLUDED.value",
                    {id, kind, name, value})
                 .Ok())
          return Outcome::kFailed;
      }
    }
    return Outcome::kCommit;
  });
  if (duplicate) return StoreStatus::kDuplicate;
  // This body never returns kRollback, so kDeclined cannot reach here, and everything other than
  // kOk is reported as kError.
  return status == StoreStatus::kOk ? StoreStatus::kOk : StoreStatus::kError;
}

// Builds a user from a row selected with KELO_USER_COLUMNS. Info and prefs stay empty until
// LoadUserFields fills them.
ServiceUser CPgServiceStore::ReadUser(const CPgResult& rows, int row) {
  ServiceUser user;
  user.id = rows.Int(row, 0);
  user.name = rows.Bytes(row, 1);
  user.passwordHash = rows.Bytes(row, 2);
  user.userKey = rows.Bytes(row, 3);
  user.phone = rows.Bytes(row, 4);
  user.verified = rows.Int(row, 5) != 0;
  user.welcomed = rows.Int(row, 6) != 0;
  user.disabled = rows.Int(row, 7) != 0;
  user.creditsFree = rows.Int(row, 8);
  user.creditsPaid = rows.Int(row, 9);
  user.textCostFree = rows.Int(row, 10);
  user.textCostPaid = rows.Int(row, 11);
  user.ctctCostFree = rows.Int(row, 12);
  user.ctctCostPaid = rows.Int(row, 13);
  user.textLengthMax = rows.Int(row, 14);
  user.textLengthFirstHeader = rows.Int(row, 15);
  user.textLengthLastHeader = rows.Int(row, 16);
  user.textLengthSplitHeader = rows.Int(row, 17);
  return user;
}

// Fills info and prefs from user_fields. Only kind "info" goes to info, and every other kind goes
// to prefs.
bool CPgServiceStore::LoadUserFields(CPgConnection& c, ServiceUser* user) {
  const CPgResult fields = c.Exec("SELECT kind, name, value FROM user_fields WHERE user_id = $1", {user->id});
  if (!fields.Ok()) return false;
  for (int row = 0; row < fields.Rows(); ++row) {
    (fields.Bytes(row, 0) == "info" ? user->info : user->prefs)[fields.Bytes(row, 1)] = fields.Bytes(row, 2);
  }
  return true;
}

// A read in one snapshot, so the user row and its fields agree. A missing name still commits and
// gives kNotFound, and any database failure gives kError.
StoreStatus CPgServiceStore::FindUser(const std::string& name, ServiceUser* user) {
  bool found = false;
  const StoreStatus status = Transact(Isolation::kSnapshot, [&](CPgConnection& c) {
    const CPgResult row = c.Exec("SELECT " KELO_USER_COLUMNS " FROM users WHERE name = $1", {name});
    if (!row.Ok()) return Outcome::kFailed;
    found = row.Rows() == 1;
    if (!found) return Outcome::kCommit;
    *user = ReadUser(row, 0);
    return LoadUserFields(c, user) ? Outcome::kCommit : Outcome::kFailed;
  });
  if (status != StoreStatus::kOk) return StoreStatus::kError;
  return found ? StoreStatus::kOk : StoreStatus::kNotFound;
}

// Returns users ordered by name with their fields. The list is cleared at the start of each
// attempt, and one more query runs for each user to load their fields.
std::vector<ServiceUser> CPgServiceStore::ListUsers() {
  std::vector<ServiceUser> users;
  Transact(Isolation::kSnapshot, [&](CPgConnection& c) {
    users.clear();
    const CPgResult rows = c.Exec("SELECT " KELO_USER_COLUMNS " FROM users ORDER BY name");
    if (!rows.Ok()) return Outcome::kFailed;
    for (int row = 0; row < rows.Rows(); ++row) users.push_back(ReadUser(rows, row));
    for (auto& user : users) {
      if (!LoadUserFields(c, &user)) return Outcome::kFailed;
    }
    return Outcome::kCommit;
  });
  return users;
}

// Sets both balances outright rather than adding to them. kNotFound means no row had this name.
StoreStatus CPgServiceStore::SetCredits(const std::string& name, int64_t free, int64_t paid) {
  int64_t changed = 0;
  const StoreStatus status = Single("UPDATE users SET credits_free = $2, credits_paid = $3 WHERE name = $1",
                                    {name, free, paid}, &changed);
  if (status != StoreStatus::kOk) return StoreStatus::kError;
  return changed == 1 ? StoreStatus::kOk : StoreStatus::kNotFound;
}

StoreStatus CPgServiceStore::SetDisabled(const std::string& name, bool disabled) {
  int64_t changed = 0;
  const StoreStatus status =
      Single("UPDATE users SET disabled = $2 WHERE name = $1", {name, disabled ? 1 : 0}, &changed);
  if (status != StoreStatus::kOk) return StoreStatus::kError;
  return changed == 1 ? StoreStatus::kOk : StoreStatus::kNotFound;
}

StoreStatus CPgServiceStore::SetPasswordHash(const std::string& name, const std::string& hash) {
  int64_t changed = 0;
  const StoreStatus status =
      Single("UPDATE users SET password_hash = $2 WHERE name = $1", {name, hash}, &changed);
  if (status != StoreStatus::kOk) return StoreStatus::kError;
  return changed == 1 ? StoreStatus::kOk : StoreStatus::kNotFound;
}

// The welcomed = 0 condition makes a second call change nothing. The result is not returned.
void CPgServiceStore::MarkWelcomed(int64_t userId) {
  Single("UPDATE users SET welcomed = 1 WHERE id = $1 AND welcomed = 0", {userId});
}

// Only inserts or overwrites the prefs given. Prefs stored before and absent from the map are
// kept.
void CPgServiceStore::SetPrefs(int64_t userId, const std::map<std::string, std::string>& prefs) {
  Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    for (const auto& [name, value] : prefs) {
      if (!c.Exec("INSERT INTO user_fields VALUES ($1, 'pref', $2, $3) ON CONFLICT (user_id, kind, name) DO "
                  "UPDATE SET value = EXCLUDED.value",
                  {userId, name, value})
               .Ok())
        return Outcome::kFailed;
    }
    return Outcome::kCommit;
  });
}

// Only users who are not disabled count. Empty digits answer false without a query, and a failed
// query gives no row and so false as well.
bool CPgServiceStore::IsRegisteredPhoneOn(CPgConnection& c, const std::string& digits) {
  if (digits.empty()) return false;
  return c.Exec("SELECT 1 FROM users WHERE phone_digits = $1 AND disabled = 0 LIMIT 1", {digits}).Rows() == 1;
}

// The shared check in its own snapshot. A transaction failure leaves false.
bool CPgServiceStore::IsRegisteredPhone(const std::string& digits) {
  bool registered = false;
  Transact(Isolation::kSnapshot, [&](CPgConnection& c) {
    registered = IsRegisteredPhoneOn(c, digits);
    return Outcome::kCommit;
  });
  return registered;
}

// The first call for a user and counter inserts 1, and each later call adds 1 in the same
// statement, so no read comes before the write.
void CPgServiceStore::Count(int64_t userId, const std::string& counter) {
  Single(
      "INSERT INTO counters VALUES ($1, $2, 1) ON CONFLICT (user_id, counter) DO UPDATE SET count = "
      "counters.count + 1",
      {userId, counter});
}

// An empty list queues nothing and still succeeds, without any statement.
bool CPgServiceStore::InsertDeliveries(CPgConnection& c, int64_t userId, const std::string& itemKey,
                                       const std::vector<Delivery>& list) {
  return list.empty() ||
         c.Run(InsertDeliveriesSql(list.size(), ""), DeliveryParams(userId, itemKey, list)).Ok();
}

// Builds one INSERT that queues count deliveries. $1 (user) and $2 (item key) are shared, and each
// delivery takes eight more parameters in DeliveryParams' order. For count 2, the first SELECT
// uses $3..$10 and the second uses $11..$18. The from text is appended after each SELECT.
std::string CPgServiceStore::InsertDeliveriesSql(size_t count, const std::string& from) {
  // Column by column after the user and the item key; the state goes in after due_at.
  static const char* const kCasts[kDeliveryParams] = {
      "", "", "", "::bigint", "::bigint, 'pending'::bytea", "::bigint", "::bigint", "::integer"};
  std::string sql =
      "INSERT INTO outbox (user_id, item_key, kind, destination, body, created_at, due_at, state, cost_free, "
      "cost_paid, charge_on_delivery) ";
  // All rows in one statement: each statement is a round trip to the database.
  for (size_t i = 0; i < count; ++i) {
    // UNION ALL keeps every row, even two identical deliveries.
    sql += i ? " UNION ALL SELECT $1::bigint, $2" : "SELECT $1::bigint, $2";
    // Parameter 3 + i*8 + p is field p of delivery i. The fifth cast also inserts the literal
    // state 'pending', so eight parameters fill nine columns.
    for (size_t p = 0; p < kDeliveryParams; ++p)
      sql += ", $" + std::to_string(3 + i * kDeliveryParams + p) + kCasts[p];
    sql += from;
  }
  return sql;
}

// The order here must match the column list and the casts in InsertDeliveriesSql, giving 2 + 8 ×
// list.size() parameters.
std::vector<PgParam> CPgServiceStore::DeliveryParams(int64_t userId, const std::string& itemKey,
                                                     const std::vector<Delivery>& list) {
  std::vector<PgParam> params = {userId, itemKey};
  for (const auto& d : list) {
    params.insert(params.end(), {d.kind, d.destination, d.body, d.createdAt, d.dueAt, d.costFree, d.costPaid,
                                 d.chargeOnDelivery ? 1 : 0});
  }
  return params;
}

// Answers the planner's reads on the send's own connection, inside its transaction.
class CPgServiceStore::TransactionReader : public CStoreReader {
 public:
  // Keeps a reference to the connection, so the reader is used only inside the call that made it,
  // as Plan does.
  explicit TransactionReader(CPgConnection& connection) : connection_(connection) {}
  bool IsRegisteredPhone(const std::string& digits) override {
    return IsRegisteredPhoneOn(connection_, digits);
  }
  ItemChanges ListItems(int64_t userId, const std::string& type,
                        std::optional<int64_t> changedAfter) override {
    return ListItemsOn(connection_, userId, type, changedAfter);
  }

 private:
  CPgConnection& connection_;
};

// Returns true only when the user row was charged and every planned delivery was queued. The
// stored credits are then written to result with status kOk.
bool CPgServiceStore::Charge(CPgConnection& c, const ServiceUser& user, const SendPlan& plan,
                             ChargeResult* result) {
  // The charge and the deliveries in one prepared statement, one round trip. It charges
  // only while the password, the account and the credits still allow the plan, so a plan
  // made from an unlocked read is safe too.
  std::vector<int64_t> created, due, costFree, costPaid, chargeOnDelivery;
  // Each field becomes a parallel array. unnest reads them side by side, and WITH ORDINALITY with
  // ORDER BY d.n inserts the rows in plan order.
  std::vector<std::string> kinds, destinations, bodies;
  for (const auto& d : plan.deliveries) {
    kinds.push_back(d.kind);
    destinations.push_back(d.destination);
    bodies.push_back(d.body);
    created.push_back(d.createdAt);
    due.push_back(d.dueAt);
    costFree.push_back(d.costFree);
    costPaid.push_back(d.costPaid);
    chargeOnDelivery.push_back(d.chargeOnDelivery ? 1 : 0);
  }
  // The charged CTE changes the row only if the password hash is still the one the plan was made
  // with, the user is not disabled and both balances still cover the costs. Otherwise it yields no
  // row, so nothing is queued and no row comes back. For example, 10 free credits and a cost of 3
  // return 7.
  const CPgResult charged = c.Exec(
      "WITH charged AS (UPDATE users SET credits_free = credits_free - $3, credits_paid = credits_paid - $4 "
      "WHERE id = $1 AND password_hash = $2 AND disabled = 0 AND credits_free >= $3 AND credits_paid >= $4 "
      "RETURNING id, credits_free, credits_paid), "
      "queued AS (INSERT INTO outbox (user_id, kind, destination, body, created_at, due_at, state, "
      "cost_free, "
      "cost_paid, charge_on_delivery) SELECT charged.id, d.kind, d.destination, d.body, d.created_at, "
      "d.due_at, "
      "'pending', d.cost_free, d.cost_paid, d.charge_on_delivery FROM charged, unnest($5::bytea[], "
      "$6::bytea[], $7::bytea[], $8::bigint[], $9::bigint[], $10::bigint[], $11::bigint[], $12::integer[]) "
      "WITH ORDINALITY AS d(kind, destination, body, created_at, due_at, cost_free, cost_paid, "
      "charge_on_delivery, n) ORDER BY d.n RETURNING 1) "
      "SELECT credits_free, credits_paid, (SELECT COUNT(*) FROM queued) FROM charged",
      {user.id, user.passwordHash, plan.costFree, plan.costPaid, PgParam::ByteStrings(kinds),
       PgParam::ByteStrings(destinations), PgParam::ByteStrings(bodies), PgParam::Numbers(created),
       PgParam::Numbers(due), PgParam::Numbers(costFree), PgParam::Numbers(costPaid),
       PgParam::Numbers(chargeOnDelivery)});
  // The count is compared with the plan as well, so a plan with deliveries and none queued is not
  // reported as a charge. An empty plan matches a count of 0.
  if (charged.Rows() != 1 || charged.Int(0, 2) != static_cast<int64_t>(plan.deliveries.size())) return false;
  result->status = StoreStatus::kOk;
  result->creditsFree = charged.Int(0, 0);
  result->creditsPaid = charged.Int(0, 1);
  return true;
}

// Prices the send against the user's row as it stands; only kOk leaves the plan to charge.
StoreStatus CPgServiceStore::Plan(CPgConnection& c, const CPgResult& row, const SendPlanner& planner,
                                  ServiceUser* user, SendPlan* plan, ChargeResult* result) {
  // Each status other than kOk is also written into result->status, so callers can return result
  // as it stands. kOk leaves that status for Charge to set.
  if (row.Rows() != 1) return result->status = StoreStatus::kNotFound;
  *user = ReadUser(row, 0);
  // The balances read here go into result even when the plan is refused, so a kNoCredits answer
  // carries what the user has.
  result->creditsFree = user->creditsFree;
  result->creditsPaid = user->creditsPaid;
  TransactionReader reader(c);
  if (!planner(*user, reader, plan)) return result->status = StoreStatus::kDeclined;
  // Negative costs are refused before the comparison, so they cannot raise a balance when charged.
  if (plan->costFree < 0 || plan->costPaid < 0) return result->status = StoreStatus::kError;
  if (plan->costFree > user->creditsFree || plan->costPaid > user->creditsPaid)
    return result->status = StoreStatus::kNoCredits;
  return StoreStatus::kOk;
}

// The fast path: returns true when result is final, and false when the send must be tried again
// under the row lock, with result reset.
bool CPgServiceStore::ChargeWithoutLock(const std::string& userName, const SendPlanner& planner,
                                        ChargeResult* result) {
  std::string error;
  // No BEGIN is issued, so the read, the planner's reads and the charge are separate statements,
  // and only Charge's conditions keep a stale plan from being charged.
  auto connection = pool_.Acquire(&error);
  if (!connection) return false;
  const CPgResult row =
      connection->Exec("SELECT " KELO_USER_COLUMNS " FROM users WHERE name = $1", {userName});
  if (!row.Ok()) return false;
  ServiceUser user;
  SendPlan plan;
  *result = ChargeResult{};
  // A plan refused on this read is final. Its status is already in result.
  if (Plan(*connection, row, planner, &user, &plan, result) != StoreStatus::kOk) return true;
  if (Charge(*connection, user, plan, result)) return true;
  // Cut off on its way, the statement has an unknown end: it must not run a second time.
  if (connection->Broken()) {
    result->status = StoreStatus::kError;
    return true;
  }
  *result = ChargeResult{};
  return false;
}

// Tries ChargeWithoutLock first. If its plan no longer holds at the charge, or the pool or the
// read failed, the send is planned and charged again inside a transaction that locks the user's
// row.
ChargeResult CPgServiceStore::ChargeAndQueue(const std::string& userName, const SendPlanner& planner) {
  ChargeResult result;
  // Most sends find their plan still valid when they charge: a read, the planner's reads
  // and one statement, without a transaction around them.
  if (ChargeWithoutLock(userName, planner, &result)) return result;
  const StoreStatus status = Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    // Reset for each attempt, since a retried body must not see an earlier attempt's balances.
    result = ChargeResult{};
    // The row lock holds every other send of this user, in any process, until the commit.
    const CPgResult row =
        c.Exec("SELECT " KELO_USER_COLUMNS " FROM users WHERE name = $1 FOR UPDATE", {userName});
    if (!row.Ok()) return Outcome::kFailed;
    ServiceUser user;
    SendPlan plan;
    // A refusal rolls back, so Transact returns kDeclined while result keeps the reason Plan
    // wrote.
    if (Plan(c, row, planner, &user, &plan, &result) != StoreStatus::kOk) return Outcome::kRollback;
    return Charge(c, user, plan, &result) ? Outcome::kCommit : Outcome::kFailed;
  });
  // kDeclined is left alone here, so the status Plan recorded is the one returned.
  if (status == StoreStatus::kError) result.status = StoreStatus::kError;
  return result;
}

// Inserts an item under a new random key and queues its deliveries in one transaction. key
// receives the key that was used.
StoreStatus CPgServiceStore::AddItem(int64_t userId, const std::string& type, const FieldList& fields,
                                     const std::vector<Delivery>& deliveries, std::string* key) {
  const std::string encoded = CStoreFields::Encode(fields);
  return Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    // The stamp is taken first, so the meta row's lock orders this write against every other item
    // write.
    const int64_t stamp = NextStamp(c);
    if (stamp < 0) return Outcome::kFailed;
    // ON CONFLICT DO NOTHING makes a taken key affect 0 rows instead of failing the transaction,
    // so the next key can be tried. After kItemKeyAttempts (8) misses the body fails and *key
    // holds the last key tried.
    for (int attempt = 0; attempt < kItemKeyAttempts; ++attempt) {
      *key = CStoreFields::RandomKey();
      const CPgResult inserted = c.Exec(
          "INSERT INTO items (user_id, item_key, item_type, fields, deleted, stamp) VALUES ($1, $2, $3, $4, "
          "0, $5) "
          "ON CONFLICT DO NOTHING",
          {userId, *key, type, encoded, stamp});
      if (!inserted.Ok()) return Outcome::kFailed;
      if (inserted.Affected() == 1)
        return InsertDeliveries(c, userId, *key, deliveries) ? Outcome::kCommit : Outcome::kFailed;
    }
    return Outcome::kFailed;
  });
}

// Replaces the fields of a live item that has this type and gives it a new stamp. Its pending
// deliveries are cancelled with detail 'replaced', and the new ones are queued.
StoreStatus CPgServiceStore::UpdateItem(int64_t userId, const std::string& key, const std::string& type,
                                        const FieldList& fields, const std::vector<Delivery>& deliveries) {
  bool found = false;
  const StoreStatus status = Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    const int64_t stamp = NextStamp(c);
    if (stamp < 0) return Outcome::kFailed;
    const CPgResult updated = c.Exec(
        "UPDATE items SET fields = $4, stamp = $5 WHERE user_id = $1 AND item_key = $2 AND item_type = $3 "
        "AND "
        "deleted = 0",
        {userId, key, type, CStoreFields::Encode(fields), stamp});
    if (!updated.Ok()) return Outcome::kFailed;
    found = updated.Affected() == 1;
    // No live item with this key and type means rollback, which is reported as kNotFound. The
    // stamp taken is rolled back as well.
    if (!found) return Outcome::kRollback;
    // The item_key <> '' test keeps rows queued with an empty item key from being matched. Rows
    // already being delivered are left as they are.
    if (!c.Exec("UPDATE outbox SET state = 'cancelled', detail = 'replaced' WHERE user_id = $1 AND item_key "
                "= $2 "
                "AND item_key <> '' AND state = 'pending'",
                {userId, key})
             .Ok() ||
        !InsertDeliveries(c, userId, key, deliveries))
      return Outcome::kFailed;
    return Outcome::kCommit;
  });
  if (status == StoreStatus::kDeclined) return StoreStatus::kNotFound;
  return status;
}

// Marks the item deleted instead of removing it. Its fields are emptied and it gets a new stamp,
// so a later ListItems with changedAfter reports the deletion. Its pending deliveries are
// cancelled with detail 'deleted', and type receives the item's type.
StoreStatus CPgServiceStore::DeleteItem(int64_t userId, const std::string& key, std::string* type) {
  const StoreStatus status = Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    const int64_t stamp = NextStamp(c);
    if (stamp < 0) return Outcome::kFailed;
    const CPgResult deleted = c.Exec(
        "UPDATE items SET deleted = 1, fields = '', stamp = $3 WHERE user_id = $1 AND item_key = $2 AND "
        "deleted = 0 "
        "RETURNING item_type",
        {userId, key, stamp});
    if (!deleted.Ok()) return Outcome::kFailed;
    // A missing or already deleted item rolls back, and that is reported as kNotFound.
    if (deleted.Rows() != 1) return Outcome::kRollback;
    *type = deleted.Bytes(0, 0);
    return c.Exec(
                "UPDATE outbox SET state = 'cancelled', detail = 'deleted' WHERE user_id = $1 AND item_key = "
                "$2 "
                "AND item_key <> '' AND state = 'pending'",
                {userId, key})
                   .Ok()
               ? Outcome::kCommit
               : Outcome::kFailed;
  });
  if (status == StoreStatus::kDeclined) return StoreStatus::kNotFound;
  return status;
}

// The stamp returned is the current meta value. With changedAfter, items stamped after it are
// listed, deleted ones included. Without it, every live item with a stamp above 0 is listed. Items
// come ordered by stamp.
ItemChanges CPgServiceStore::ListItemsOn(CPgConnection& c, int64_t userId, const std::string& type,
                                         std::optional<int64_t> changedAfter) {
  ItemChanges changes;
  changes.status = StoreStatus::kError;
  // The stamp and the items in one statement: one row with empty item columns when none.
  const CPgResult rows = c.Exec(
      "SELECT m.value, i.item_key, i.fields, i.deleted, i.stamp FROM meta m LEFT JOIN items i ON i.user_id = "
      "$1 "
      "AND i.item_type = $2 AND i.stamp > $3 AND ($4 = 1 OR i.deleted = 0) WHERE m.name = 'stamp' ORDER BY "
      "i.stamp",
      {userId, type, changedAfter.value_or(0), changedAfter ? 1 : 0});
  // No row at all means the query failed or the stamp row is missing. Both are reported as kError.
  if (rows.Rows() < 1) return changes;
  changes.stamp = rows.Int(0, 0);
  for (int row = 0; row < rows.Rows(); ++row) {
    // A null item key is the single row the LEFT JOIN yields when no item matched.
    if (rows.IsNull(row, 1)) continue;
    ServiceItem item;
    item.key = rows.Bytes(row, 1);
    item.type = type;
    item.fields = CStoreFields::Decode(rows.Bytes(row, 2));
    item.deleted = rows.Int(row, 3) != 0;
    item.stamp = rows.Int(row, 4);
    changes.items.push_back(std::move(item));
  }
  changes.status = StoreStatus::kOk;
  return changes;
}

// The snapshot keeps the stamp and the list from one moment, so a caller that asks again from this
// stamp misses no change.
ItemChanges CPgServiceStore::ListItems(int64_t userId, const std::string& type,
                                       std::optional<int64_t> changedAfter) {
  ItemChanges changes;
  // One snapshot, so the stamp matches the list exactly.
  const StoreStatus status = Transact(Isolation::kSnapshot, [&](CPgConnection& c) {
    changes = ListItemsOn(c, userId, type, changedAfter);
    return changes.status == StoreStatus::kOk ? Outcome::kCommit : Outcome::kFailed;
  });
  if (status != StoreStatus::kOk) return {StoreStatus::kError, {}, 0};
  return changes;
}

// Reads a row selected with KELO_OUTBOX_COLUMNS. The indexes follow that macro's order.
Delivery CPgServiceStore::ReadDelivery(const CPgResult& rows, int row) {
  Delivery d;
  d.id = rows.Int(row, 0);
  d.userId = rows.Int(row, 1);
  d.userName = rows.Bytes(row, 2);
  d.itemKey = rows.Bytes(row, 3);
  d.kind = rows.Bytes(row, 4);
  d.destination = rows.Bytes(row, 5);
  d.body = rows.Bytes(row, 6);
  d.createdAt = rows.Int(row, 7);
  d.dueAt = rows.Int(row, 8);
  d.state = rows.Bytes(row, 9);
  d.detail = rows.Bytes(row, 10);
  d.costFree = rows.Int(row, 11);
  d.costPaid = rows.Int(row, 12);
  d.chargeOnDelivery = rows.Int(row, 13) != 0;
  return d;
}

// A null userName binds NULL, so the condition lets through every user's deliveries. Otherwise
// only that user's deliveries are listed, in queue order.
std::vector<Delivery> CPgServiceStore::ListOutbox(const std::optional<std::string>& userName) {
  std::vector<Delivery> list;
  Transact(Isolation::kSnapshot, [&](CPgConnection& c) {
    list.clear();
    const CPgResult rows =
        c.Exec("SELECT " KELO_OUTBOX_COLUMNS
               " FROM outbox o JOIN users u ON u.id = o.user_id WHERE $1::bytea IS NULL OR "
               "u.name = $1 ORDER BY o.id",
               {userName ? PgParam(*userName) : PgParam::Null()});
    if (!rows.Ok()) return Outcome::kFailed;
    for (int row = 0; row < rows.Rows(); ++row) list.push_back(ReadDelivery(rows, row));
    return Outcome::kCommit;
  });
  return list;
}

// Claims up to limit deliveries that are due. These are pending rows whose due_at has passed, and
// delivering rows whose claim is older than kDeliveryLeaseSeconds. They come in due order and are
// marked delivering at now. Any failure returns an empty list and undoes the charges.
std::vector<Delivery> CPgServiceStore::TakeDueDeliveries(int64_t now, int limit) {
  std::vector<Delivery> taken;
  const StoreStatus status = Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    taken.clear();
    // Rows another process holds are skipped, not waited for: each row goes to one taker.
    const CPgResult rows =
        c.Exec("SELECT " KELO_OUTBOX_COLUMNS
               " FROM outbox o JOIN users u ON u.id = o.user_id WHERE (o.state = 'pending' AND "
               "o.due_at <= $1) OR (o.state = 'delivering' AND o.claimed_at < $2) ORDER BY "
               "o.due_at, o.id LIMIT $3 FOR UPDATE OF o SKIP LOCKED",
               {now, now - kDeliveryLeaseSeconds, limit});
    if (!rows.Ok()) return Outcome::kFailed;
    std::vector<int64_t> claimed;
    for (int row = 0; row < rows.Rows(); ++row) {
      const Delivery d = ReadDelivery(rows, row);
      // One taken before by a process that died has paid already.
      if (d.chargeOnDelivery && d.state == "pending") {
        const CPgResult charged = c.Exec(
            "UPDATE users SET credits_free = credits_free - $2, credits_paid = credits_paid - $3 WHERE id = "
            "$1 AND "
            "credits_free >= $2 AND credits_paid >= $3",
            {d.userId, d.costFree, d.costPaid});
        if (!charged.Ok()) return Outcome::kFailed;
        if (charged.Affected() != 1) {
          // claimed_at is recorded for the failed row too.
          if (!c.Exec("UPDATE outbox SET state = 'failed', detail = 'not enough credits', claimed_at = $2 "
                      "WHERE id = $1",
                      {d.id, now})
                   .Ok())
            return Outcome::kFailed;
          continue;
        }
      }
      claimed.push_back(d.id);
      taken.push_back(d);
    }
    // Every claim in one statement: a round trip per row cost more than the sends themselves.
    if (!claimed.empty() && !c.Exec("UPDATE outbox SET state = 'delivering', detail = '', claimed_at = $2 "
                                    "WHERE id = ANY($1::bigint[])",
                                    {PgParam::Numbers(claimed), now})
                                 .Ok())
      return Outcome::kFailed;
    return Outcome::kCommit;
  });
  // The body may have filled taken before a later statement failed. Those claims were rolled back,
  // so none of them may be delivered.
  if (status != StoreStatus::kOk) taken.clear();
  return taken;
}

// Writes each delivery's final state and detail. For example, two ("sent", "") outcomes and one
// ("failed", "timeout") become two UPDATEs, all in one transaction. An empty list commits without
// any UPDATE.
void CPgServiceStore::FinishDeliveries(const std::vector<DeliveryOutcome>& outcomes) {
  // One statement per distinct outcome, usually one for the whole pass.
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> groups;
  for (const auto& outcome : outcomes) groups[{outcome.state, outcome.detail}].push_back(outcome.id);
  Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    for (const auto& [finish, ids] : groups) {
      if (!c.Exec("UPDATE outbox SET state = $2, detail = $3 WHERE id = ANY($1::bigint[])",
                  {PgParam::Numbers(ids), finish.first, finish.second})
               .Ok())
        return Outcome::kFailed;
    }
    return Outcome::kCommit;
  });
}

// MIN over no pending rows still returns one row holding NULL, which leaves next empty. A failed
// read also leaves it empty.
std::optional<int64_t> CPgServiceStore::NextDueTime() {
  std::optional<int64_t> next;
  Transact(Isolation::kSnapshot, [&](CPgConnection& c) {
    const CPgResult row = c.Exec("SELECT MIN(due_at) FROM outbox WHERE state = 'pending'");
    if (!row.Ok()) return Outcome::kFailed;
    next.reset();
    if (row.Rows() == 1 && !row.IsNull(0, 0)) next = row.Int(0, 0);
    return Outcome::kCommit;
  });
  return next;
}

// Returns -1 when the count cannot be read. The table name is placed into the SQL text as it is
// given.
int64_t CPgServiceStore::CountRows(const std::string& table) {
  int64_t count = -1;
  Transact(Isolation::kSnapshot, [&](CPgConnection& c) {
    const CPgResult row = c.Run("SELECT COUNT(*) FROM " + table);
    if (row.Rows() != 1) return Outcome::kFailed;
    count = row.Int(0, 0);
    return Outcome::kCommit;
  });
  return count;
}

// Copies exported rows into a database that has no users, all in one transaction. A database that
// already holds users is refused with a message and rolled back. Any other failure keeps none of
// the copy.
bool CPgServiceStore::Import(const std::vector<TableRows>& tables, std::string* error) {
  const StoreStatus status = Transact(Isolation::kReadCommitted, [&](CPgConnection& c) {
    // Nobody else may add users while the copy runs.
    if (!c.Exec("LOCK TABLE users, user_fields, items, meta, outbox, counters IN EXCLUSIVE MODE").Ok())
      return Outcome::kFailed;
    const CPgResult users = c.Exec("SELECT COUNT(*) FROM users");
    if (users.Rows() != 1) return Outcome::kFailed;
    if (users.Int(0, 0) != 0) {
      *error = "the database already holds users; export only into an empty one";
      return Outcome::kRollback;
    }
    // The meta rows already present are removed first, so copied rows such as the stamp can
    // replace them instead of conflicting.
    if (!c.Exec("DELETE FROM meta").Ok()) return Outcome::kFailed;
    for (const auto& table : tables) {
      // For a table items with columns a and b, this builds "INSERT INTO items (a, b) VALUES ($1,
      // $2)" once and runs it for each row.
      std::string sql = "INSERT INTO " + table.table + " (";
      std::string values;
      for (size_t i = 0; i < table.columns.size(); ++i) {
        sql += (i ? ", " : "") + table.columns[i];
        values += (i ? ", $" : "$") + std::to_string(i + 1);
      }
      sql += ") VALUES (" + values + ")";
      for (const auto& row : table.rows) {
        std::vector<PgParam> params;
        for (size_t i = 0; i < row.size(); ++i) {
          // A missing value binds NULL. An integer column keeps a parameter made as a number but
          // carries the exported text, and other columns bind the text as it is.
          if (!row[i]) {
            params.push_back(PgParam::Null());
          } else if (table.integerColumns[i]) {
            PgParam number(int64_t{0});
            number.text = *row[i];
            params.push_back(std::move(number));
          } else {
            params.push_back(PgParam(*row[i]));
          }
        }
        if (!c.Run(sql, params).Ok()) {
          *error = "cannot copy a row of " + table.table + ": " + c.LastError();
          return Outcome::kFailed;
        }
      }
    }
    // New rows continue after the copied ones.
    for (const char* table : {"users", "outbox"}) {
      // setval with false makes the next nextval return MAX(id) + 1, or 1 for an empty table, so
      // new users and deliveries do not reuse a copied id.
      const std::string sql = std::string("SELECT setval(pg_get_serial_sequence('") + table +
                              "', 'id'), COALESCE((SELECT MAX(id) FROM " + table + "), 0) + 1, false)";
      if (!c.Run(sql).Ok()) return Outcome::kFailed;
    }
    return Outcome::kCommit;
  });
  // A refusal or a failed row has already written its message. Other failures get this general
  // one.
  if (status == StoreStatus::kError && error->empty()) *error = "the database failed during the copy";
  return status == StoreStatus::kOk;
}
