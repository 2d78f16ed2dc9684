/*
 * Answers each service command named in Handle, from a parsed query, through the store. Most
 * commands first check the username and password with Authenticate, then read or change the user's
 * items, credits or prefs. A send is one ChargeAndQueue call, and the store runs a planner built
 * here. PlanSend resolves the destinations against the user's contacts and registered phones,
 * prices each delivery as free or paid, and the store charges and queues the whole plan. Stored
 * reminders instead queue deliveries that are charged when they go out. Item answers flatten
 * fields with FieldText so the client can merge them into its copy.
 */
#include "service/ServiceCommands.h"

#include "service/ReminderSchedule.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace {
// The only reminder fields Store copies from the query; other query names never reach a stored
// reminder.
const char* const kReminderFields[] = {"appt_subject",      "appt_location",         "appt_categories",
                                       "appt_notes",        "appt_is_all_day_event", "appt_occurrence_list",
                                       "appt_display_dates"};
const char* const kInfoFields[] = {"userinfo-firstname", "userinfo-lastname", "userinfo-email",
                                   "userinfo-country", "userinfo-serviceprovider"};
const char* const kPhoneInfoFields[] = {"userinfo-phonemake", "userinfo-phonemodel", "userinfo-language"};
// Preferences a client may change; others are refused so nobody stores arbitrary data.
const char* const kKnownPrefs[] = {"send-no-reminders"};

// The whole string must be an integer: from_chars refuses a leading "+" or blanks, trailing text
// fails the ptr check, and an empty string is refused.
std::optional<int64_t> ParseInt(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Trims only blanks and tabs; a string of just those becomes empty.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// ASCII-only lowering, used for case-blind matches of "myself" and contact names.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Keeps only the digits, so "+1 (555) 010-2000" and "15550102000" compare equal.
std::string Digits(const std::string& phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// A phone number as people write one: digits with blanks, "+", "-", "." and parentheses.
bool LooksLikePhoneNumber(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == '.' || c == '(' || c == ')')) {
      return false;
    }
  }
  const size_t digits = Digits(text).size();
  // Needs 3 to 20 digits, so an empty string or a word with no digits is no phone number.
  return digits >= 3 && digits <= 20;
}

// Returns the first field of that name; an absent field reads as empty, the same as an empty one.
std::string FieldValue(const FieldList& fields, const std::string& name) {
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == name) return value;
  }
  return {};
}

// Replaces the first field of that name in place, or appends it, so the field order of an updated
// item is kept.
void SetField(FieldList* fields, const std::string& name, const std::string& value) {
  for (auto& [fieldName, fieldValue] : *fields) {
    if (fieldName == name) {
      fieldValue = value;
      return;
    }
  }
  fields->emplace_back(name, value);
}

// Nests a whole field list into one answer value by escaping each name and value and joining the
// pairs with "&".
std::string FieldText(const FieldList& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += '&';
    text += CAnswer::EscapeFieldValue(name) + "=" + CAnswer::EscapeFieldValue(value);
  }
  return text;
}

// Turns "%0A" or "%0a" sequences that are still in the already-decoded text into line breaks; any
// other "%" is left as it is.
std::string ReplaceLineEscapes(std::string text) {
  for (size_t at = 0; (at = text.find('%', at)) != std::string::npos;) {
    if (at + 2 < text.size() && text[at + 1] == '0' && (text[at + 2] == 'A' || text[at + 2] == 'a')) {
      text.replace(at, 3, "\n");
    }
    // Steps past the newline just written, or past a "%" that was left alone, so the search always
    // moves forward.
    ++at;
  }
  return text;
}
}  // namespace

CServiceCommands::CServiceCommands(CServiceStore& store, ServiceOptions options)
    : store_(store), options_(std::move(options)), packs_(options_.packsFolder) {}

