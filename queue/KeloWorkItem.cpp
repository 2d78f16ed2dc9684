/*
 * Holds the behaviour shared by every work item: its status texts drawn from the string table, its
 * base elements in the work-item log, and the comparisons used to sort the history. Persist writes
 * status, type, a minute-precision time stamp, the last result and the known costs as child
 * elements. Restore reads the same elements back, each one independently, so one unreadable
 * element does not stop the others. The two file-local scanners reproduce the "%d" reading that
 * the log's time stamp format needs, and they fail without moving when no digits follow.
 * Credentials and the other account values come from the host, which is borrowed and never owned.
 */
#include "queue/KeloWorkItem.h"

#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "protocol/ResultToMessageId.h"
#include "queue/IWorkQueueHost.h"

#include <cstdio>

namespace {

// String ids of the status texts.
constexpr int kTextPending = 139;
constexpr int kTextError = 141;
constexpr int kTextWorking = 142;
constexpr int kTextDone = 143;
constexpr int kTextCancelled = 144;
constexpr int kTextDeleted = 152;
constexpr int kTextSplitMessage = 161;
constexpr int kTextNoCredits = 199;
constexpr int kTextPremiumCredits = 242;
constexpr int kTextOnePremiumCredit = 244;
// The service's result for a send refused for lack of credits; an item in error with this result
// shows the no-credits short text instead of the generic error text.
constexpr int32_t kResultNoCredits = -6001;

// Reads "%d" as sscanf does and moves past it.
bool ScanNumber(std::u16string_view text, size_t* at, int32_t* value) {
  // Skips blanks and the controls \t to \r, takes one optional sign, and then needs at least one
  // digit. For " -12:" starting at 0 it reads -12 and leaves *at on the colon; on failure *at does
  // not move.
  size_t i = *at;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  size_t end = i;
  if (end < text.size() && (text[end] == u'-' || text[end] == u'+')) ++end;
  const size_t digits = end;
  while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
  // A sign with no digits after it fails here before ScanInt is tried. ScanInt then gets only the
  // sign and the digits, with the leading blanks already skipped.
  if (end == digits || !Strings::ScanInt(text.substr(i, end - i), value)) return false;
  *at = end;
  return true;
}

// "%d-%d-%d %d:%d": year, month, day, hour, minute.
bool ScanTimestamp(std::u16string_view text, platform::SystemTime* time) {
  // Reads five numbers in the order year, month, day, hour, minute, with "-", "-", blanks and ":"
  // between them: the shape that Persist writes.
  int32_t parts[5];
  const char16_t separators[] = {u'-', u'-', u' ', u':'};
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      const char16_t separator = separators[i - 1];
      if (separator == u' ') {
        // A blank in a scan format takes any run of white space, none included.
      } else if (at < text.size() && text[at] == separator) {
        ++at;
      } else {
        return false;
      }
    }
    // Each number may be preceded by white space, which is why the blank separator needs no
    // handling of its own.
    if (!ScanNumber(text, &at, &parts[i])) return false;
  }
  platform::SystemTime read;
  read.year = parts[0];
  read.month = parts[1];
  read.day = parts[2];
  read.hour = parts[3];
  read.minute = parts[4];
  // An impossible date fails here, before *time is written, so a bad stamp leaves the item's time
  // stamp as it was.
  if (!platform::LocalTime::IsValid(read)) return false;
  int64_t fileTime = 0;
  platform::LocalTime::ToFileTime(read, &fileTime);
  // 864000000000 is the number of file-time ticks in a day, so the quotient counts whole days
  // since the epoch. Adding one maps day 0 to 1 and day 6 to 0, which numbers Sunday as 0.
  read.dayOfWeek = static_cast<int>((fileTime / 864000000000LL + 1) % 7);  // 1601-01-01 was a Monday
  *time = read;
  return true;
}

// Writes the value as a child element holding its decimal text.
HRESULT AppendNumber(const KeloXML::Node& node, const char16_t* name, int32_t value) {
  return KeloXML::AppendXMLNode(node, name, Strings::FromInt(value).c_str());
}

// The text of a child element; false when there is none.
bool ChildText(const KeloXML::Node& node, const char16_t* name, std::u16string* text) {
  KeloXML::Node child;
  bool found = false;
  if (FAILED(KeloXML::FindChildNode(node, name, &child, &found)) || !found) return false;
  *text = child.Text();
  return true;
}

// Reads a numeric child into *value when present; false when present and unreadable.
bool ReadNumberChild(const KeloXML::Node& node, const char16_t* name, int32_t* value) {
  std::u16string text;
  if (!ChildText(node, name, &text)) return true;
  int32_t read = 0;
  if (!Strings::ScanInt(text, &read)) return false;
  *value = read;
  return true;
}

}  // namespace

