/*
 * A work item whose whole content is a bag of named fields (data_), which it turns into service
 * requests and then into status and history texts. GetNextRequest drives it: the first call builds
 * a request from the bag's function and item type. Later calls return that same request until a
 * response has been stored with SetLastResponse, then evaluate the response. A premium-credit
 * answer can reopen the item with a rebuilt request, possibly after waiting for the user through
 * AnswerPremiumQuestion. request_, lastResponse_, waitingForAnswer_ and answer_ carry that state
 * between calls, and Fail ends it by dropping request_. Persist and Restore add the bag, as one
 * text, to the base log elements.
 */
#include "queue/KeloWorkItemFields.h"

#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "protocol/KeloAPI.h"
#include "queue/IWorkItemQuestions.h"
#include "queue/IWorkQueueHost.h"

#include <cstdio>
#include <new>

namespace {

constexpr int kTextName = 137;
constexpr int kTextNumber = 148;
constexpr int kTextMessageTo = 194;
constexpr int kTextSending = 211;
constexpr int kTextTo = 212;
constexpr int kTextDoneWord = 217;
constexpr int kTextErrorWord = 218;
constexpr int kTextCancelledWord = 219;
constexpr int kTextUploading = 222;
constexpr int kTextContactTo = 245;
constexpr int kTextReminderTo = 246;

// The results that EvaluateResponse switches on; kResultCancelled is also what a declined premium
// question records as the last result.
constexpr int32_t kResultCancelled = -1;
constexpr int32_t kResultBadCredentials = -2003;
constexpr int32_t kResultPremiumNeeded = -6006;

// The most UTF-16 units of the description kept in the status-bar text before "..." is appended.
constexpr size_t kDescriptionLimit = 50;

// The reminder fields copied as arguments, each only when the bag has it.
const char16_t* const kReminderFields[] = {
    KeloField::kApptSubject,  KeloField::kApptLocation, u"appt_categories",    u"appt_notes",
    u"appt_is_all_day_event", u"appt_occurrence_list",  u"appt_display_dates",
};

// Commands by item type, in the order add, update, delete, send; then the type's fields.
struct TypeCommands {
  // kind selects the row, and add, update and send are that kind's commands for the matching
  // functions. A delete uses one shared command for every kind, and fields lists what is copied as
  // arguments when present.
  CKeloWorkItemFields::ItemKind kind;
  const char16_t* add;
  const char16_t* update;
  const char16_t* send;
  std::initializer_list<const char16_t*> fields;
};
const TypeCommands kTypeCommands[] = {
    {CKeloWorkItemFields::ItemKind::kContact,
     u"AddContact",
     u"UpdateContact",
     u"SendContact",
     {KeloField::kName, KeloField::kNumber, KeloField::kSendAsVCard}},
    {CKeloWorkItemFields::ItemKind::kText,
     u"AddMessage",
     u"UpdateMessage",
     u"SendMessage",
     {KeloField::kMessage}},
    {CKeloWorkItemFields::ItemKind::kAppointment,
     u"AddReminder",
     u"UpdateReminder",
     u"SendReminder",
     {kReminderFields[0], kReminderFields[1], kReminderFields[2], kReminderFields[3], kReminderFields[4],
      kReminderFields[5], kReminderFields[6]}},
};

// Copied for every kind outside the pass-through path, each only when present.
const char16_t* const kDestinationFields[] = {KeloField::kDestNumber, u"dest-provider", u"dest-make",
                                              KeloField::kSourceUrl, KeloField::kSourceApp};

// Matched without regard to case; index + 1 is the month number.
const char16_t* const kMonths[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                   u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};

// The line the demonstration build adds to every appointment it sends as a message.
constexpr char16_t kDemoLine[] = u"\n\nSent from my PC with Kelo Swoop - free reminders on your phone.";

// True for the Unicode white-space characters, which the status bar flattens to plain blanks.
bool IsSpace(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Turns each "\r\n" pair into one blank, so "a\r\nb" becomes "a b"; a lone "\n" stays.
std::u16string ReplaceCrLf(std::u16string text) {
  size_t at = 0;
  while ((at = text.find(u"\r\n", at)) != std::u16string::npos) text.replace(at, 2, u" ");
  return text;
}

// Add and update send data to the account rather than to a phone, so the status bar says
// "uploading" and names no destination.
bool IsUploadFunction(std::u16string_view function) {
  return function == KeloFunction::kAddData || function == KeloFunction::kUpdateData;
}

}  // namespace

CKeloWorkItemFields::CKeloWorkItemFields(IWorkQueueHost* host) : CKeloWorkItem(host, Type::kFields) {}

// Returns null after tracing when allocation fails, and the caller owns the new item.
CKeloWorkItemFields* CKeloWorkItemFields::Create(IWorkQueueHost* host) {
  auto* item = new (std::nothrow) CKeloWorkItemFields(host);
  if (!item) TraceAllocationFailed();
  return item;
}

// Returns value 0 of the first field with that name, or an empty string when no field matches. A
// missing field and an empty one look the same here, which is why callers test Has first.
std::u16string CKeloWorkItemFields::Field(std::u16string_view name) const {
  for (int32_t i = 0; i < data_.GetFieldCount(); ++i) {
    if (Strings::View(data_.GetFieldName(i)) == name)
      return std::u16string(Strings::View(data_.GetValue(i, 0, nullptr)));
  }
  return {};
}

// The copy is filled first and moved in only on success, so a failed Add leaves data_ as it was.
HRESULT CKeloWorkItemFields::SendData(const IKeloData* data) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!data) return hr = E_POINTER;
  // Sets the type again so that an item restored with an older type number is written back as a
  // fields item.
  type_ = static_cast<int32_t>(Type::kFields);
  CKeloData copy;
  if (FAILED(hr = copy.Add(data))) return hr;
  data_ = std::move(copy);
  return hr;
}