// The parts a text needs. When the text fits in max minus the first and last headers it is one
// part. Otherwise each part holds max minus the split header. For example, with max 160, no first
// or last header and a split header of 7, 160 units give 1 part, and 161 give (161-7-1)/153+1 = 2.
int64_t CServiceCommands::MessageParts(const std::string& utf8, const ServiceUser& user) {
  // Counted in UTF-16 units, as the client counts them: one per character, two beyond U+FFFF.
  int64_t length = 0;
  for (unsigned char c : utf8) {
    // Counts every byte that does not start with 10 in its top bits, so each UTF-8 sequence counts
    // once, and a four-byte lead (0xF0 and up) counts twice.
    if ((c & 0xC0) != 0x80) length += (c >= 0xF0) ? 2 : 1;
  }
  if (length == 0) return 0;
  const int64_t max = user.textLengthMax;
  const int64_t first = user.textLengthFirstHeader;
  const int64_t last = user.textLengthLastHeader;
  const int64_t split = user.textLengthSplitHeader;
  if (length <= max - first - last) return 1;
  const int64_t per = max - split;
  // A split header as large as max leaves no room per part; the text is then counted as one part,
  // which avoids dividing by zero.
  if (per <= 0) return 1;
  return (length + first + last - split - 1) / per + 1;
}

CommandReply CServiceCommands::Handle(const std::string& command, const CQueryString& query,
                                      const std::string& siteBase, int64_t now) {
  CommandReply reply;
  // Mode 0 sends at once, mode 1 stores a new item and mode 2 updates a stored one; "vcal" only
  // ever reaches Send.
  static const std::map<std::string, std::pair<std::string, int>> kItemCommands = {
      {"SendMessage", {"text", 0}},    {"SendContact", {"ctct", 0}},   {"SendReminder", {"appt", 0}},
      {"SendVCal", {"vcal", 0}},       {"AddMessage", {"text", 1}},    {"AddContact", {"ctct", 1}},
      {"AddReminder", {"appt", 1}},    {"UpdateMessage", {"text", 2}}, {"UpdateContact", {"ctct", 2}},
      {"UpdateReminder", {"appt", 2}},
  };
  auto item = kItemCommands.find(command);
  if (item != kItemCommands.end()) {
    const auto& [type, mode] = item->second;
    reply.answer = mode == 0 ? Send(type, query, siteBase, now) : Store(type, mode == 2, query, now);
  } else if (command == "Ping") {
    reply.answer = CAnswer(ServiceResult::kOk);
  } else if (command == "LoginUser") {
    reply.answer = LoginUser(query);
  } else if (command == "Count") {
    reply.answer = Count(query);
  } else if (command == "DeleteUserItems") {
    reply.answer = DeleteUserItems(query);
  } else if (command == "GetUserItems") {
    reply.answer = GetUserItems(query);
  } else if (command == "SetUserPrefs") {
    reply.answer = SetUserPrefs(query);
  } else if (command == "QueryUpdates") {
    reply.answer = QueryUpdates(query);
  } else if (command == "DownloadFile") {
    reply = DownloadFile(query);
  } else {
    reply.answer = CAnswer(ServiceResult::kUnknownCommand);
  }
  return reply;
}

int CServiceCommands::Authenticate(const CQueryString& query, ServiceUser* user) {
  const auto name = query.Get("username");
  const auto password = query.Get("password");
  if (!name || !password) return ServiceResult::kMissingArgument;
  ServiceUser found;
  const StoreStatus status = store_.FindUser(*name, &found);
  if (status == StoreStatus::kError) return ServiceResult::kServerError;
  // An unknown name calls VerifyNothing instead of Verify, so it too goes through the hasher. It
  // gets the same kBadCredentials as a wrong password.
  if (status != StoreStatus::kOk) {
    hasher_.VerifyNothing(*password);
    return ServiceResult::kBadCredentials;
  }
  if (!hasher_.Verify(found.name, *password, found.passwordHash)) return ServiceResult::kBadCredentials;
  // The password is checked first, so only a caller who knows it learns that the account is
  // disabled.
  if (found.disabled) return ServiceResult::kAccountDisabled;
  *user = std::move(found);
  return ServiceResult::kOk;
}

