#pragma once
// The SQLite store: one database file in WAL mode. A committed change survives a kill of
// the process at any moment; "synchronous" FULL also makes it survive a power cut, at the
// price of one disk flush per change.
#include "service/ServiceStore.h"
#include "service/WalCheckpointer.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class CSqliteServiceStore : public CServiceStore {
 public:
  enum class Durability { kProcessCrash, kPowerLoss };
  // Who opens the file. Only the serving process, which delivers, puts back what a kill left
  // half delivered: an administration command run beside a server would hand the server's
  // deliveries in progress out a second time.
  enum class Opener { kServer, kAdministration };
  static std::unique_ptr<CSqliteServiceStore> Open(const std::string& path, Durability durability, Opener opener,
                                                   std::string* error);
  ~CSqliteServiceStore() override;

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

 private:
  class Statement;
  class TransactionReader;
  // A send waiting for the batch that carries it; done once its result is final.
  struct PendingSend {
    const std::string* userName;
    const SendPlanner* planner;
    ChargeResult result;
    bool done;
  };
  explicit CSqliteServiceStore(sqlite3* db) : db_(db) {}
  bool Exec(const char* sql);
  Statement Prepare(const char* sql);
  // One outbox row selected with kOutboxColumns.
  static Delivery ReadDelivery(Statement& row);
  bool Run(const char* sql);
  bool Begin();
  bool Commit();
  void Rollback();
  int64_t NextStamp();
  // One send inside the batch's transaction; the caller rolls back what was not kOk.
  ChargeResult ChargeOne(const std::string& userName, const SendPlanner& planner);
  void RunBatch(const std::vector<PendingSend*>& batch);
  bool InsertDeliveries(int64_t userId, const std::string& itemKey, const std::vector<Delivery>& list);
  std::optional<ServiceUser> ReadUser(Statement& statement);
  // The bodies of the reader's methods, for callers that already hold the mutex.
  bool IsRegisteredPhoneLocked(const std::string& digits);
  ItemChanges ListItemsLocked(int64_t userId, const std::string& type, std::optional<int64_t> changedAfter);
  void LoadUserFields(ServiceUser* user);

  std::mutex mutex_;  // one connection, one request at a time inside it
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::mutex queueMutex_;
  std::condition_variable batchDone_;
  std::vector<PendingSend*> queue_;  // sends waiting for the next batch
  bool committing_ = false;
  std::unique_ptr<CWalCheckpointer> checkpointer_;  // outlives db_: closed after it
};