// Hands the caller a new copy it owns, leaving data_ untouched; on failure *data is not changed.
HRESULT CKeloWorkItemFields::GetData(std::unique_ptr<CKeloData>* data) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!data) return hr = E_POINTER;
  auto copy = std::unique_ptr<CKeloData>(new (std::nothrow) CKeloData);
  if (!copy) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr = copy->Add(&data_))) return hr;
  *data = std::move(copy);
  return hr;
}

// Only the field bag is copied; the clone gets a new status, id, costs and time stamp from Create.
HRESULT CKeloWorkItemFields::Clone(CKeloWorkItem** item) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!item) return hr = E_POINTER;
  *item = nullptr;
  std::unique_ptr<CKeloWorkItemFields> clone(Create(GetHost()));
  if (!clone) return hr = E_OUTOFMEMORY;
  if (FAILED(hr = clone->SendData(&data_))) return hr;
  *item = clone.release();
  return hr;
}

// Ends the item's exchange. With request_ gone and a final status set, GetNextRequest returns no
// request.
void CKeloWorkItemFields::Fail(int32_t status) {
  SetStatus(status);
  request_.reset();
}

// Returns at most one request, with a reference the caller owns, and *request stays null when the
// item has nothing to send. The branches are checked in this order: waiting for a premium answer,
// resending the current request while no response is stored, evaluating a stored response,
// building the first request.
HRESULT CKeloWorkItemFields::GetNextRequest(CKeloRequest** request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  *request = nullptr;
  if (IsDone()) return hr;
  RefPtr<CKeloRequest> next;
  if (waitingForAnswer_) {
    // Until AnswerPremiumQuestion stores an answer, the item returns no request and keeps waiting.
    if (!answer_) return hr;  // the user has not answered yet
    hr = ResolvePremium(*answer_, &next);
  } else if (request_ && !lastResponse_) {
    next = request_;
  } else if (request_) {
    hr = EvaluateResponse(&next);
  } else {
    hr = BuildRequest(&next);
    // request_ is set only when building succeeded, so a failed build leaves the item with no
    // current request.
    if (SUCCEEDED(hr)) request_ = next;
  }
  // Any failure of the chosen step marks the item as an error and drops the current request.
  if (FAILED(hr)) {
    Fail(kError);
    return hr;
  }
  *request = next.Detach();
  return hr;
}