void CServiceCommands::AddCredits(CAnswer* answer, int64_t free, int64_t paid) {
  answer->Set("credits-free", free);
  answer->Set("credits-paid", paid);
}

CAnswer CServiceCommands::LoginUser(const CQueryString& query) {
  ServiceUser user;
  const int code = Authenticate(query, &user);
  if (code != ServiceResult::kOk) return CAnswer(code);
  CAnswer answer;
  answer.Set("userkey", user.userKey);
  // Read before MarkWelcomed below, so the first login still answers "0".
  answer.Set("userstatus-welcomed", user.welcomed ? "1" : "0");
  answer.Set("userstatus-verified", user.verified ? "1" : "0");
  AddCredits(&answer, user.creditsFree, user.creditsPaid);
  answer.Set("credits-paid-relevant", "1");
  answer.Set("credits-free-relevant", "1");
  auto reminders = user.prefs.find("send-no-reminders");
  answer.Set("send-no-reminders", reminders != user.prefs.end() ? reminders->second : "0");
  for (const char* name : kInfoFields) {
    auto found = user.info.find(name);
    if (found != user.info.end() && !found->second.empty()) answer.Set(name, found->second);
  }
  if (!user.phone.empty()) answer.Set("userinfo-phonenumber", user.phone);
  for (const char* name : kPhoneInfoFields) {
    auto found = user.info.find(name);
    if (found != user.info.end() && !found->second.empty()) answer.Set(name, found->second);
  }
  // These describe a send to the user's own phone, which never costs premium credits.
  answer.Set("send-text-cost-free", user.textCostFree);
  answer.Set("send-text-cost-paid", "0");
  answer.Set("send-ctct-cost-free", user.ctctCostFree);
  answer.Set("send-ctct-cost-paid", "0");
  answer.Set("send-text-length-max", user.textLengthMax);
  answer.Set("send-text-length-firstheader", user.textLengthFirstHeader);
  answer.Set("send-text-length-lastheader", user.textLengthLastHeader);
  answer.Set("send-text-length-splitheader", user.textLengthSplitHeader);
  // Marked after the answer is built; a failure to mark is not reported, and the next login simply
  // reports "0" again.
  if (!user.welcomed) store_.MarkWelcomed(user.id);
  return answer;
}

CAnswer CServiceCommands::Count(const CQueryString& query) {
  ServiceUser user;
  const int code = Authenticate(query, &user);
  if (code != ServiceResult::kOk) return CAnswer(code);
  const auto counter = query.Get("counter");
  if (!counter) return CAnswer(ServiceResult::kMissingArgument);
  // Counter names are 1 to 64 characters from lowercase letters, digits, "-" and "_"; anything
  // else, uppercase included, is kBadArgument.
  if (counter->empty() || counter->size() > 64 || !std::all_of(counter->begin(), counter->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      })) {
    return CAnswer(ServiceResult::kBadArgument);
  }
  store_.Count(user.id, *counter);
  return CAnswer(ServiceResult::kOk);
}

