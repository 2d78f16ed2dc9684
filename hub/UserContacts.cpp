/*
 * Keeps a mutex-guarded list of contact bags that follows the address book the service holds,
 * working as a plugin of the host. Startup reads the saved file through Restore. Thunk, and later
 * Resync, ask for the item listing. RemoveAt and SendContact send single requests, and each
 * completion comes back through ProcessComplete, which parses the answer and merges each contact
 * through AddLocked. Each request that needs its completion is kept in requests_, and its address
 * is the context handed to the host. The host is called and Announce reports changed local ids
 * after lock_ is released. Shutdown saves the list through Persist and clears it.
 */
#include "hub/UserContacts.h"

#include "core/KeloFieldNames.h"
#include "core/KeloXML.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "queue/KeloWorkQueue.h"

#include <cstdio>
#include <new>

namespace {

// Listings and deletions are sent with these flags; plain sends use only kKeloProcessOption1.
constexpr int32_t kProcessSync = kKeloProcessOption1 | kKeloProcessListed | kKeloProcessHidden;  // 22
constexpr int32_t kProcessSend = kKeloProcessOption1;                                            // 2
// Each answer field whose name starts with this prefix carries one contact; the rest of the name
// is its item key.
constexpr std::u16string_view kPrefix = u"itemkey.";

// Fields copied from the user's data onto the system "myself" contact, when the user's data has
// them.
constexpr const char16_t* kMyselfCopies[] = {
    KeloField::kContactCostFree,      KeloField::kContactCostPaid,       KeloField::kTextCostFree,
    KeloField::kTextCostPaid,         KeloField::kTextLengthMax,         KeloField::kTextLengthFirstHeader,
    KeloField::kTextLengthLastHeader, KeloField::kTextLengthSplitHeader,
};

std::u16string Value(const CKeloData& bag, std::u16string_view name) {
  // GetValue with a name creates a missing field; a const look-up must not.
  if (!bag.HasField(std::u16string(name).c_str())) return {};
  return const_cast<CKeloData&>(bag).GetValue(name);
}

// True only when the field exists and equals text exactly, so a missing field never matches, not
// even an empty text.
bool IsWanted(const CKeloData& bag, std::u16string_view name, std::u16string_view text) {
  return bag.HasField(std::u16string(name).c_str()) && Value(bag, name) == text;
}

int32_t LocalId(const CKeloData& bag) { return Strings::ToInt(Value(bag, KeloField::kLocalContactId)); }

// The result codes that ProcessComplete treats as success; any other code is a failure.
bool IsSuccess(int32_t lastResult) { return lastResult == 1 || lastResult == -6001 || lastResult == -6002; }

// Returns -1 for a character that is not a hex digit, so the caller can tell the two apart.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The request layer escapes a value's UTF-8 bytes, so a run of escapes is read back as
// UTF-8 (bytes that are not valid UTF-8 as Latin-1); a "%" without two hex digits stays.
std::u16string UnescapeValue(std::u16string_view text) {
  std::u16string out;
  std::string bytes;
  auto flush = [&] {
    if (!bytes.empty()) out += Strings::FromUtf8(bytes);
    bytes.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // A run of escapes is gathered into bytes and converted at once, so a character split over
    // several escapes survives: "%C3%A9" gives é, while "100%" and "%zz" stay as they are.
    if (text[i] == u'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      flush();
      out.push_back(text[i]);
    }
  }
  flush();
  return out;
}

// A name from the service must survive the persisted "name:rank:value" lines unchanged.
bool IsPlainFieldName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F || c == u':') return false;
  }
  return true;
}