HRESULT CKeloWorkItemFields::BuildRequest(RefPtr<CKeloRequest>* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  CKeloAPI* api = GetHost() ? GetHost()->GetAPI() : nullptr;
  if (!api) return hr = E_UNEXPECTED;
  CKeloRequest* created = nullptr;
  if (FAILED(hr = api->CreateRequest(&created))) return hr;
  RefPtr<CKeloRequest> request = RefPtr<CKeloRequest>::Adopt(created);

  const ItemKind kind = Kind();
  const std::u16string function = Field(KeloField::kFunction);
  // An empty function is not pass-through; it reaches the kind table and gets that kind's send
  // command.
  const bool passThrough = !function.empty() && function != KeloFunction::kAddData &&
                           function != KeloFunction::kUpdateData && function != KeloFunction::kDeleteData &&
                           function != KeloFunction::kSendData;
  // A field the bag does not have adds no argument, so the service sees it as absent rather than
  // empty.
  auto copyField = [&](const char16_t* name) -> HRESULT {
    return Has(name) ? request->SetArgument(name, Field(name)) : S_OK;
  };

  if (passThrough) {
    // Any other function is itself a service command, and the whole bag its arguments.
    if (FAILED(hr = request->SetCommand(function))) return hr;
    // Every field of the bag becomes an argument in bag order; a name the request refuses stops
    // the build.
    for (int32_t i = 0; i < data_.GetFieldCount(); ++i) {
      const std::u16string_view name = Strings::View(data_.GetFieldName(i));
      if (FAILED(hr = request->SetArgument(name, Strings::View(data_.GetValue(i, 0, nullptr))))) return hr;
    }
  } else {
    if (kind == ItemKind::kVCal) {
      // When the user settings' demo value contains this marker, the appointment goes as a plain
      // message with kDemoLine appended instead of a calendar entry.
      if (CUserSettings().GetDemo().find(u"dkio-ljc") != std::u16string::npos) {
        const std::u16string message = Field(KeloField::kSummary) + u"\n" + Field(KeloField::kTime) + u" " +
                                       Field(KeloField::kTimeAmPm) + u" " + Field(KeloField::kTimeZone) +
                                       u", " + Field(KeloField::kLocation) + kDemoLine;
        if (FAILED(hr = request->SetCommand(u"SendMessage"))) return hr;
        if (FAILED(hr = request->SetArgument(KeloField::kMessage, message))) return hr;
      } else {
        std::u16string vcal;
        if (FAILED(hr = BuildVCal(&vcal))) return hr;
        if (FAILED(hr = request->SetCommand(u"SendVCal"))) return hr;
        if (FAILED(hr = request->SetArgument(KeloField::kVCal, vcal))) return hr;
      }
    } else {
      for (const TypeCommands& commands : kTypeCommands) {
        if (kind != commands.kind) continue;
        // Update and delete also carry the item key. Any function other than add, update or
        // delete, including an empty one, uses the kind's send command.
        if (function == KeloFunction::kAddData) {
          hr = request->SetCommand(commands.add);
        } else if (function == KeloFunction::kUpdateData) {
          if (SUCCEEDED(hr = request->SetCommand(commands.update))) {
            hr = request->SetArgument(KeloField::kItemKey, Field(KeloField::kItemKey));
          }
        } else if (function == KeloFunction::kDeleteData) {
          if (SUCCEEDED(hr = request->SetCommand(u"DeleteUserItems"))) {
            hr = request->SetArgument(KeloField::kItemKey, Field(KeloField::kItemKey));
          }
        } else {
          hr = request->SetCommand(commands.send);
        }
        if (FAILED(hr)) return hr;
        for (const char16_t* name : commands.fields) {
          if (FAILED(hr = copyField(name))) return hr;
        }
      }
    }
    for (const char16_t* name : kDestinationFields) {
      if (FAILED(hr = copyField(name))) return hr;
    }
    // Both cost arguments are set here. ResolvePremium later replaces them, and SetArgument keeps
    // each name's first position and last value.
    if (FAILED(hr = request->SetArgument(KeloField::kSendCostFree, u"-1"))) return hr;
    const bool ask = CUserSettings().GetAskForPremiumSend();
    // "0" when the user wants to be asked before premium credits are spent, "-1" otherwise.
    if (FAILED(hr = request->SetArgument(KeloField::kSendCostPaid, ask ? u"0" : u"-1"))) return hr;
  }
  // The credentials come last, so they replace any username or password fields a pass-through bag
  // carried.
  if (FAILED(hr = SetUsernamePassword(request.get()))) return hr;
  *out = std::move(request);
  return hr;
}