int CServiceCommands::ResolveDestinations(CStoreReader& reader, const ServiceUser& user,
                                          const std::string& text, std::vector<Destination>* out) {
  out->clear();
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = Trim(text.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  }
  // An empty or blank destination list means the user's own phone.
  if (pieces.empty()) pieces.push_back("myself");
  if (pieces.size() > 50) return ServiceResult::kBadDestination;
  // Computed once and compared with each destination's digits, so a send to the user's own phone
  // is always free.
  const std::string ownDigits = Digits(user.phone);
  std::optional<ItemChanges> contacts;
  for (const auto& piece : pieces) {
    std::string number;
    // A user with no phone on file fails at the LooksLikePhoneNumber check below with
    // kBadDestination.
    if (Lower(piece) == "myself") {
      number = user.phone;
    } else {
      // Contacts are fetched at most once per call, and only when some piece is not "myself".
      if (!contacts) contacts = reader.ListItems(user.id, "ctct", std::nullopt);
      if (contacts->status != StoreStatus::kOk) return ServiceResult::kServerError;
      const std::string wanted = Lower(piece);
      const std::string wantedDigits = Digits(piece);
      for (const auto& contact : contacts->items) {
        const std::string contactNumber = FieldValue(contact.fields, "number");
        const bool byName = Lower(FieldValue(contact.fields, "name")) == wanted;
        // Matching by number needs the piece itself to look like a phone number, so a name that
        // happens to contain digits never matches a contact's digits.
        const bool byNumber = LooksLikePhoneNumber(piece) && !Digits(contactNumber).empty() &&
                              Digits(contactNumber) == wantedDigits;
        if (byName || byNumber) {
          number = contactNumber;
          break;
        }
      }
      // A number in no contact is sent to as written; a name in no contact stays empty and is
      // refused below.
      if (number.empty() && LooksLikePhoneNumber(piece)) number = piece;
    }
    if (!LooksLikePhoneNumber(number)) return ServiceResult::kBadDestination;
    const std::string digits = Digits(number);
    // Free when the digits are the user's own or belong to a registered phone; every other
    // destination is priced in paid credits.
    out->push_back({number, digits == ownDigits || reader.IsRegisteredPhone(digits)});
  }
  return ServiceResult::kOk;
}

CAnswer CServiceCommands::Send(const std::string& type, const CQueryString& query,
                               const std::string& siteBase, int64_t now) {
  const auto name = query.Get("username");
  const auto password = query.Get("password");
  if (!name || !password) return CAnswer(ServiceResult::kMissingArgument);
  // The hot path is one store transaction; a password not checked lately is checked
  // outside it (the slow check must not hold the store), then the send is planned again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    CAnswer answer;  // the costs, or the refusal
    int64_t costPaid = 0;
    bool needsFullCheck = false;
    // Captures answer, costPaid and needsFullCheck by reference, so whatever the store's calls of
    // the planner leave in them is read after ChargeAndQueue returns.
    SendPlanner planner = [&](const ServiceUser& user, CStoreReader& reader, SendPlan* plan) {
      // Returning false makes the store decline without charging; the full check then runs outside
      // the transaction.
      if (!hasher_.IsRecentlyVerified(user.name, *password, user.passwordHash)) {
        needsFullCheck = true;
        return false;
      }
      if (user.disabled) {
        answer = CAnswer(ServiceResult::kAccountDisabled);
        return false;
      }
      answer = PlanSend(type, query, user, reader, now, plan);
      costPaid = plan->costPaid;
      return answer.Result() == ServiceResult::kOk;
    };
    const ChargeResult charged = store_.ChargeAndQueue(*name, planner);
    // An unknown user gets the same answer as a wrong password, after the same VerifyNothing call
    // as in Authenticate.
    if (charged.status == StoreStatus::kNotFound) {
      hasher_.VerifyNothing(*password);
      return CAnswer(ServiceResult::kBadCredentials);
    }
    // The planner declined only because the password was not checked lately. A full Authenticate
    // runs, then the loop plans the send again; a wrong password ends the loop here.
    if (charged.status == StoreStatus::kDeclined && needsFullCheck) {
      ServiceUser user;
      const int code = Authenticate(query, &user);
      if (code != ServiceResult::kOk) return CAnswer(code);
      continue;
    }
    // A decline the planner chose (disabled account, refusal from PlanSend): answer already holds
    // the code and, for refusals from PlanSend, the costs and credits.
    if (charged.status == StoreStatus::kDeclined) return answer;
    if (charged.status == StoreStatus::kError) return CAnswer(ServiceResult::kServerError);
    // kOk and kNoCredits both go here; AnswerSend turns kNoCredits into the refusal.
    return AnswerSend(charged, costPaid, siteBase, std::move(answer));
  }
  // The password hash changed under every attempt.
  return CAnswer(ServiceResult::kServerError);
}