// "name=value&name=value" with escaped names and values. Pieces without "=" or with a name
// unfit for a field are skipped; the fields that the list itself keeps are not taken.
void ParseContactText(std::u16string_view text, CKeloData* bag) {
  size_t start = 0;
  // The test uses <= so the piece after the last "&" is read. An empty text or a trailing "&"
  // gives an empty piece, which has no "=" and is skipped. Example: "name=Ann&number=%2B1" sets
  // name to Ann and number to +1.
  while (start <= text.size()) {
    size_t end = text.find(u'&', start);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view piece = text.substr(start, end - start);
    const size_t equals = piece.find(u'=');
    if (equals != std::u16string_view::npos) {
      const std::u16string name = UnescapeValue(piece.substr(0, equals));
      // The local id and the system-contact flag are set only by this list, never from the
      // service's text.
      if (IsPlainFieldName(name) && name != KeloField::kLocalContactId && name != KeloField::kSystemContact) {
        bag->Set(name, UnescapeValue(piece.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
}

}  // namespace

// A request under way whose completion needs to know what was asked.
struct CUserContacts::Request {
  enum class Kind { kDeletion, kSend };
  Kind kind;
  // Handed to Process by address, and owned here while the Request sits in requests_.
  CKeloData bag;
};

CUserContacts::CUserContacts() = default;
CUserContacts::~CUserContacts() = default;

// ---- IKeloPlugin

HRESULT CUserContacts::Startup(IKeloPluginHost* host) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::u16string userKey;
  // The user key is read from site_ before lock_ is taken.
  if (site_) {
    CKeloData user;
    site_->CopyUserData(&user);
    userKey = Value(user, KeloField::kUserKey);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A second Startup while started changes nothing.
    if (started_) return hr;
    host_ = host;
    userKey_ = userKey;
    syncStamp_.clear();
    // The cleared stamp and thunkDone_ make the next Thunk ask for the whole listing unless
    // Restore reads a stamp from the file.
    thunkDone_ = false;
  }
  // The service holds the book: without a readable copy the first sync brings it whole.
  const HRESULT restored = Restore();
  if (FAILED(restored)) TraceMessage(3, "CUserContacts::Startup: nothing restored %8.8x", restored);
  std::lock_guard<std::mutex> guard(lock_);
  // started_ is set only after Restore, so ProcessComplete drops a completion that arrives
  // earlier.
  started_ = true;
  return hr;
}

HRESULT CUserContacts::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) return hr;
    // Cleared first, so Thunk, completions and a second Shutdown stop at once while the list is
    // saved.
    started_ = false;
  }
  // The list is saved before it is cleared. A failed save is returned, but the clean-up still
  // runs.
  hr = Persist();
  std::vector<int32_t> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = contacts_.rbegin(); it != contacts_.rend(); ++it) gone.push_back(LocalId(**it));
    contacts_.clear();
    // A completion still on its way finds no request and is dropped.
    requests_.clear();
    syncStamp_.clear();
    host_ = nullptr;
    thunkDone_ = false;
  }
  Announce(gone);
  return hr;
}

HRESULT CUserContacts::Reserved(void*) { return E_NOTIMPL; }

HRESULT CUserContacts::GetPluginInfo(IKeloData** info) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The out pointer is cleared before the host check, so a failing call leaves no stale pointer.
  if (!info) return hr = E_POINTER;
  *info = nullptr;
  IKeloPluginHost* host;
  {
    std::lock_guard<std::mutex> guard(lock_);
    host = host_;
  }
  if (!host) return hr = E_UNEXPECTED;
  if (FAILED(hr = host->AllocData(info))) return hr;
  (*info)->Set(u"plugin-name", u"Address book", 0);
  (*info)->Set(u"plugin-description", u"Keeps the address book in step with the service", 0);
  (*info)->Set(u"plugin-url", u"", 0);
  return hr;
}

HRESULT CUserContacts::Thunk() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  IKeloPluginHost* host;
  CKeloData request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Runs once per session: thunkDone_ stays set after a request the host accepted.
    if (!started_ || thunkDone_) return hr;
    if (!host_) return hr = E_FAIL;
    host = host_;
    thunkDone_ = true;  // claimed here: the host's thread and a direct call may race
    request.Set(KeloField::kItemType, KeloItemType::kContact);
    // syncStamp_ is the stamp of the last answer or of the restored file; it is empty after
    // Startup if neither had one.
    request.Set(u"item-modified-after", syncStamp_);
  }
  // No context is passed, so the completion finds no request and its answer is merged as a
  // listing.
  hr = host->Process(u"GetUserItems", &request, kProcessSync, this, nullptr, nullptr);
  if (FAILED(hr)) {
    std::lock_guard<std::mutex> guard(lock_);
    thunkDone_ = false;  // a later Thunk tries again
  }
  return hr;
}