HRESULT CKeloWorkItemFields::BuildVCal(std::u16string* text) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Starts from the current local date, so the year, month or day left out of the bag keep today's
  // values.
  platform::SystemTime local = platform::LocalTime::NowLocal();
  // Numbers from a web page are checked before they reach the calendar arithmetic.
  int32_t value = 0;
  if (Has(KeloField::kTimeYear)) {
    // The year field counts from 2000 and is limited to 0 through 7999, so the year ends up
    // between 2000 and 9999.
    if (!Strings::ScanInt(Field(KeloField::kTimeYear), &value) || value < 0 || value > 7999)
      return hr = E_INVALIDARG;
    local.year = value + 2000;
  }
  const std::u16string month = Field(KeloField::kTimeMonth);
  for (int i = 0; i < 12; ++i) {
    // A month name not in kMonths leaves the current month.
    if (Strings::EqualsNoCase(month, kMonths[i])) local.month = i + 1;
  }
  if (Has(KeloField::kTimeDay)) {
    // The day is read without a range check; a LocalToUtc failure turns into E_INVALIDARG.
    if (!Strings::ScanInt(Field(KeloField::kTimeDay), &value)) return hr = E_INVALIDARG;
    local.day = value;
  }
  // Without a time field the event is at 9:00:00 local time.
  local.hour = 9;
  local.minute = 0;
  local.second = 0;
  local.milliseconds = 0;
  if (Has(KeloField::kTime)) {
    // "%d:%d:%d": the hour is required, minute and second only when they are there.
    const std::u16string time = Field(KeloField::kTime);
    // Reads like "%d:%d:%d" and stops at the first part that does not read. "7:30" gives {7, 30,
    // 0} with read 2, and "x" gives read 0, which fails.
    int32_t parts[3] = {0, 0, 0};
    size_t at = 0;
    int read = 0;
    for (; read < 3; ++read) {
      if (read > 0) {
        if (at >= time.size() || time[at] != u':') break;
        ++at;
      }
      size_t end = at;
      while (end < time.size() && IsSpace(time[end])) ++end;
      if (end < time.size() && (time[end] == u'-' || time[end] == u'+')) ++end;
      const size_t digits = end;
      while (end < time.size() && time[end] >= u'0' && time[end] <= u'9') ++end;
      if (end == digits || !Strings::ScanInt(time.substr(at, end - at), &parts[read])) break;
      at = end;
    }
    if (read == 0) return hr = E_INVALIDARG;
    local.hour = parts[0];
    local.minute = parts[1];
    local.second = parts[2];
  }
  const std::u16string ampm = Field(KeloField::kTimeAmPm);
  // A "p" marks an afternoon hour from 1 to 11, so "7:30" with "pm" becomes 19:30. The hour 12 is
  // left as it is with either marker.
  if (!ampm.empty() && (ampm[0] == u'p' || ampm[0] == u'P') && local.hour >= 1 && local.hour <= 11) {
    local.hour += 12;
  }
  platform::SystemTime utc;
  if (!platform::LocalTime::LocalToUtc(local, &utc)) return hr = E_INVALIDARG;
  char stamp[64];
  // UTC in the compact form year, month and day, "T", hour, minute and second, then "Z".
  std::snprintf(stamp, sizeof stamp, "%d%02d%02dT%02d%02d%02dZ", utc.year, utc.month, utc.day, utc.hour,
                utc.minute, utc.second);
  *text = u"BEGIN:VCALENDAR%0ABEGIN:VEVENT%0ADTSTART:" + Strings::FromUtf8(stamp) + u"%0ASUMMARY:" +
          Field(KeloField::kSummary) + u"%0AEND:VEVENT%0AEND:VCALENDAR%0A";
  return hr;
}

