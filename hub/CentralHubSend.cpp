// Sends that reach the hub from outside its compose views (request URLs, the paste-to-phone
// key) and from them: each becomes a work item at once, or is first shown for editing.
#include "hub/CentralHub.h"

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

}  // namespace

bool CCentralHub::NeedsAttention(CKeloData* bag) {
  const std::u16string type = MainValue(bag, u"item-type");
  if (type == u"text") {
    const int32_t limit = Strings::ToInt(UserValue(u"send-text-length-max")) -
                          Strings::ToInt(UserValue(u"send-text-length-firstheader")) -
                          Strings::ToInt(UserValue(u"send-text-length-lastheader"));
    const std::u16string message = MainValue(bag, u"message");
    return message.empty() || static_cast<int64_t>(message.size()) > limit;
  }
  if (type == u"ctct") {
    // A name the page scraper was not sure of: one candidate, or the user's choice.
    int32_t rank = 0;
    const int count = bag->GetValueCount(u"name");
    if (count > 0) bag->GetValue(u"name", 0, &rank);
    return count != 1 || rank > 0;
  }
  return false;
}

bool CCentralHub::IsForMyself(CKeloData* bag) {
  const std::u16string destination = MainValue(bag, u"dest-number");
  return destination.empty() || destination == StringTable::Get(185);
}

HRESULT CCentralHub::SendData(CKeloData* bag, int flags) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::SendData", &hr, this);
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
  if (MainValue(bag, u"item-type") == u"ctct") return hr = addressBookSync_.SendContact(bag);
  std::unique_ptr<CKeloWorkItem> item;
  if (FAILED(hr = queue->CreateWorkItem(CKeloWorkItem::kTypeFields, &item))) return hr;
  auto* fields = static_cast<CKeloWorkItemFields*>(item.get());
  if (FAILED(hr = fields->SendData(bag))) return hr;
  if (flags & kSendListed) fields->SetListed(true);
  if (flags & kSendHidden) fields->SetKeep(false);
  return hr = queue->AddWorkItem(std::move(item));
}

HRESULT CCentralHub::EditData(CKeloData* bag) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::EditData", &hr, this);
  if (!GetWorkQueue()) return hr = E_FAIL;
  if (bag && bag != &editData_) {
    editData_.Clear();
    editData_.Add(bag);
  }
  if (MainValue(&editData_, u"dest-number").empty() && !UserValue(u"userstatus-verified").empty()) {
    editData_.Set(u"dest-number", StringTable::Get(185), 0);
  }
  if (mainDialog_) hr = mainDialog_->EditData(&editData_);
  return hr;
}

LRESULT CCentralHub::OnPasteToPhone() {
  std::u16string text;
  // Without a clipboard the text stays empty: the user sees an empty message to fill in.
  platform::Clipboard::GetText(&text);
  CKeloData bag;
  bag.Set(u"item-type", u"text", 0);
  bag.Set(u"message", text, 0);
  bag.Set(u"source-url", u"paste-to-phone", 0);
  SendData(&bag, kSendFromOutside);
  return 0;
}

HRESULT CCentralHub::NotifyPrefsChange(const CKeloData* prefs) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CCentralHub::NotifyPrefsChange", &hr, this);
  if (!prefs) return hr = E_POINTER;
  CKeloData bag;
  bag.Set(prefs);
  bag.Set(u"function", u"SetUserPrefs", 0);
  SendData(&bag, kSendOption | kSendListed | kSendHidden);
  if (pluginManager_) hr = pluginManager_->PrefsChange(prefs);
  return hr;
}
