#pragma once
// The records the service stores and the store hands back.
#include <cstdint>
#include <functional>
#include <map>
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

enum class StoreStatus { kOk, kDuplicate, kNotFound, kNoCredits, kDeclined, kError };

struct ChargeResult {
  StoreStatus status = StoreStatus::kError;
  int64_t creditsFree = 0;  // left after the charge (or as they stand when refused)
  int64_t creditsPaid = 0;
};

struct ItemChanges {
  StoreStatus status = StoreStatus::kOk;  // kError: the list could not be read
  std::vector<ServiceItem> items;
  int64_t stamp = 0;  // the newest change stamp of the whole store at that moment
};

// A send as its planner leaves it: the deliveries and what they cost together.
struct SendPlan {
  int64_t costFree = 0;
  int64_t costPaid = 0;
  std::vector<Delivery> deliveries;
};

class CStoreReader;
// Prices a send from the user as stored now; false declines it and nothing is written.
using SendPlanner = std::function<bool(const ServiceUser& user, CStoreReader& reader, SendPlan* plan)>;