HRESULT CKeloWorkItemFields::EvaluateResponse(RefPtr<CKeloRequest>* next) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // GetNextRequest calls this only when lastResponse_ is set, so the pointer is not null here.
  CKeloResponse* response = lastResponse_.get();
  int32_t result = kResultMissing;
  if (FAILED(hr = response->GetResult(&result))) return hr;
  SetLastResult(result);

  auto value = [response](const char16_t* name) {
    std::u16string text;
    response->GetResponseValue(name, &text);
    return text;
  };
  IWorkItemQuestions* questions = GetHost() ? GetHost()->GetQuestions() : nullptr;
  // The notice is shown only when it has a title and there is someone to show it, and then it is
  // shown even for a successful send.
  if (!value(u"moreinfo-title").empty() && questions) {
    WorkItemNotice notice{value(u"moreinfo-title"),   value(u"moreinfo-headline"),
                          value(u"moreinfo-message"), value(u"moreinfo-linktext"),
                          value(u"moreinfo-linkurl"), {}};
    GetDetailsText(&notice.details);
    questions->ShowNotice(GetId(), notice);
  }
  // A value that is not a number leaves what was known before.
  int32_t number = 0;
  CUserSettings settings;
  // Account balances from the response go into the user settings, each only when it reads as a
  // number.
  if (Strings::ScanInt(value(KeloField::kCreditsFree), &number)) settings.SetCreditsFree(number);
  if (Strings::ScanInt(value(KeloField::kCreditsPaid), &number)) settings.SetCreditsPaid(number);
  int32_t freeCost = 0, paidCost = 0;
  GetCost(&freeCost, &paidCost);
  // The costs start from what the item already had, and each is replaced only by a readable number
  // in the response.
  if (Strings::ScanInt(value(KeloField::kSendCostFree), &number)) freeCost = number;
  if (Strings::ScanInt(value(KeloField::kSendCostPaid), &number)) paidCost = number;
  SetCost(freeCost, paidCost);

  // A result listed here ends the item, except a premium request, which either waits or builds a
  // new request. Any other result is an error.
  switch (result) {
    case kResultSuccess:
      Fail(kDone);
      break;
    case kResultBadCredentials:
      Fail(kError);
      // The host posts the sign-out for later; the item is already in error by then.
      if (GetHost()) GetHost()->RequestSignOut();
      break;
    case kResultCancelled:
      Fail(kCancelled);
      break;
    case kResultPremiumNeeded: {
      int answer = 0;
      std::u16string details;
      GetDetailsText(&details);
      // Without a questions object the call counts as E_NOTIMPL, which declines.
      const HRESULT asked = questions ? questions->AskPremiumSend(GetId(), details, &answer) : E_NOTIMPL;
      // The item keeps its request and response and returns nothing until AnswerPremiumQuestion
      // stores the answer.
      if (asked == E_PENDING) {
        waitingForAnswer_ = true;
        answer_.reset();
        break;
      }
      // An answer given at once is used directly; a failed question counts as 0, a refusal.
      hr = ResolvePremium(SUCCEEDED(asked) ? answer : 0, next);
      break;
    }
    default:
      Fail(kError);
      break;
  }
  return hr;
}

HRESULT CKeloWorkItemFields::AnswerPremiumQuestion(int answer) {
  // Only the first answer to an open question counts. A repeated answer, or one for an item not
  // waiting or already ended, gets S_FALSE and changes nothing.
  if (!waitingForAnswer_ || IsDone() || answer_) return S_FALSE;
  answer_ = answer;
  return S_OK;
}

HRESULT CKeloWorkItemFields::ResolvePremium(int answer, RefPtr<CKeloRequest>* next) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The question is closed whatever the answer, so a later answer is refused.
  waitingForAnswer_ = false;
  answer_.reset();
  // A refusal records result -1 and cancels the item.
  if (answer == 0) {
    SetLastResult(kResultCancelled);
    Fail(kCancelled);
    return hr;
  }
  RefPtr<CKeloRequest> request;
  if (FAILED(hr = BuildRequest(&request))) return hr;
  // The user agreed: the service may now spend premium credits.
  if (FAILED(hr = request->SetArgument(KeloField::kSendCostFree, u"-1"))) return hr;
  if (FAILED(hr = request->SetArgument(KeloField::kSendCostPaid, u"-1"))) return hr;
  request_ = request;
  // Clearing the old response makes the following GetNextRequest calls resend this request until a
  // new response is stored.
  SetLastResponse(nullptr);
  *next = std::move(request);
  return hr;
}

