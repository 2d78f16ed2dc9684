#pragma once
// Answers the service commands. Each call is independent and may run on any request
// thread; everything shared lives in the store.
#include "service/Answer.h"
#include "service/PasswordHasher.h"
#include "service/QueryString.h"
#include "service/ServiceStore.h"
#include "service/UpdatePacks.h"

#include <functional>
#include <optional>
#include <string>

struct ServiceOptions {
  std::string packsFolder;
  int64_t lowPremiumCredits = 5;  // a send that leaves fewer premium credits adds a notice
};

struct CommandReply {
  CAnswer answer;
  std::optional<std::string> filePath;  // DownloadFile: the file to send instead of an answer
  int httpStatus = 200;
};

class CServiceCommands {
 public:
  CServiceCommands(CServiceStore& store, ServiceOptions options);

  // siteBase is the address the client reached us at ("http://host:port"), for links.
  CommandReply Handle(const std::string& command, const CQueryString& query, const std::string& siteBase,
                      int64_t now);
  // Called after deliveries were queued, so the deliverer can look at once.
  void SetQueuedCallback(std::function<void()> callback) { onQueued_ = std::move(callback); }

  // Message parts of a text under the account's length limits.
  static int64_t MessageParts(const std::string& utf8, const ServiceUser& user);

 private:
  struct Destination {
    std::string number;
    bool free = false;
  };
  int Authenticate(const CQueryString& query, ServiceUser* user);
  int ResolveDestinations(CStoreReader& reader, const ServiceUser& user, const std::string& text,
                          std::vector<Destination>* out);
  FieldList ContactAnswerFields(const ServiceUser& user, const FieldList& stored);
  void AddCredits(CAnswer* answer, int64_t free, int64_t paid);

  CAnswer LoginUser(const CQueryString& query);
  CAnswer Count(const CQueryString& query);
  CAnswer Send(const std::string& type, const CQueryString& query, const std::string& siteBase, int64_t now);
  // Prices a send inside the store's transaction; anything but result 1 declines it.
  CAnswer PlanSend(const std::string& type, const CQueryString& query, const ServiceUser& user,
                   CStoreReader& reader, int64_t now, SendPlan* plan);
  CAnswer AnswerSend(const ChargeResult& charged, int64_t costPaid, const std::string& siteBase,
                     CAnswer answer);
  CAnswer Store(const std::string& type, bool update, const CQueryString& query, int64_t now);
  CAnswer DeleteUserItems(const CQueryString& query);
  CAnswer GetUserItems(const CQueryString& query);
  CAnswer SetUserPrefs(const CQueryString& query);
  CAnswer QueryUpdates(const CQueryString& query);
  CommandReply DownloadFile(const CQueryString& query);

  CServiceStore& store_;
  ServiceOptions options_;
  CPasswordHasher hasher_;
  CUpdatePacks packs_;
  std::function<void()> onQueued_;
};
