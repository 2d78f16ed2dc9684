#pragma once
// The PostgreSQL store, for several service processes on one database. Every change is
// one transaction on a pooled connection: a send charges in one statement that re-checks the
// credits (or, when they changed, under its user's row lock), so concurrent sends through
// any process never spend one credit twice; deliveries are claimed with SKIP
// LOCKED, so exactly one process takes each; the change stamp is one row updated inside
// each change, so stamps rise in the order the changes commit.
#include "service/PgConnectionPool.h"
#include "service/ServiceStore.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CPgServiceStore : public CServiceStore {
 public:
  // A libpq URI ("postgresql://", "postgres://") or "keyword=value" string; anything else
  // is a file path for the SQLite store.
  static bool IsConnectionString(const std::string& text);
  // poolSize: the threads that may use the store at once. error never repeats a password.
  static std::unique_ptr<CPgServiceStore> Open(const std::string& conninfo, int poolSize, std::string* error);

  StoreStatus AddUser(const ServiceUser& user) override;
  StoreStatus FindUser(const std::string& name, ServiceUser* user) override;
  std::vector<ServiceUser> ListUsers() override;
  StoreStatus SetCredits(const std::string& name, int64_t free, int64_t paid) override;
  StoreStatus SetDisabled(const std::string& name, bool disabled) override;
  StoreStatus SetPasswordHash(const std::string& name, const std::string& hash) override;
  void MarkWelcomed(int64_t userId) override;
  void SetPrefs(int64_t userId, const std::map<std::string, std::string>& prefs) override;
  bool IsRegisteredPhone(const std::string& digits) override;
  void Count(int64_t userId, const std::string& counter) override;
  ChargeResult ChargeAndQueue(const std::string& userName, const SendPlanner& planner) override;
  StoreStatus AddItem(int64_t userId, const std::string& type, const FieldList& fields,
                      const std::vector<Delivery>& deliveries, std::string* key) override;
  StoreStatus UpdateItem(int64_t userId, const std::string& key, const std::string& type,
                         const FieldList& fields, const std::vector<Delivery>& deliveries) override;
  StoreStatus DeleteItem(int64_t userId, const std::string& key, std::string* type) override;
  ItemChanges ListItems(int64_t userId, const std::string& type,
                        std::optional<int64_t> changedAfter) override;
  std::vector<Delivery> ListOutbox(const std::optional<std::string>& userName) override;
  std::vector<Delivery> TakeDueDeliveries(int64_t now, int limit) override;
  void FinishDeliveries(const std::vector<DeliveryOutcome>& outcomes) override;
  std::optional<int64_t> NextDueTime() override;

  // Rows copied in from another store, table by table, with their own ids.
  struct TableRows {
    std::string table;
    std::vector<std::string> columns;
    std::vector<bool> integerColumns;
    std::vector<std::vector<std::optional<std::string>>> rows;
  };
  // All tables in one transaction, into a database without users; error says why not.
  bool Import(const std::vector<TableRows>& tables, std::string* error);
  // The rows of a table of this store, or -1.
  int64_t CountRows(const std::string& table);

 private:
  class TransactionReader;
  enum class Outcome { kCommit, kRollback, kFailed };
  enum class Isolation { kReadCommitted, kSnapshot };
  using Body = std::function<Outcome(CPgConnection&)>;

  CPgServiceStore(const std::string& conninfo, int poolSize) : pool_(conninfo, poolSize) {}
  // Runs body in a transaction, again on a fresh connection when the old one broke before
  // the commit and again when the database asks for a retry. kOk, kDeclined (rolled back
  // as the body asked) or kError.
  StoreStatus Transact(Isolation isolation, const Body& body);
  // One statement on its own.
  StoreStatus Single(const char* sql, std::initializer_list<PgParam> params, int64_t* affected = nullptr);
  static ServiceUser ReadUser(const CPgResult& rows, int row);
  static Delivery ReadDelivery(const CPgResult& rows, int row);
  static bool LoadUserFields(CPgConnection& connection, ServiceUser* user);
  static int64_t NextStamp(CPgConnection& connection);
  // The charge of a send and its deliveries, as one statement; false when it charged nothing.
  static bool Charge(CPgConnection& connection, const ServiceUser& user, const SendPlan& plan,
                     ChargeResult* result);
  static StoreStatus Plan(CPgConnection& connection, const CPgResult& row, const SendPlanner& planner,
                          ServiceUser* user, SendPlan* plan, ChargeResult* result);
  // A send planned from an unlocked read; false when the locked path must decide it.
  bool ChargeWithoutLock(const std::string& userName, const SendPlanner& planner, ChargeResult* result);
  static std::string InsertDeliveriesSql(size_t count, const std::string& from);
  static std::vector<PgParam> DeliveryParams(int64_t userId, const std::string& itemKey,
                                             const std::vector<Delivery>& list);
  static bool InsertDeliveries(CPgConnection& connection, int64_t userId, const std::string& itemKey,
                               const std::vector<Delivery>& list);
  static bool IsRegisteredPhoneOn(CPgConnection& connection, const std::string& digits);
  static ItemChanges ListItemsOn(CPgConnection& connection, int64_t userId, const std::string& type,
                                 std::optional<int64_t> changedAfter);

  CPgConnectionPool pool_;
};