// An item type not among the four known ones falls to kOther, which adds no kind-specific command,
// arguments or texts.
CKeloWorkItemFields::ItemKind CKeloWorkItemFields::Kind() const {
  const std::u16string type = Field(KeloField::kItemType);
  if (type == KeloItemType::kText) return ItemKind::kText;
  if (type == KeloItemType::kContact) return ItemKind::kContact;
  if (type == KeloItemType::kAppointment) return ItemKind::kAppointment;
  if (type == KeloItemType::kVCal) return ItemKind::kVCal;
  return ItemKind::kOther;
}

std::u16string CKeloWorkItemFields::Destination() const {
  std::u16string destination = Field(KeloField::kDestNumber);
  // With no destination number, the destination reads as the user's own phone.
  return destination.empty() ? StringTable::Get(StringTable::kMyself) : destination;
}

HRESULT CKeloWorkItemFields::GetDestinationText(std::u16string* text) {
  if (!text) return E_POINTER;
  *text = Destination();
  return S_OK;
}

HRESULT CKeloWorkItemFields::GetDataText(std::u16string* text) {
  if (!text) return E_POINTER;
  text->clear();
  // The single-line history text: for example "Ann / 555" for a contact, or the subject followed
  // by " (location)" for an appointment, with the location part left out when it is empty.
  switch (Kind()) {
    case ItemKind::kContact:
      *text = Field(KeloField::kName) + u" / " + Field(KeloField::kNumber);
      break;
    case ItemKind::kText:
      *text = Field(KeloField::kMessage);
      break;
    case ItemKind::kAppointment: {
      *text = Field(KeloField::kApptSubject);
      const std::u16string location = Field(KeloField::kApptLocation);
      if (!location.empty()) *text += u" (" + location + u")";
      break;
    }
    case ItemKind::kVCal:
      *text = Field(KeloField::kSummary) + u", " + Field(KeloField::kTime) + u" " +
              Field(KeloField::kTimeAmPm) + u" " + Field(KeloField::kTimeZone) + u", " +
              Field(KeloField::kLocation);
      break;
    case ItemKind::kOther:
      break;
  }
  *text = ReplaceCrLf(std::move(*text));
  return S_OK;
}

HRESULT CKeloWorkItemFields::GetDetailsText(std::u16string* text) {
  if (!text) return E_POINTER;
  const std::u16string destination = Destination();
  text->clear();
  // Unlike the data text, the details keep their line breaks, since they go into the premium
  // question and the notice.
  switch (Kind()) {
    case ItemKind::kContact:
      *text = StringTable::Get(kTextContactTo) + destination + u":\n" + StringTable::Get(kTextName) + u": " +
              Field(KeloField::kName) + u"\n";
      // A contact's number line is added only when the bag has a number field.
      if (Has(KeloField::kNumber))
        *text += StringTable::Get(kTextNumber) + u": " + Field(KeloField::kNumber) + u"\n";
      break;
    case ItemKind::kText:
      *text = StringTable::Get(kTextMessageTo) + destination + u":\n" + Field(KeloField::kMessage);
      break;
    case ItemKind::kAppointment:
      *text = StringTable::Get(kTextReminderTo) + destination + u":\n" + Field(KeloField::kApptSubject) +
              u"\n" + Field(KeloField::kApptLocation);
      break;
    case ItemKind::kVCal:
      *text = StringTable::Get(kTextReminderTo) + destination + u":\n" + Field(KeloField::kSummary) + u"\n" +
              Field(KeloField::kTime) + u" " + Field(KeloField::kTimeAmPm) + u" " +
              Field(KeloField::kTimeZone) + u", " + Field(KeloField::kLocation);
      break;
    case ItemKind::kOther:
      break;
  }
  return S_OK;
}