// The time stamp starts as the current UTC time, and only the update item starts as not editable.
// The id stays -1 until SetId is called.
CKeloWorkItem::CKeloWorkItem(IWorkQueueHost* host, Type type)
    : type_(static_cast<int32_t>(type)),
      timestamp_(platform::LocalTime::NowUtc()),
      editable_(type != Type::kUpdate),
      host_(host) {}

CKeloWorkItem::~CKeloWorkItem() = default;

HRESULT CKeloWorkItem::SetKeep(bool keep) {
  keep_ = keep;
  return S_OK;
}

// A deleted item is never kept, whatever SetKeep said.
bool CKeloWorkItem::ShouldKeep() const { return status_ != kDeleted && keep_; }

HRESULT CKeloWorkItem::GetLastResponse(RefPtr<CKeloResponse>* response) const {
  if (!response) return E_POINTER;
  *response = lastResponse_;
  return S_OK;
}

HRESULT CKeloWorkItem::SetLastResponse(CKeloResponse* response) {
  // A null response clears the stored one; otherwise the item holds its own reference alongside
  // the caller's.
  lastResponse_ = RefPtr<CKeloResponse>(response);
  return S_OK;
}

HRESULT CKeloWorkItem::ShowNextUI() { return S_OK; }

HRESULT CKeloWorkItem::Cancel() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // History keeps what really happened: a sent item stays sent.
  if (IsDone()) return hr = S_FALSE;
  status_ = kCancelled;
  lastResult_ = -1;
  return hr;
}

HRESULT CKeloWorkItem::GetDataText(std::u16string* text) {
  if (!text) return E_POINTER;
  text->clear();
  return S_OK;
}

// The time stamp is kept in UTC and converted to local time only for display. If the conversion
// fails, the text stays empty and the result is E_INVALIDARG.
HRESULT CKeloWorkItem::GetTimestampText(std::u16string* text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!text) return hr = E_POINTER;
  text->clear();
  platform::SystemTime local;
  if (!platform::LocalTime::UtcToLocal(timestamp_, &local)) return hr = E_INVALIDARG;
  *text = platform::LocalTime::FormatShortDate(local) + u" " + platform::LocalTime::FormatShortTime(local);
  return hr;
}

HRESULT CKeloWorkItem::GetShortStatusText(std::u16string* text) {
  if (!text) return E_POINTER;
  int id = 0;
  // kNew and any status number not listed leave id 0, which gives an empty text.
  switch (status_) {
    case kPending:
      id = kTextPending;
      break;
    case kWorking:
      id = kTextWorking;
      break;
    case kCancelled:
      id = kTextCancelled;
      break;
    case kDone:
      id = kTextDone;
      break;
    case kError:
      id = lastResult_ == kResultNoCredits ? kTextNoCredits : kTextError;
      break;
    case kDeleted:
      id = kTextDeleted;
      break;
    case kSplitMessage:
      id = kTextSplitMessage;
      break;
    default:
      break;
  }
  *text = id ? StringTable::Get(id) : std::u16string();
  return S_OK;
}

// Builds on the short text. An error adds the message for the last result, for example ": You do
// not have enough credits" for -6001. A done item with a paid cost above 0 adds that cost in
// parentheses, using the singular text for exactly 1. Costs of 0 and of kUnknownCost (-1) add
// nothing.
HRESULT CKeloWorkItem::GetLongStatusText(std::u16string* text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (FAILED(hr = GetShortStatusText(text))) return hr;
  if (status_ == kError) {
    *text += u": " + StringTable::Get(ResultToMessageId(lastResult_));
  } else if (status_ == kDone && paidCost_ > 0) {
    *text += u" (" +
             (paidCost_ == 1 ? StringTable::Get(kTextOnePremiumCredit)
                             : StringTable::FormatId(kTextPremiumCredits, {paidCost_})) +
             u")";
  }
  return hr;
}

HRESULT CKeloWorkItem::GetDetailsText(std::u16string* text) {
  if (!text) return E_POINTER;
  text->clear();
  return S_OK;
}

HRESULT CKeloWorkItem::GetStatusBarText(std::u16string* text) {
  if (!text) return E_POINTER;
  text->clear();
  return S_OK;
}

HRESULT CKeloWorkItem::GetDestinationText(std::u16string* text) {
  if (!text) return E_POINTER;
  text->clear();
  return S_OK;
}

HRESULT CKeloWorkItem::GetCost(int32_t* free, int32_t* paid) {
  if (!free || !paid) return E_POINTER;
  *free = freeCost_;
  *paid = paidCost_;
  return S_OK;
}

