#pragma once
// The service's storage, behind one interface so that another database (a server-based
// one for operators who outgrow one machine) can replace SQLite without touching the
// commands. Every method is safe to call from many request threads at once; each change
// is one transaction, committed before the method returns.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct ServiceUser {
  int64_t id = 0;
  std::string name;
  std::string passwordHash;
  std::string userKey;
  std::string phone;
  bool verified = false;
  bool welcomed = false;
  bool disabled = false;
  int64_t creditsFree = 0;
  int64_t creditsPaid = 0;
  // Price of one message part (or one contact) to a free and to a premium destination.
  int64_t textCostFree = 1;
  int64_t textCostPaid = 1;
  int64_t ctctCostFree = 1;
  int64_t ctctCostPaid = 1;
  int64_t textLengthMax = 159;
  int64_t textLengthFirstHeader = 0;
  int64_t textLengthLastHeader = 20;
  int64_t textLengthSplitHeader = 5;
  std::map<std::string, std::string> info;   // "userinfo-..." fields except the phone number
  std::map<std::string, std::string> prefs;  // "send-no-reminders", ...
};

struct ServiceItem {
  std::string key;
  std::string type;  // "ctct", "text", "appt"
  FieldList fields;
  bool deleted = false;
  int64_t stamp = 0;
};

struct Delivery {
  int64_t id = 0;
  int64_t userId = 0;
  std::string userName;
  std::string itemKey;  // the stored reminder it belongs to, empty for a one-off send
  std::string kind;     // "text", "ctct", "appt", "vcal"
  std::string destination;
  std::string body;
  int64_t createdAt = 0;  // Unix seconds
  int64_t dueAt = 0;
  std::string state;  // "pending", "delivering", "delivered", "failed", "cancelled"
  std::string detail;
  int64_t costFree = 0;
  int64_t costPaid = 0;
  bool chargeOnDelivery = false;  // stored reminders pay when they go out
};

struct DeliveryOutcome {
  int64_t id = 0;
  std::string state;  // "delivered" or "failed"
  std::string detail;
};

enum class StoreStatus { kOk, kDuplicate, kNotFound, kNoCredits, kError };

struct ChargeResult {
  StoreStatus status = StoreStatus::kError;
  int64_t creditsFree = 0;  // left after the charge (or as they stand when refused)
  int64_t creditsPaid = 0;
};

struct ItemChanges {
  std::vector<ServiceItem> items;
  int64_t stamp = 0;  // the newest change stamp of the whole store at that moment
};

class CServiceStore {
 public:
  virtual ~CServiceStore() = default;

  virtual StoreStatus AddUser(const ServiceUser& user) = 0;
  virtual std::optional<ServiceUser> FindUser(const std::string& name) = 0;
  virtual std::vector<ServiceUser> ListUsers() = 0;
  virtual StoreStatus SetCredits(const std::string& name, int64_t free, int64_t paid) = 0;
  virtual StoreStatus SetDisabled(const std::string& name, bool disabled) = 0;
  virtual StoreStatus SetPasswordHash(const std::string& name, const std::string& hash) = 0;
  virtual void MarkWelcomed(int64_t userId) = 0;
  virtual void SetPrefs(int64_t userId, const std::map<std::string, std::string>& prefs) = 0;
  // Whether an account holds this phone number (digits only).
  virtual bool IsRegisteredPhone(const std::string& digits) = 0;
  virtual void Count(int64_t userId, const std::string& counter) = 0;

  // Takes the costs from the user's credits and queues the deliveries, all or nothing.
  virtual ChargeResult ChargeAndQueue(int64_t userId, int64_t costFree, int64_t costPaid,
                                      const std::vector<Delivery>& deliveries) = 0;

  // Stored items; each change takes a new stamp. Adding makes the key (out).
  virtual StoreStatus AddItem(int64_t userId, const std::string& type, const FieldList& fields,
                              const std::vector<Delivery>& deliveries, std::string* key) = 0;
  // Replaces the fields, and the deliveries still pending for the item.
  virtual StoreStatus UpdateItem(int64_t userId, const std::string& key, const std::string& type,
                                 const FieldList& fields, const std::vector<Delivery>& deliveries) = 0;
  virtual StoreStatus DeleteItem(int64_t userId, const std::string& key, std::string* type) = 0;
  // Items of a type changed after the stamp (deleted ones included); all live ones without.
  virtual ItemChanges ListItems(int64_t userId, const std::string& type,
                                std::optional<int64_t> changedAfter) = 0;

  // Outbox.
  virtual std::vector<Delivery> ListOutbox(const std::optional<std::string>& userName) = 0;
  // Marks the pending deliveries due by now as being delivered and returns them; a
  // delivery that pays on delivery and finds too few credits fails instead.
  virtual std::vector<Delivery> TakeDueDeliveries(int64_t now, int limit) = 0;
  virtual void FinishDeliveries(const std::vector<DeliveryOutcome>& outcomes) = 0;
  virtual std::optional<int64_t> NextDueTime() = 0;
};