std::u16string CKeloWorkItemFields::StatusBarDescription() const {
  switch (Kind()) {
    case ItemKind::kContact: {
      std::u16string text = Field(KeloField::kName);
      if (Has(KeloField::kNumber)) text += u" / " + Field(KeloField::kNumber);
      return text;
    }
    case ItemKind::kText:
      return Field(KeloField::kMessage);
    case ItemKind::kAppointment:
      return Field(KeloField::kApptSubject) + u" @ " + Field(KeloField::kApptLocation);
    case ItemKind::kVCal:
      return Field(KeloField::kSummary) + u" @ " + Field(KeloField::kTime) + u" " +
             Field(KeloField::kTimeAmPm) + u" " + Field(KeloField::kTimeZone) + u", " +
             Field(KeloField::kLocation);
    case ItemKind::kOther:
      break;
  }
  return {};
}

HRESULT CKeloWorkItemFields::GetStatusBarText(std::u16string* text) {
  if (!text) return E_POINTER;
  const bool upload = IsUploadFunction(Field(KeloField::kFunction));
  std::u16string description = StatusBarDescription();
  // A 60-unit description keeps 50 units plus "...". When unit 50 is the first half of a surrogate
  // pair, only 49 units are kept.
  if (description.size() > kDescriptionLimit) {
    size_t keep = kDescriptionLimit;
    if (description[keep - 1] >= 0xD800 && description[keep - 1] <= 0xDBFF) --keep;  // no half pairs
    description = description.substr(0, keep) + u"...";
  }
  std::u16string result =
      StringTable::Get(upload ? kTextUploading : kTextSending) + u" \"" + description + u"\"";
  // Only sends name their destination; uploads have none.
  if (!upload) result += u" " + StringTable::Get(kTextTo) + u" " + Destination();
  result += u"...";
  int ending = 0;
  // Only cancelled, done and error add an ending word; other statuses end with "...".
  switch (GetStatus()) {
    case kCancelled:
      ending = kTextCancelledWord;
      break;
    case kDone:
      ending = kTextDoneWord;
      break;
    case kError:
      ending = kTextErrorWord;
      break;
    default:
      break;
  }
  if (ending) result += StringTable::Get(ending) + u".";
  // Newlines and every other white space become blanks so that the text fits on one status-bar
  // line.
  for (char16_t& c : result) {
    if (IsSpace(c)) c = u' ';
  }
  *text = std::move(result);
  return S_OK;
}

HRESULT CKeloWorkItemFields::Persist(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The base elements come first; the bag goes into a "fields" child, which is reused when it
  // already exists.
  if (FAILED(hr = CKeloWorkItem::Persist(node))) return hr;
  std::u16string text;
  if (FAILED(hr = data_.Persist(&text))) return hr;
  KeloXML::Node fields;
  if (FAILED(hr = KeloXML::FindCreateChildNode(node, u"fields", &fields))) return hr;
  return hr = fields.SetText(text);
}

HRESULT CKeloWorkItemFields::Restore(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The base elements are read as far as they go; the payload is read either way.
  hr = CKeloWorkItem::Restore(node);
  // Only a null node stops the restore; a bad base element still lets the bag be read, and its
  // E_INVALIDARG is returned at the end.
  if (hr == E_POINTER) return hr;
  KeloXML::Node child;
  bool found = false;
  if (SUCCEEDED(KeloXML::FindChildNode(node, u"fields", &child, &found)) && found) {
    CKeloData restored;
    // A new bag replaces data_ entirely, so no field from before the restore survives.
    restored.Restore(child.Text());
    data_ = std::move(restored);
  } else if (SUCCEEDED(KeloXML::FindChildNode(node, u"message", &child, &found)) && found) {
    // Logs of older versions kept only the message text.
    data_.Add(KeloField::kMessage, child.Text());
    data_.Add(KeloField::kItemType, KeloItemType::kText);
    type_ = static_cast<int32_t>(Type::kFields);
  }
  // Neither "fields" nor "message" leaves the bag as it was, and the result is still the base's.
  return hr;
}