HRESULT CUserContacts::OnRequestComplete(int32_t itemId, void* context, int32_t lastResult,
                                         IKeloData* result) {
  return ProcessComplete(itemId, context, lastResult, result);
}

HRESULT CUserContacts::OnNotify(int32_t, void*) { return S_OK; }

// ---- Changes

CUserContacts::AddOutcome CUserContacts::Add(std::unique_ptr<CKeloData> bag) {
  std::vector<int32_t> changed;
  AddOutcome outcome;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The ids gathered by AddLocked are announced only after the lock is released.
    outcome = AddLocked(std::move(bag), &changed);
  }
  Announce(changed);
  return outcome;
}

CUserContacts::AddOutcome CUserContacts::AddLocked(std::unique_ptr<CKeloData> bag,
                                                   std::vector<int32_t>* changed) {
  // A bag that is not a contact, or has no item key, is dropped and changes nothing.
  if (!bag || !IsWanted(*bag, KeloField::kItemType, KeloItemType::kContact)) return AddOutcome::kDropped;
  const std::u16string key = Value(*bag, KeloField::kItemKey);
  if (key.empty()) return AddOutcome::kDropped;
  // Whole keys only: a key that merely begins another ("1" and "12") is another contact.
  const int index = FindExactLocked(key);
  if (index < 0) {
    const std::u16string name = Value(*bag, KeloField::kName);
    const std::u16string number = Value(*bag, KeloField::kNumber);
    // A new contact needs a name or a number. A bare "deleted=1" for an unknown key has neither
    // and is dropped here.
    if (name.empty() && number.empty()) return AddOutcome::kDropped;
    // lastId_ only grows here; Shutdown and Resync do not reset it.
    const int32_t id = ++lastId_;
    TraceMessage(3, "CUserContacts::Add: adding %d %S %S %S", id, name, number, key);
    bag->Set(KeloField::kLocalContactId, Strings::FromInt(id));
    contacts_.push_back(std::move(bag));
    changed->push_back(id);
    return AddOutcome::kAdded;
  }
  // For a known key, the stored bag is removed when the incoming bag marks it deleted, and merged
  // with it otherwise.
  CKeloData& stored = *contacts_[index];
  const int32_t id = LocalId(stored);
  changed->push_back(id);
  if (IsWanted(*bag, KeloField::kDeleted, u"1")) {
    contacts_.erase(contacts_.begin() + index);
    return AddOutcome::kRemoved;
  }
  bag->Set(KeloField::kLocalContactId, Strings::FromInt(id));  // the local id stays
  stored.Set(bag.get());
  return AddOutcome::kMerged;
}

bool CUserContacts::Remove(int index) { return RemoveAt(index, 0); }

// Zero and negative ids are refused before any search.
bool CUserContacts::RemoveById(int32_t id) { return id > 0 && RemoveAt(-1, id); }

// By position, or by local id when the position is negative.
bool CUserContacts::RemoveAt(int index, int32_t id) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  IKeloPluginHost* host;
  Request* request;
  std::u16string previousMark;
  bool hadMark;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The position comes from the id under the same hold of lock_ that checks it.
    if (index < 0) index = FindByIdLocked(id);
    if (index < 0 || index >= static_cast<int>(contacts_.size()) || !host_) {
      hr = E_INVALIDARG;
      return false;
    }
    host = host_;
    CKeloData& contact = *contacts_[index];
    id = LocalId(contact);
    // The request bag names the contact only by type and item key, and the completion finds the
    // contact by that key.
    auto made = std::make_unique<Request>();
    made->kind = Request::Kind::kDeletion;
    made->bag.Set(KeloField::kItemType, KeloItemType::kContact);
    made->bag.Set(KeloField::kItemKey, Value(contact, KeloField::kItemKey));
    request = made.get();
    requests_.push_back(std::move(made));
    // The earlier mark is kept so that a refused request can restore it exactly.
    hadMark = contact.HasField(KeloField::kDeleted);
    previousMark = Value(contact, KeloField::kDeleted);
    // Marked before the request leaves, so a quick answer never finds it unmarked.
    contact.Set(KeloField::kDeleted, u"1");
    // generation_ moves for the marking, though no listener is told.
    ++generation_;
  }
  // Called outside lock_, with the request's address as its context.
  hr = host->Process(KeloFunction::kDeleteData, &request->bag, kProcessSync, this, request, nullptr);
  if (SUCCEEDED(hr)) return true;
  // Nothing was asked: the contact must not drop out of the file.
  std::lock_guard<std::mutex> guard(lock_);
  TakeRequest(request);
  const int at = FindByIdLocked(id);
  // The contact is found again by id because the list may have changed while unlocked. With no
  // earlier mark, it gets "0".
  if (at >= 0) contacts_[at]->Set(KeloField::kDeleted, hadMark ? previousMark : u"0");
  ++generation_;
  return false;
}