CAnswer CServiceCommands::PlanSend(const std::string& type, const CQueryString& query,
                                   const ServiceUser& user, CStoreReader& reader, int64_t now,
                                   SendPlan* plan) {
  // Both limits must be integers when given; absent, they read as -1. Only the paid one is
  // compared below, where a negative value sets no limit.
  const auto paidLimit = ParseInt(query.GetOr("send-cost-paid", "-1"));
  if (!paidLimit || !ParseInt(query.GetOr("send-cost-free", "-1")))
    return CAnswer(ServiceResult::kBadArgument);

  std::vector<Destination> destinations;
  const int code = ResolveDestinations(reader, user, query.GetOr("dest-number", ""), &destinations);
  if (code != ServiceResult::kOk) return CAnswer(code);

  // What one destination receives: the texts and when each is due, in units of one part.
  struct Piece {
    std::string body;
    int64_t dueAt;
    int64_t parts;
  };
  std::vector<Piece> pieces;
  // Texts, vcal and reminders use the text unit costs; a contact switches to the contact costs.
  int64_t unitFree = user.textCostFree;
  int64_t unitPaid = user.textCostPaid;
  if (type == "text") {
    const std::string message = query.GetOr("message", "");
    if (message.empty()) return CAnswer(ServiceResult::kMissingArgument);
    pieces.push_back({message, now, MessageParts(message, user)});
  } else if (type == "ctct") {
    const std::string name = query.GetOr("name", "");
    const std::string number = query.GetOr("number", "");
    if (name.empty() && number.empty()) return CAnswer(ServiceResult::kMissingArgument);
    const std::string body =
        query.GetOr("send-as-vcard", "0") == "1"
            ? "BEGIN:VCARD\nVERSION:2.1\nN:" + name + "\nTEL;CELL:" + number + "\nEND:VCARD"
            : name + "\n" + number;
    // A contact, a vcal and each reminder occurrence count as one part whatever their length.
    pieces.push_back({body, now, 1});
    unitFree = user.ctctCostFree;
    unitPaid = user.ctctCostPaid;
  } else if (type == "vcal") {
    const std::string vcal = query.GetOr("vcal", "");
    if (vcal.empty()) return CAnswer(ServiceResult::kMissingArgument);
    pieces.push_back({ReplaceLineEscapes(vcal), now, 1});
  } else {
    std::vector<ReminderOccurrence> occurrences;
    if (!CReminderSchedule::Parse(query.GetOr("appt_occurrence_list", ""),
                                  query.GetOr("appt_display_dates", ""), query.GetOr("appt_subject", ""),
                                  query.GetOr("appt_location", ""), now, &occurrences)) {
      return CAnswer(ServiceResult::kBadArgument);
    }
    // Occurrences that have already started are left out by Parse; if none are left, there is
    // nothing to deliver, and the cost is zero.
    for (auto& occurrence : occurrences) pieces.push_back({occurrence.text, occurrence.dueAt, 1});
  }

  // Every destination gets every piece. For example, two destinations, one of them registered, and
  // a text of 2 parts with a free cost of 1 and a paid cost of 3 make costFree 2 and costPaid 6.
  for (const auto& destination : destinations) {
    for (const auto& piece : pieces) {
      Delivery delivery;
      delivery.kind = type;
      delivery.destination = destination.number;
      delivery.body = piece.body;
      delivery.createdAt = now;
      delivery.dueAt = piece.dueAt;
      (destination.free ? delivery.costFree : delivery.costPaid) =
          piece.parts * (destination.free ? unitFree : unitPaid);
      plan->costFree += delivery.costFree;
      plan->costPaid += delivery.costPaid;
      plan->deliveries.push_back(std::move(delivery));
    }
  }

  CAnswer answer;
  answer.Set("send-cost-free", plan->costFree);
  answer.Set("send-cost-paid", plan->costPaid);
  // Running out of credits is checked before the client's premium limit, so kNoCredits wins when
  // both apply.
  if (plan->costFree > user.creditsFree || plan->costPaid > user.creditsPaid) {
    answer.SetResult(ServiceResult::kNoCredits);
  } else if (plan->costPaid > 0 && *paidLimit >= 0 && plan->costPaid > *paidLimit) {
    answer.SetResult(ServiceResult::kPremiumNeeded);
  }
  // The balances are added only to a refusal; a planned send gets its credits after the charge,
  // from AnswerSend.
  if (answer.Result() != ServiceResult::kOk) AddCredits(&answer, user.creditsFree, user.creditsPaid);
  return answer;
}

