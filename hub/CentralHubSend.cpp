// Sends that reach the hub from outside its compose views (request URLs, the paste-to-phone
// key) and from them: each becomes a work item at once, or is first shown for editing.
#include "hub/CentralHub.h"

#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "platform/messages/Clipboard.h"
#include "plugins/PluginManager.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"

namespace {

std::u16string MainValue(CKeloData* bag, const char16_t* name) {
  return bag->HasField(name) ? std::u16string(bag->GetValue(name, 0, nullptr)) : std::u16string();
}

// Characters of every value in the bag: all of it may end up in the compose views.
size_t TextSize(const CKeloData& bag) {
  size_t size = 0;
  for (int32_t field = 0; field < bag.GetFieldCount(); ++field) {
    for (int32_t index = 0; index < bag.GetValueCount(field); ++index) {
      size += std::char_traits<char16_t>::length(bag.GetValue(field, index, nullptr));
    }
  }
  return size;
}

WorkItemNotice TooLongNotice(size_t size) {
  WorkItemNotice notice;
  notice.title = u"Item not shown";
  notice.headline = u"This request is too long to show.";
  notice.message = u"It carries " + Strings::FromInt(static_cast<int64_t>(size)) +
                   u" characters; a message can hold at most " +
                   Strings::FromInt(static_cast<int64_t>(CCentralHub::kMaxComposeText)) + u".";
  return notice;
}

}  // namespace

bool CCentralHub::NeedsAttention(CKeloData* bag) {
  const std::u16string type = MainValue(bag, KeloField::kItemType);
  if (type == KeloItemType::kText) {
    const int32_t limit = Strings::ToInt(UserValue(KeloField::kTextLengthMax)) -
                          Strings::ToInt(UserValue(KeloField::kTextLengthFirstHeader)) -
                          Strings::ToInt(UserValue(KeloField::kTextLengthLastHeader));
    const std::u16string message = MainValue(bag, KeloField::kMessage);
    return message.empty() || static_cast<int64_t>(message.size()) > limit;
  }
  if (type == KeloItemType::kContact) {
    // A name the page scraper was not sure of: one candidate, or the user's choice.
    int32_t rank = 0;
    const int count = bag->GetValueCount(KeloField::kName);
    if (count > 0) bag->GetValue(KeloField::kName, 0, &rank);
    return count != 1 || rank > 0;
  }
  return false;
}

bool CCentralHub::IsForMyself(CKeloData* bag) {
  const std::u16string destination = MainValue(bag, KeloField::kDestNumber);
  return destination.empty() || destination == StringTable::Get(StringTable::kMyself);
}

HRESULT CCentralHub::SendData(CKeloData* bag, int flags) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!bag) return hr = E_POINTER;
  RefPtr<CKeloWorkQueue> queue = GetWorkQueue();
  if (!queue) return hr = E_FAIL;
  bool editFirst = false;
  if (flags & kSendFromOutside) {
    const int mode = CUserSettings().GetEditContactBeforeSend();
    editFirst = mode == CUserSettings::kAlwaysShow ||
                (mode == CUserSettings::kShowWhenNeedsAttention && NeedsAttention(bag));
    // A request URL can come from any web page: spending the user's credits on a number
    // the page chose always asks the user first.
    if (!IsForMyself(bag)) editFirst = true;
  } else {
    editFirst = (flags & kSendShowForEditing) != 0;
  }
  if (editFirst) {
    if (mainDialog_ && !mainDialog_->IsWindowVisible()) ShowMainWindow();
    if (mainDialog_) mainDialog_->SetForegroundWindow();
    return hr = EditData(bag);
  }
  if (MainValue(bag, KeloField::kItemType) == KeloItemType::kContact)
    return hr = addressBookSync_.SendContact(bag);
  std::unique_ptr<CKeloWorkItem> item;
  if (FAILED(hr = queue->CreateWorkItem(CKeloWorkItem::Type::kFields, &item))) return hr;
  auto* fields = static_cast<CKeloWorkItemFields*>(item.get());
  if (FAILED(hr = fields->SendData(bag))) return hr;
  if (flags & kSendListed) fields->SetListed(true);
  if (flags & kSendHidden) fields->SetKeep(false);
  return hr = queue->AddWorkItem(std::move(item));
}

HRESULT CCentralHub::EditData(CKeloData* bag) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!GetWorkQueue()) return hr = E_FAIL;
  if (bag && bag != &editData_) {
    // Refused before anything changes: the views would take minutes to lay out such a text.
    if (const size_t size = TextSize(*bag); size > kMaxComposeText) {
      TraceMessage(2, "CCentralHub::EditData: %d characters refused", static_cast<int>(size));
      if (mainDialog_) mainDialog_->ShowNotice(-1, TooLongNotice(size));
      return hr = S_FALSE;
    }
    editData_.Clear();
    editData_.Add(bag);
  }
  if (MainValue(&editData_, KeloField::kDestNumber).empty() &&
      !UserValue(KeloField::kUserStatusVerified).empty()) {
    editData_.Set(KeloField::kDestNumber, StringTable::Get(StringTable::kMyself), 0);
  }
  if (mainDialog_) hr = mainDialog_->EditData(&editData_);
  return hr;
}

LRESULT CCentralHub::OnPasteToPhone() {
  std::u16string text;
  // Without a clipboard the text stays empty: the user sees an empty message to fill in.
  platform::Clipboard::GetText(&text);
  CKeloData bag;
  bag.Set(KeloField::kItemType, KeloItemType::kText, 0);
  bag.Set(KeloField::kMessage, text, 0);
  bag.Set(KeloField::kSourceUrl, u"paste-to-phone", 0);
  SendData(&bag, kSendFromOutside);
  return 0;
}

HRESULT CCentralHub::NotifyPrefsChange(const CKeloData* prefs) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!prefs) return hr = E_POINTER;
  CKeloData bag;
  bag.Set(prefs);
  bag.Set(KeloField::kFunction, u"SetUserPrefs", 0);
  SendData(&bag, kSendOption | kSendListed | kSendHidden);
  if (pluginManager_) hr = pluginManager_->PrefsChange(prefs);
  return hr;
}