HRESULT CUserContacts::Resync() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  IKeloPluginHost* host;
  std::vector<int32_t> changed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!host_) return hr = E_FAIL;
    host = host_;
    // Every contact is dropped and its id reported, newest first.
    while (!contacts_.empty()) {
      changed.push_back(LocalId(*contacts_.back()));
      contacts_.pop_back();
    }
    // With the stamp cleared, the request below carries no item-modified-after field, and Thunk's
    // stamp starts empty too.
    syncStamp_.clear();
  }
  Announce(changed);
  // The system myself contact, built from the user's data, is put back before the listing is asked
  // for.
  if (auto myself = MakeMyself()) Add(std::move(myself));
  CKeloData request;
  request.Set(KeloField::kItemType, KeloItemType::kContact);
  return hr = host->Process(u"GetUserItems", &request, kProcessSync, this, nullptr, nullptr);
}

HRESULT CUserContacts::SendContact(const IKeloData* bag) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!bag) return hr = E_POINTER;
  CKeloData copy;
  if (FAILED(hr = copy.Add(bag))) return hr;
  const std::u16string function = Value(copy, KeloField::kFunction);
  // "Send it to the phone and add it to my address book": the service's send keeps
  // nothing, so the contact is stored first, unless the book has it already.
  const bool send = function.empty() || function == KeloFunction::kSendData;
  // A copy is first queued with the add function, unless send-only is set or IsInBook finds the
  // contact. The send follows as a separate request, and nothing is sent if the add cannot be
  // queued.
  if (send && !IsWanted(copy, KeloField::kSendOnly, u"1") && !IsInBook(copy)) {
    CKeloData keep = copy;
    keep.Set(KeloField::kFunction, KeloFunction::kAddData);
    if (FAILED(hr = QueueRequest(keep))) return hr;
  }
  return hr = QueueRequest(copy);
}

bool CUserContacts::IsInBook(const CKeloData& contact) const {
  const std::u16string key = Value(contact, KeloField::kItemKey);
  std::lock_guard<std::mutex> guard(lock_);
  // First by exact item key, then by a contact whose name and number both equal these, ignoring
  // case.
  if (!key.empty() && FindExactLocked(key) >= 0) return true;
  const std::u16string name = Value(contact, KeloField::kName);
  const std::u16string number = Value(contact, KeloField::kNumber);
  for (const auto& known : contacts_) {
    if (Strings::EqualsNoCase(Value(*known, KeloField::kNumber), number) &&
        Strings::EqualsNoCase(Value(*known, KeloField::kName), name))
      return true;
  }
  return false;
}

HRESULT CUserContacts::QueueRequest(const CKeloData& bag) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Both the store and the send are of kind kSend, and their completions are handled alike.
  auto made = std::unique_ptr<Request>(new (std::nothrow) Request{Request::Kind::kSend, bag});
  if (!made) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  const std::u16string function = Value(made->bag, KeloField::kFunction);
  IKeloPluginHost* host;
  Request* request = made.get();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!host_) return hr = E_FAIL;
    host = host_;
    requests_.push_back(std::move(made));
  }
  hr = host->Process(function.c_str(), &request->bag, kProcessSend, this, request, nullptr);
  if (FAILED(hr)) {
    std::lock_guard<std::mutex> guard(lock_);
    // A refused request is taken back out of requests_ and freed.
    TakeRequest(request);
  }
  return hr;
}