CAnswer CServiceCommands::AnswerSend(const ChargeResult& charged, int64_t costPaid,
                                     const std::string& siteBase, CAnswer answer) {
  // The store's kNoCredits means the charge failed on the balances it read while charging, even
  // though the plan had passed; the credits still report those balances.
  if (charged.status == StoreStatus::kNoCredits) answer.SetResult(ServiceResult::kNoCredits);
  AddCredits(&answer, charged.creditsFree, charged.creditsPaid);
  if (charged.status != StoreStatus::kOk) return answer;
  // Called only after a successful charge, so the send is already queued when onQueued_ runs.
  if (onQueued_) onQueued_();
  // The paid balance before this charge. The notice is shown only when this send crosses the
  // threshold: with lowPremiumCredits 10, going from 12 to 9 warns, but a later send from 9 to 6
  // does not.
  const int64_t before = charged.creditsPaid + costPaid;
  if (costPaid > 0 && before >= options_.lowPremiumCredits &&
      charged.creditsPaid < options_.lowPremiumCredits) {
    answer.Set("moreinfo-title", "Premium credits running low");
    answer.Set("moreinfo-headline",
               "You have " + std::to_string(charged.creditsPaid) + " premium credits left.");
    answer.Set("moreinfo-message",
               "Messages to phones outside the service use premium credits. Buy more to keep sending.");
    answer.Set("moreinfo-linktext", "Buy premium credits");
    answer.Set("moreinfo-linkurl", siteBase + "/redir?dest=buy-credits");
  }
  return answer;
}

// The stored fields plus what the client needs to price a send to this contact. A contact with no
// digits in its number is never registered, and so costs paid credits.
FieldList CServiceCommands::ContactAnswerFields(const ServiceUser& user, const FieldList& stored) {
  FieldList fields = {{"item-type", "ctct"}};
  for (const auto& field : stored) fields.push_back(field);
  const std::string digits = Digits(FieldValue(stored, "number"));
  const bool registered =
      !digits.empty() && (digits == Digits(user.phone) || store_.IsRegisteredPhone(digits));
  // The client prices a send from these: members of the service are reached for free.
  fields.emplace_back("kelo-registered", registered ? "1" : "0");
  // Exactly one of each free/paid pair is nonzero, the same way PlanSend picks a unit cost.
  fields.emplace_back("send-text-cost-free", std::to_string(registered ? user.textCostFree : 0));
  fields.emplace_back("send-text-cost-paid", std::to_string(registered ? 0 : user.textCostPaid));
  fields.emplace_back("send-ctct-cost-free", std::to_string(registered ? user.ctctCostFree : 0));
  fields.emplace_back("send-ctct-cost-paid", std::to_string(registered ? 0 : user.ctctCostPaid));
  return fields;
}

