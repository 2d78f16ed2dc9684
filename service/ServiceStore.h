#pragma once
// The service's storage, behind one interface so that another database (a server-based
// one for operators who outgrow one machine) can replace SQLite without touching the
// commands. Every method is safe to call from many request threads at once; each change
// is one transaction, committed before the method returns.
#include "service/ServiceTypes.h"
#include "service/StoreReader.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CServiceStore : public CStoreReader {
 public:
  virtual ~CServiceStore() = default;

  virtual StoreStatus AddUser(const ServiceUser& user) = 0;
  // kNotFound for an unknown name, kError when the database failed.
  virtual StoreStatus FindUser(const std::string& name, ServiceUser* user) = 0;
  virtual std::vector<ServiceUser> ListUsers() = 0;
  virtual StoreStatus SetCredits(const std::string& name, int64_t free, int64_t paid) = 0;
  virtual StoreStatus SetDisabled(const std::string& name, bool disabled) = 0;
  virtual StoreStatus SetPasswordHash(const std::string& name, const std::string& hash) = 0;
  virtual void MarkWelcomed(int64_t userId) = 0;
  virtual void SetPrefs(int64_t userId, const std::map<std::string, std::string>& prefs) = 0;
  virtual void Count(int64_t userId, const std::string& counter) = 0;

  // One send, all or nothing in one transaction: reads the user (without info and
  // preferences), lets the planner price it through the reader, takes the costs from the
  // credits and queues the deliveries. kNotFound for an unknown user, kDeclined when the
  // planner said no, kNoCredits when the costs exceed the credits; only kOk writes.
  virtual ChargeResult ChargeAndQueue(const std::string& userName, const SendPlanner& planner) = 0;

  // Stored items; each change takes a new stamp. Adding makes the key (out).
  virtual StoreStatus AddItem(int64_t userId, const std::string& type, const FieldList& fields,
                              const std::vector<Delivery>& deliveries, std::string* key) = 0;
  // Replaces the fields, and the deliveries still pending for the item.
  virtual StoreStatus UpdateItem(int64_t userId, const std::string& key, const std::string& type,
                                 const FieldList& fields, const std::vector<Delivery>& deliveries) = 0;
  virtual StoreStatus DeleteItem(int64_t userId, const std::string& key, std::string* type) = 0;

  // Outbox.
  virtual std::vector<Delivery> ListOutbox(const std::optional<std::string>& userName) = 0;
  // Marks the pending deliveries due by now as being delivered and returns them; a
  // delivery that pays on delivery and finds too few credits fails instead.
  virtual std::vector<Delivery> TakeDueDeliveries(int64_t now, int limit) = 0;
  virtual void FinishDeliveries(const std::vector<DeliveryOutcome>& outcomes) = 0;
  virtual std::optional<int64_t> NextDueTime() = 0;
};