HRESULT CUserContacts::ProcessComplete(int32_t itemId, void* context, int32_t lastResult, IKeloData* result) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::unique_ptr<Request> request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The request is taken out whatever the session state, so each one is freed exactly once.
    request = TakeRequest(context);
    if (context && !request)
      TraceMessage(2, "CUserContacts::ProcessComplete: unknown context of item %d", itemId);
    // Left over from a session that has ended: its user's contacts must not join this list.
    if (!started_) return hr;
  }
  // Only a deletion needs its request after this point.
  const bool deletion = request && request->kind == Request::Kind::kDeletion;
  const std::u16string deletedKey = deletion ? Value(request->bag, KeloField::kItemKey) : std::u16string();

  std::vector<int32_t> changed;
  if (IsSuccess(lastResult)) {
    std::vector<std::unique_ptr<CKeloData>> arrived;
    bool hasStamp = false;
    std::u16string stamp;
    if (result) {
      const int32_t count = result->GetFieldCount();
      // Example: a field "itemkey.42" holding "name=Ann" becomes a bag with item key 42, name Ann
      // and type contact.
      for (int32_t i = 0; i < count; ++i) {
        const std::u16string_view name = Strings::View(result->GetFieldName(i));
        if (name.substr(0, kPrefix.size()) != kPrefix) continue;
        auto bag = std::unique_ptr<CKeloData>(new (std::nothrow) CKeloData);
        if (!bag) {
          TraceAllocationFailed();
          // Running out of memory ends the call before anything is merged.
          return hr = E_OUTOFMEMORY;
        }
        ParseContactText(Strings::View(result->GetValue(i, 0, nullptr)), bag.get());
        bag->Set(KeloField::kItemKey, name.substr(kPrefix.size()));
        // Every answer here is about contacts; a deletion ("deleted=1") names no type.
        if (!bag->HasField(KeloField::kItemType)) bag->Set(KeloField::kItemType, KeloItemType::kContact);
        arrived.push_back(std::move(bag));
      }
      if (result->HasField(KeloField::kSyncStamp)) {
        hasStamp = true;
        stamp = Strings::View(result->GetValue(KeloField::kSyncStamp, 0, nullptr));
      }
    }
    std::lock_guard<std::mutex> guard(lock_);
    // All bags of one answer are merged under a single hold of lock_; an answer without a stamp
    // leaves the previous stamp.
    for (auto& bag : arrived) AddLocked(std::move(bag), &changed);
    if (hasStamp) syncStamp_ = stamp;
    // The service took the deletion, whether or not its answer named the contact again.
    const int at = deletion ? FindExactLocked(deletedKey) : -1;
    // The contact is removed only while still marked deleted; a merge above may have cleared the
    // mark.
    if (at >= 0 && IsWanted(*contacts_[at], KeloField::kDeleted, u"1")) {
      changed.push_back(LocalId(*contacts_[at]));
      contacts_.erase(contacts_.begin() + at);
    }
  } else if (deletion) {
    // Any failed deletion keeps the contact; it goes back into the file.
    std::lock_guard<std::mutex> guard(lock_);
    const int at = FindExactLocked(deletedKey);
    if (at >= 0) {
      // Reset to "0" rather than to the mark it had before RemoveAt, since only the key is known
      // here.
      contacts_[at]->Set(KeloField::kDeleted, u"0");
      changed.push_back(LocalId(*contacts_[at]));
    }
  }
  Announce(changed);
  return hr;
}

// ---- The file

HRESULT CUserContacts::GetFilePath(std::string* path) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!path) return hr = E_POINTER;
  std::u16string key;
  {
    std::lock_guard<std::mutex> guard(lock_);
    key = userKey_;
  }
  // The key comes from the service; only a plain name may become part of a path.
  if (!CKeloWorkQueue::IsUsableUserKey(key)) return hr = E_INVALIDARG;
  std::u16string folder;
  if (FAILED(hr = CUserSettings().GetLogFilePath(&folder))) return hr;
  *path = Strings::ToUtf8(folder) + "/ctct" + Strings::ToUtf8(key);
  return hr;
}

