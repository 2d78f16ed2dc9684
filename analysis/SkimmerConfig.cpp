/*
 * Loads the skimmer configuration: targets and version from an XML file, and settings from the
 * current user's registry key with built-in defaults. Restore and RestoreFrom both clear the
 * configuration and then call RestoreFile, which differs only in where the path comes from.
 * RestoreFile hands ReadXMLFile a callback that restores the version and then the targets. The
 * callback's derived slot keeps a CSkimmerConfigCache alive with the file's parse. A target that
 * fails to restore is skipped; running out of memory stops the whole restore.
 */
#include "analysis/SkimmerConfig.h"

#include <memory>
#include <new>

#include "analysis/SkimmerConfigCache.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UpdatedFiles.h"
#include "platform/folders/KnownFolders.h"
#include "platform/registry/RegistryKey.h"

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

constexpr std::u16string_view kSettingsKey = u"Software\\Kelo\\Skimmer";

// The analysis settings are the user's own, whatever the installation.
bool ReadSetting(std::u16string_view name, RegValue* value) {
  RegistryKey key;
  // A missing key or value returns false, and every caller then uses its default.
  if (RegistryKey::Open(Hive::CurrentUser, kSettingsKey, &key) != ERROR_SUCCESS) return false;
  return key.QueryValue(name, value) == ERROR_SUCCESS;
}

// The cache kept with the file's parse, made on its first page; none when there is no room
// (every page then restores the configuration afresh, as the first one does).
CSkimmerConfigCache* CacheOf(std::shared_ptr<void>* derived) {
  // The slot is empty the first time a parse is used. The shared_ptr<void> from make_shared still
  // destroys the cache as its own type.
  if (!*derived) {
    try {
      *derived = std::make_shared<CSkimmerConfigCache>();
    } catch (const std::bad_alloc&) {
      TraceAllocationFailed();
      return nullptr;
    }
  }
  return static_cast<CSkimmerConfigCache*>(derived->get());
}

}  // namespace

void CSkimmerConfig::RemoveAll() {
  targets_.clear();
  version_.clear();
  regionsRead_ = false;
}

std::string CSkimmerConfig::GetConfigPath() const {
  RegValue value;
  std::u16string name;
  // A missing value, one that is not a string, or an empty string all give the default file name.
  if (!ReadSetting(u"ConfigFile", &value) || !value.AsString(&name)) name.clear();
  if (name.empty()) name = u"skimmerconfig.xml";
  const std::string file = Strings::ToUtf8(name);
  return CUpdatedFiles::Locate(
      platform::KnownFolders::LibraryFolder(reinterpret_cast<const void*>(&ReadSetting)), file);
}

std::u16string CSkimmerConfig::GetRegions() const {
  // Read once and kept in regions_ until RemoveAll clears the flag; "us" when the setting is
  // absent.
  if (!regionsRead_) {
    RegValue value;
    if (!ReadSetting(u"Regions", &value) || !value.AsString(&regions_)) regions_ = u"us";
    regionsRead_ = true;
  }
  return regions_;
}

int32_t CSkimmerConfig::GetMinScore(std::u16string_view type) const {
  RegValue value;
  DWORD score = 0;
  // The value name carries the type: type "vcal" reads "minscore-vcal".
  if (ReadSetting(u"minscore-" + std::u16string(type), &value) && value.AsDword(&score)) {
    return static_cast<int32_t>(score);
  }
  return type == u"vcal" ? kDefaultMinScoreVCal : kDefaultMinScore;
}

HRESULT CSkimmerConfig::Restore(const char16_t* pageUrl) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Cleared first, so targets of an earlier page never survive; after a failure the configuration
  // is left empty or partial.
  RemoveAll();
  return hr = RestoreFile(GetConfigPath(), Strings::View(pageUrl));
}

HRESULT CSkimmerConfig::RestoreFrom(const std::string& path, const char16_t* pageUrl) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  RemoveAll();
  return hr = RestoreFile(path, Strings::View(pageUrl));
}

HRESULT CSkimmerConfig::RestoreFile(const std::string& path, std::u16string_view pageUrl) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  const std::u16string widePath = Strings::FromUtf8(path);
  TraceMessage(2, "CSkimmerConfig::RestoreFile: loading config file: %S", widePath);
  TraceLogWrite("Loading skimmerconfig.xml: %S", widePath);
  // Loaded for every page the browser opens; the file is parsed again only when it changed,
  // and what its parse restores to is kept with the parse.
  bool parsed = false;
  const HRESULT read =
      KeloXML::ReadXMLFile(path, [&](const KeloXML::Node& document, std::shared_ptr<void>* derived) {
        // parsed is set only inside the callback. If ReadXMLFile never calls it, the load counts
        // as failed whatever read reports.
        parsed = true;
        HRESULT restored = RestoreVersion(document);
        // Targets are read only after the version; a null cache, when there was no room for one,
        // still restores the targets.
        if (SUCCEEDED(restored)) restored = RestoreTargets(document, pageUrl, CacheOf(derived));
        return restored;
      });
  if (!parsed) {
    TraceMessage(1, "CSkimmerConfig::RestoreFile: failed to load config file");
    TraceLogWrite("CSkimmerConfig::RestoreFile: failed to load config file");
    return hr = E_FAIL;
  }
  // Either the callback's result or ReadXMLFile's own.
  return hr = read;
}

HRESULT CSkimmerConfig::RestoreVersion(const KeloXML::Node& document) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  KeloXML::Node node;
  bool found = false;
  // A missing version node is no error: version_ stays as RemoveAll cleared it.
  if (SUCCEEDED(KeloXML::FindChildNode(document, u"kelo-skimmerconfig/version", &node, &found)) && found) {
    version_ = node.Text();
    TraceMessage(2, "CSkimmerConfig::RestoreVersion: version is %S", version_);
  }
  return hr;
}

HRESULT CSkimmerConfig::RestoreTargets(const KeloXML::Node& document, std::u16string_view pageUrl,
                                       CSkimmerConfigCache* cache) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  KeloXML::Node targets;
  bool found = false;
  // A file without a targets node restores successfully with no targets.
  if (FAILED(KeloXML::FindChildNode(document, u"kelo-skimmerconfig/targets", &targets, &found)) || !found) {
    return hr;
  }
  try {
    for (const KeloXML::Node& child : targets.EachChildElement()) {
      if (!child.NameIs(u"target")) continue;
      auto target = std::make_unique<CSkimmerTargetConfig>(this);
      const HRESULT restored = target->Restore(child, pageUrl, cache);
      // Out of memory ends the restore with the targets added so far kept; any other failure drops
      // only this target.
      if (restored == E_OUTOFMEMORY) return hr = restored;
      if (FAILED(restored)) continue;
      targets_.push_back(std::move(target));
    }
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}