HRESULT CKeloWorkItem::GetTimestamp(platform::SystemTime* time) const {
  if (!time) return E_POINTER;
  *time = timestamp_;
  return S_OK;
}

HRESULT CKeloWorkItem::SetUsernamePassword(CKeloRequest* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  // Without a host there is no account to read from. The username is set first, and if that fails
  // the password is never set.
  if (!host_) return hr = E_UNEXPECTED;
  if (FAILED(hr = request->SetArgument(KeloField::kUsername, host_->GetUserValue(KeloField::kUsername))))
    return hr;
  return hr = request->SetArgument(KeloField::kPassword, host_->GetUserValue(KeloField::kPassword));
}

HRESULT CKeloWorkItem::Persist(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!node) return hr = E_POINTER;
  // The stored UTC time is written at minute precision, so the seconds are lost on a save and
  // restore.
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d", timestamp_.year, timestamp_.month,
                timestamp_.day, timestamp_.hour, timestamp_.minute);
  if (FAILED(hr = AppendNumber(node, u"status", status_))) return hr;
  if (FAILED(hr = AppendNumber(node, u"type", type_))) return hr;
  if (FAILED(hr = KeloXML::AppendXMLNode(node, u"timestamp", Strings::FromUtf8(stamp).c_str()))) return hr;
  if (FAILED(hr = AppendNumber(node, u"lastresult", lastResult_))) return hr;
  // Unknown costs are left out of the log, so Restore keeps the -1 defaults for them.
  if (paidCost_ != kUnknownCost && FAILED(hr = AppendNumber(node, u"cost-paid", paidCost_))) return hr;
  if (freeCost_ != kUnknownCost && FAILED(hr = AppendNumber(node, u"cost-free", freeCost_))) return hr;
  return hr;
}

HRESULT CKeloWorkItem::Restore(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!node) return hr = E_POINTER;
  // The status is read first so that it can be turned into Cancelled right away when it is missing
  // from the final range.
  bool ok = ReadNumberChild(node, u"status", &status_);
  // Work that an exit interrupted is not resumed, and a status this program does not know
  // must never make an item look as if it were still to be sent.
  if (!IsFinalStatus(status_)) status_ = kCancelled;
  // The read is written before "&& ok" so that every element is still read after an earlier one
  // has failed.
  ok = ReadNumberChild(node, u"type", &type_) && ok;
  // "cost" is read first and then "cost-paid", so when a log has both, "cost-paid" decides the
  // paid cost.
  ok = ReadNumberChild(node, u"cost", &paidCost_) && ok;
  ok = ReadNumberChild(node, u"cost-free", &freeCost_) && ok;
  ok = ReadNumberChild(node, u"cost-paid", &paidCost_) && ok;
  std::u16string text;
  // Without a "timestamp" element the item keeps the time stamp from its construction.
  if (ChildText(node, u"timestamp", &text)) ok = ScanTimestamp(text, &timestamp_) && ok;
  ok = ReadNumberChild(node, u"lastresult", &lastResult_) && ok;
  if (!ok) hr = E_INVALIDARG;
  return hr;
}

int CKeloWorkItem::CompareData(CKeloWorkItem* other) {
  std::u16string mine, theirs;
  // A null other item, or a text that cannot be read, counts as equal. Otherwise the texts are
  // compared ignoring case.
  if (!other || FAILED(GetDataText(&mine)) || FAILED(other->GetDataText(&theirs))) return 0;
  return Strings::CompareNoCase(mine, theirs);
}

int CKeloWorkItem::CompareDestination(CKeloWorkItem* other) {
  std::u16string mine, theirs;
  if (!other || FAILED(GetDestinationText(&mine)) || FAILED(other->GetDestinationText(&theirs))) return 0;
  return Strings::CompareNoCase(mine, theirs);
}

int CKeloWorkItem::CompareTimestamp(const CKeloWorkItem* other) const {
  if (!other) return 0;
  int64_t mine = 0, theirs = 0;
  // The stamps are compared as file times, so an earlier stamp sorts first.
  platform::LocalTime::ToFileTime(timestamp_, &mine);
  platform::LocalTime::ToFileTime(other->timestamp_, &theirs);
  return mine < theirs ? -1 : mine > theirs ? 1 : 0;
}

// Items are ordered by status number first, and then by last result when the statuses are equal.
int CKeloWorkItem::CompareStatus(const CKeloWorkItem* other) const {
  if (!other) return 0;
  if (status_ != other->status_) return status_ < other->status_ ? -1 : 1;
  if (lastResult_ != other->lastResult_) return lastResult_ < other->lastResult_ ? -1 : 1;
  return 0;
}