HRESULT CUserContacts::Persist() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::string path;
  if (FAILED(hr = GetFilePath(&path))) return hr;
  std::u16string stamp;
  std::vector<std::u16string> texts;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stamp = syncStamp_;
    for (const auto& contact : contacts_) {
      // The myself contact and contacts awaiting deletion are left out, so Restore never reads
      // them back.
      if (IsWanted(*contact, KeloField::kSystemContact, u"1") ||
          IsWanted(*contact, KeloField::kDeleted, u"1"))
        continue;
      std::u16string text;
      // Each bag becomes text under lock_, and the XML is built after the lock is released.
      if (FAILED(hr = contact->Persist(&text))) return hr;
      texts.push_back(std::move(text));
    }
  }
  KeloXML::Node root, list;
  if (FAILED(hr = KeloXML::CreateXMLDocument(&root, u"kelo-usercontacts"))) return hr;
  if (FAILED(hr = KeloXML::AppendXMLNode(root, u"lastsynctime", stamp.c_str()))) return hr;
  if (FAILED(hr = KeloXML::AppendXMLNode(root, u"usercontacts", nullptr, &list))) return hr;
  for (const std::u16string& text : texts) {
    KeloXML::Node contact;
    if (FAILED(hr = KeloXML::AppendXMLNode(list, u"contact", nullptr, &contact))) return hr;
    if (FAILED(hr = KeloXML::AppendXMLNode(contact, u"kelo-data", text.c_str()))) return hr;
  }
  return hr = KeloXML::SaveXMLFile(root, path);
}

HRESULT CUserContacts::Restore() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The myself contact goes in first, whether or not the file can be read.
  if (auto myself = MakeMyself()) Add(std::move(myself));
  std::string path;
  if (FAILED(hr = GetFilePath(&path))) return hr;
  KeloXML::Node document;
  if (FAILED(hr = KeloXML::LoadXMLFile(path, &document))) {
    // Only E_INVALIDARG from LoadXMLFile counts as a damaged file; other failures leave the file
    // where it is.
    if (hr == E_INVALIDARG) {
      // Kept aside rather than overwritten at the next save, so nothing is lost unseen.
      const std::string aside = path + ".damaged";
      std::rename(path.c_str(), aside.c_str());
      TraceMessage(2, "CUserContacts::Restore: damaged file moved to %s", aside);
    }
    return hr;
  }
  KeloXML::Node node;
  bool found = false;
  if (SUCCEEDED(KeloXML::FindChildNode(document, u"kelo-usercontacts/lastsynctime", &node, &found)) &&
      found) {
    std::lock_guard<std::mutex> guard(lock_);
    // The stamp is set only when the file holds one.
    syncStamp_ = node.Text();
  }
  if (FAILED(KeloXML::FindChildNode(document, u"kelo-usercontacts/usercontacts", &node, &found)) || !found) {
    return hr;
  }
  for (const KeloXML::Node& contact : node.ChildElements()) {
    if (contact.Name() != u"contact") continue;
    KeloXML::Node data;
    bool hasData = false;
    if (FAILED(KeloXML::FindChildNode(contact, u"kelo-data", &data, &hasData)) || !hasData) continue;
    auto bag = std::unique_ptr<CKeloData>(new (std::nothrow) CKeloData);
    if (!bag) {
      TraceAllocationFailed();
      return hr = E_OUTOFMEMORY;
    }
    // Each restored bag goes through Add. A new key gets a fresh local id in place of the saved
    // one, a key already held is merged, and a bag without key or without both name and number is
    // dropped.
    if (SUCCEEDED(bag->Restore(data.Text()))) Add(std::move(bag));
  }
  return hr;
}

// ---- Look-ups

bool CUserContacts::FindByItemKey(const char16_t* key, CKeloData* copy, int* index) const {
  // A contact is found when its item key begins with key, unlike FindExactLocked; the first match
  // in list order is taken.
  if (index) *index = -1;
  if (!key) return false;
  const std::u16string_view wanted = Strings::View(key);
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < contacts_.size(); ++i) {
    if (Value(*contacts_[i], KeloField::kItemKey).substr(0, wanted.size()) != wanted) continue;
    if (index) *index = static_cast<int>(i);
    // Copies are handed out, so callers never hold a pointer into the list.
    if (copy) *copy = *contacts_[i];
    return true;
  }
  return false;
}

bool CUserContacts::FindById(int32_t id, CKeloData* copy) const {
  std::lock_guard<std::mutex> guard(lock_);
  const int at = FindByIdLocked(id);
  if (at < 0) return false;
  if (copy) *copy = *contacts_[at];
  return true;
}

