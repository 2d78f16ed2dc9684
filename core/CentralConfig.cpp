/*
 * Reads centralconfig.xml into a version string and two lists, regions and hot tips, where each
 * entry is a CKeloData whose fields are one element's attributes. Restore clears the old state,
 * resolves the path and loads the document. It then reads the version, the regions and the hot
 * tips in that order, stopping at the first failure. The getters index the lists and answer null
 * or an empty string outside them.
 */
#include "core/CentralConfig.h"

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UpdatedFiles.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"

namespace {

// Both ends are checked before the cast to size_t, so a negative index gives null instead of
// wrapping to a huge one.
CKeloData* EntryAt(const std::vector<std::unique_ptr<CKeloData>>& entries, int index) {
  return index >= 0 && index < static_cast<int>(entries.size()) ? entries[size_t(index)].get() : nullptr;
}

// A null entry, a null name and a missing field all give the same empty string, so callers cannot
// tell them apart.
std::u16string ValueOf(CKeloData* entry, const char16_t* name) {
  return entry && name && entry->HasField(name) ? std::u16string(entry->GetValue(name, 0, nullptr)) : u"";
}

}  // namespace

std::u16string CCentralConfig::ConfigFilePath() {
  std::u16string file = CUserSettings().GetConfigFile();
  // An empty setting falls back to the default name before the folder is chosen.
  if (file.empty()) file = u"centralconfig.xml";
  return Strings::FromUtf8(
      CUpdatedFiles::Locate(platform::KnownFolders::ProgramFolder(), Strings::ToUtf8(file)));
}

DWORD CCentralConfig::NextHotTipIndex(DWORD current, int count) {
  // A count of zero or less keeps the index and avoids a modulo by zero. For example, current 2
  // among 3 tips gives 0, and current 0 gives 1.
  return count > 0 ? (current + 1) % static_cast<DWORD>(count) : current;
}

void CCentralConfig::RemoveAll() {
  regions_.clear();
  hotTips_.clear();
}

HRESULT CCentralConfig::Restore() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Clearing first means a failed load leaves empty lists and kNoVersion instead of the previous
  // file's content.
  RemoveAll();
  version_ = kNoVersion;
  const std::u16string path = ConfigFilePath();
  TraceMessage(2, "Loading centralconfig.xml: %S", path);
  TraceLogWrite("CCentralConfig::Restore: loading config file: %S", path);
  KeloXML::Node document;
  hr = KeloXML::LoadXMLFile(Strings::ToUtf8(path), &document);
  if (FAILED(hr)) {
    TraceLogWrite("CCentralConfig::Restore: failed to load config file");
    return hr;
  }
  // Each step runs only after the earlier ones succeed, so a failure in the hot tips keeps the
  // version and regions already read.
  hr = RestoreVersion(document);
  if (SUCCEEDED(hr)) hr = RestoreRegions(document);
  if (SUCCEEDED(hr)) hr = RestoreHotTips(document);
  return hr;
}

HRESULT CCentralConfig::RestoreVersion(const KeloXML::Node& document) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  KeloXML::Node version;
  bool found = false;
  hr = KeloXML::FindChildNode(document, u"kelo-centralconfig/version", &version, &found);
  // A missing version element is not a failure: version_ keeps kNoVersion.
  if (SUCCEEDED(hr) && found) {
    version_ = version.Text();
    TraceLogWrite("CCentralConfig::RestoreVersion: version is %S", version_);
  }
  return hr;
}

HRESULT CCentralConfig::RestoreList(const KeloXML::Node& document, const char16_t* path,
                                    std::u16string_view childName, Entries* entries) {
  KeloXML::Node list;
  bool found = false;
  HRESULT hr = KeloXML::FindChildNode(document, path, &list, &found);
  // A missing list returns FindChildNode's success, so an absent section simply means an empty
  // list.
  if (FAILED(hr) || !found) return hr;
  for (const KeloXML::Node& child : list.ChildElements()) {
    if (child.Name() != childName) continue;  // other children are not entries
    hr = RestoreEntry(child, entries);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

// Every attribute becomes a field of the entry, in attribute order.
HRESULT CCentralConfig::RestoreEntry(const KeloXML::Node& element, Entries* entries) {
  // The entry is pushed only after all its attributes are added. On a failure the partial entry is
  // freed, and earlier entries stay in the list.
  auto entry = std::make_unique<CKeloData>();
  for (const auto& [name, value] : element.Attributes()) {
    const HRESULT hr = entry->Add(name, value, 0);
    if (FAILED(hr)) return hr;
  }
  entries->push_back(std::move(entry));
  return S_OK;
}

HRESULT CCentralConfig::RestoreRegions(const KeloXML::Node& document) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Assigning hr lets the trace frame see the result that is returned.
  return hr = RestoreList(document, u"kelo-centralconfig/regions", u"region", &regions_);
}

HRESULT CCentralConfig::RestoreRegion(const KeloXML::Node& element) { return RestoreEntry(element, &regions_); }

HRESULT CCentralConfig::RestoreHotTips(const KeloXML::Node& document) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  return hr = RestoreList(document, u"kelo-centralconfig/hottips", u"hottip", &hotTips_);
}

HRESULT CCentralConfig::RestoreHotTip(const KeloXML::Node& element) { return RestoreEntry(element, &hotTips_); }

CKeloData* CCentralConfig::GetRegion(int index) const { return EntryAt(regions_, index); }
CKeloData* CCentralConfig::GetHotTip(int index) const { return EntryAt(hotTips_, index); }

std::u16string CCentralConfig::GetRegionValue(int index, const char16_t* name) const {
  return ValueOf(GetRegion(index), name);
}

std::u16string CCentralConfig::GetHotTipValue(int index, const char16_t* name) const {
  return ValueOf(GetHotTip(index), name);
}