CAnswer CServiceCommands::Store(const std::string& type, bool update, const CQueryString& query,
                                int64_t now) {
  ServiceUser user;
  int code = Authenticate(query, &user);
  if (code != ServiceResult::kOk) return CAnswer(code);
  std::vector<const char*> names;
  if (type == "ctct") {
    names = {"name", "number", "email"};
  } else if (type == "text") {
    names = {"message", "dest-number"};
  } else {
    names.assign(std::begin(kReminderFields), std::end(kReminderFields));
    names.push_back("dest-number");
  }
  std::string key;
  FieldList fields;
  // An update starts from the stored fields and overlays only the names the query carries, so an
  // omitted field keeps its old value.
  if (update) {
    const auto wanted = query.Get("itemkey");
    if (!wanted) return CAnswer(ServiceResult::kMissingArgument);
    key = *wanted;
    // Reads every item of this type to find the key; an unknown key is kNoSuchItem before anything
    // is written.
    const auto current = store_.ListItems(user.id, type, std::nullopt);
    if (current.status != StoreStatus::kOk) return CAnswer(ServiceResult::kServerError);
    auto found = std::find_if(current.items.begin(), current.items.end(),
                              [&](const ServiceItem& item) { return item.key == key; });
    if (found == current.items.end()) return CAnswer(ServiceResult::kNoSuchItem);
    fields = found->fields;
  }
  for (const char* name : names) {
    if (auto value = query.Get(name)) SetField(&fields, name, *value);
  }
  // Checked on the merged fields, so an update may leave out a field that is already stored.
  if (type == "ctct" && FieldValue(fields, "name").empty() && FieldValue(fields, "number").empty()) {
    return CAnswer(ServiceResult::kMissingArgument);
  }
  if (type == "text" && FieldValue(fields, "message").empty())
    return CAnswer(ServiceResult::kMissingArgument);

  // A stored reminder is delivered at its reminder times and pays when it goes out.
  std::vector<Delivery> deliveries;
  if (type == "appt") {
    std::vector<Destination> destinations;
    // store_ serves as the reader here, outside any send transaction; the destinations are
    // resolved from the merged "dest-number".
    code = ResolveDestinations(store_, user, FieldValue(fields, "dest-number"), &destinations);
    if (code != ServiceResult::kOk) return CAnswer(code);
    std::vector<ReminderOccurrence> occurrences;
    if (!CReminderSchedule::Parse(
            FieldValue(fields, "appt_occurrence_list"), FieldValue(fields, "appt_display_dates"),
            FieldValue(fields, "appt_subject"), FieldValue(fields, "appt_location"), now, &occurrences)) {
      return CAnswer(ServiceResult::kBadArgument);
    }
    for (const auto& destination : destinations) {
      for (const auto& occurrence : occurrences) {
        Delivery delivery;
        delivery.kind = "appt";
        delivery.destination = destination.number;
        delivery.body = occurrence.text;
        delivery.createdAt = now;
        delivery.dueAt = occurrence.dueAt;
        (destination.free ? delivery.costFree : delivery.costPaid) =
            destination.free ? user.textCostFree : user.textCostPaid;
        // Nothing is charged now; these deliveries pay when they go out, so the credits reported
        // below are the balances read by Authenticate.
        delivery.chargeOnDelivery = true;
        deliveries.push_back(std::move(delivery));
      }
    }
  }

  // An update passes the new deliveries along with the fields, and kNotFound from the store is
  // answered as kNoSuchItem, as when the key was not found above.
  const StoreStatus status = update ? store_.UpdateItem(user.id, key, type, fields, deliveries)
                                    : store_.AddItem(user.id, type, fields, deliveries, &key);
  if (status == StoreStatus::kNotFound) return CAnswer(ServiceResult::kNoSuchItem);
  if (status != StoreStatus::kOk) return CAnswer(ServiceResult::kServerError);
  // Only reminders produce deliveries here, so only they call onQueued_.
  if (onQueued_ && !deliveries.empty()) onQueued_();
  CAnswer answer;
  if (!update) answer.Set("itemkey", key);
  // The address book learns a stored contact from this pair, as from a sync answer.
  if (type == "ctct") answer.Set("itemkey." + key, FieldText(ContactAnswerFields(user, fields)));
  AddCredits(&answer, user.creditsFree, user.creditsPaid);
  return answer;
}