bool CUserContacts::FindByField(std::u16string_view field, std::u16string_view text, Match match,
                                CKeloData* copy) const {
  std::lock_guard<std::mutex> guard(lock_);
  const CKeloData* best = nullptr;
  std::u16string bestValue;
  for (const auto& contact : contacts_) {
    const std::u16string value = Value(*contact, field);
    const std::u16string_view compared = match == Match::kPrefix
                                             ? std::u16string_view(value).substr(0, text.size())
                                             : std::u16string_view(value);
    // In prefix mode, a value shorter than text fails the size check. Example: "an" matches "Anna"
    // and "andy", and "andy" wins because it sorts first ignoring case.
    if (compared.size() != text.size() || !Strings::EqualsNoCase(compared, text)) continue;
    if (best) {
      const int order = Strings::CompareNoCase(value, bestValue);
      // When two values are equal ignoring case, the smaller case-sensitive value wins; an
      // identical value keeps the earlier contact.
      if (order > 0 || (order == 0 && Strings::Compare(value, bestValue) >= 0)) continue;
    }
    best = contact.get();
    bestValue = value;
  }
  if (!best) return false;
  if (copy) *copy = *best;
  return true;
}

std::vector<CKeloData> CUserContacts::GetContacts() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<CKeloData> copies;
  copies.reserve(contacts_.size());
  for (const auto& contact : contacts_) copies.push_back(*contact);
  return copies;
}

int CUserContacts::GetCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(contacts_.size());
}

std::u16string CUserContacts::GetSyncStamp() const {
  std::lock_guard<std::mutex> guard(lock_);
  return syncStamp_;
}

bool CUserContacts::IsStarted() const {
  std::lock_guard<std::mutex> guard(lock_);
  return started_;
}

// ---- Helpers

int CUserContacts::FindExactLocked(std::u16string_view key) const {
  // The caller holds lock_. Returns -1 when no item key equals key.
  for (size_t i = 0; i < contacts_.size(); ++i) {
    if (Value(*contacts_[i], KeloField::kItemKey) == key) return static_cast<int>(i);
  }
  return -1;
}

int CUserContacts::FindByIdLocked(int32_t id) const {
  for (size_t i = 0; i < contacts_.size(); ++i) {
    if (LocalId(*contacts_[i]) == id) return static_cast<int>(i);
  }
  return -1;
}

// The caller holds lock_. Requests are matched by address alone and the context is never read, so
// an unknown one finds nothing.
std::unique_ptr<CUserContacts::Request> CUserContacts::TakeRequest(void* context) {
  if (!context) return nullptr;
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (it->get() != context) continue;
    std::unique_ptr<Request> request = std::move(*it);
    requests_.erase(it);
    return request;
  }
  return nullptr;
}

std::unique_ptr<CKeloData> CUserContacts::MakeMyself() {
  // Only a verified user with a phone number gets a myself contact. Its key and name are the
  // string table's myself text.
  if (!site_) return nullptr;
  CKeloData user;
  if (FAILED(site_->CopyUserData(&user))) return nullptr;
  if (!user.HasField(KeloField::kUserPhoneNumber) || !IsWanted(user, KeloField::kUserStatusVerified, u"1"))
    return nullptr;
  auto myself = std::unique_ptr<CKeloData>(new (std::nothrow) CKeloData);
  if (!myself) {
    TraceAllocationFailed();
    return nullptr;
  }
  const std::u16string name = StringTable::Get(StringTable::kMyself);
  myself->Set(KeloField::kItemType, KeloItemType::kContact);
  // The system flag makes Persist leave this contact out of the file.
  myself->Set(KeloField::kSystemContact, u"1");
  myself->Set(KeloField::kItemKey, name);
  myself->Set(KeloField::kName, name);
  myself->Set(KeloField::kNumber, Value(user, KeloField::kUserPhoneNumber));
  myself->Set(KeloField::kKeloRegistered, u"1");
  for (const char16_t* field : kMyselfCopies) {
    if (user.HasField(field)) myself->Set(field, Value(user, field));
  }
  return myself;
}

void CUserContacts::Announce(const std::vector<int32_t>& ids) {
  // generation_ moves on any non-empty change, even when there is no site to notify.
  if (!ids.empty()) ++generation_;
  if (!site_) return;
  for (int32_t id : ids) site_->NotifyContactChange(static_cast<LPARAM>(id));
}