CAnswer CServiceCommands::DeleteUserItems(const CQueryString& query) {
  ServiceUser user;
  const int code = Authenticate(query, &user);
  if (code != ServiceResult::kOk) return CAnswer(code);
  const auto key = query.Get("itemkey");
  if (!key) return CAnswer(ServiceResult::kMissingArgument);
  std::string type;
  const StoreStatus status = store_.DeleteItem(user.id, *key, &type);
  if (status == StoreStatus::kError) return CAnswer(ServiceResult::kServerError);
  // A key that matches nothing is kNoSuchItem, yet it still gets the "deleted" pair below.
  CAnswer answer(status == StoreStatus::kOk ? ServiceResult::kOk : ServiceResult::kNoSuchItem);
  // Gone either way: the address book drops its copy on this pair.
  if (!key->empty()) answer.Set("itemkey." + *key, "deleted=1");
  AddCredits(&answer, user.creditsFree, user.creditsPaid);
  return answer;
}

CAnswer CServiceCommands::GetUserItems(const CQueryString& query) {
  ServiceUser user;
  const int code = Authenticate(query, &user);
  if (code != ServiceResult::kOk) return CAnswer(code);
  const std::string type = query.GetOr("item-type", "ctct");
  if (type != "ctct" && type != "text" && type != "appt") return CAnswer(ServiceResult::kBadArgument);
  // A stamp that is not ours (empty, or from another server) asks for everything.
  const auto after = ParseInt(query.GetOr("item-modified-after", ""));
  // A negative or unparsable stamp lists every item of the type; otherwise only changes after it,
  // deleted items included.
  const ItemChanges changes = store_.ListItems(user.id, type, after && *after >= 0 ? after : std::nullopt);
  if (changes.status != StoreStatus::kOk) return CAnswer(ServiceResult::kServerError);
  CAnswer answer;
  for (const auto& item : changes.items) {
    const std::string value = item.deleted     ? "deleted=1"
                              : type == "ctct" ? FieldText(ContactAnswerFields(user, item.fields))
                                               : FieldText(item.fields);
    answer.Set("itemkey." + item.key, value);
  }
  // The client sends this back as item-modified-after to ask only for later changes.
  answer.Set("syncstamp", changes.stamp);
  return answer;
}

CAnswer CServiceCommands::SetUserPrefs(const CQueryString& query) {
  ServiceUser user;
  const int code = Authenticate(query, &user);
  if (code != ServiceResult::kOk) return CAnswer(code);
  std::map<std::string, std::string> prefs;
  // Only names in kKnownPrefs are read; any other query name is ignored, not refused.
  for (const char* name : kKnownPrefs) {
    auto value = query.Get(name);
    if (!value) continue;
    // One bad value refuses the whole call before anything is stored.
    if (*value != "0" && *value != "1") return CAnswer(ServiceResult::kBadArgument);
    prefs[name] = *value;
  }
  if (!prefs.empty()) store_.SetPrefs(user.id, prefs);
  CAnswer answer;
  AddCredits(&answer, user.creditsFree, user.creditsPaid);
  return answer;
}

CAnswer CServiceCommands::QueryUpdates(const CQueryString& query) {
  // The count is sent as "updates", then each pack's name as "update0", "update1" and so on.
  const auto packs = packs_.Query(query.GetOr("installed", ""), query.GetOr("rejected", ""));
  CAnswer answer;
  answer.Set("updates", static_cast<int64_t>(packs.size()));
  for (size_t i = 0; i < packs.size(); ++i) answer.Set("update" + std::to_string(i), packs[i].name);
  return answer;
}

CommandReply CServiceCommands::DownloadFile(const CQueryString& query) {
  CommandReply reply;
  const auto name = query.Get("file");
  if (!name) {
    reply.answer = CAnswer(ServiceResult::kMissingArgument);
    reply.httpStatus = 400;
    return reply;
  }
  // On success, filePath is set while the answer and the HTTP status keep their defaults.
  reply.filePath = packs_.Resolve(*name);
  if (!reply.filePath) {
    // Not 200, so a download client never stores an error answer as the file.
    reply.answer = CAnswer(ServiceResult::kNoSuchItem);
    reply.httpStatus = 404;
  }
  return reply;
}
