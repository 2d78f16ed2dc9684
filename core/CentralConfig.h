#pragma once
// centralconfig.xml, the data file beside the program: its version (the signatures version
// the update check reports), the regions the user chooses among, and the hot tips the main
// window shows in turn. Read on demand, never written; every user restores its own copy,
// so a file replaced by an update is seen at the next use. It lives in core because the
// update check, below the hub, reads it too.
#include "core/KeloData.h"
#include "core/KeloXML.h"

#include <memory>
#include <string>
#include <vector>

class CCentralConfig {
 public:
  static constexpr std::u16string_view kNoVersion = u"000000";

  // (Re)reads the file. A missing or malformed file leaves empty lists and version
  // "000000", and its failure is returned.
  HRESULT Restore();
  void RemoveAll();

  const std::u16string& GetVersion() const { return version_; }
  int GetRegionCount() const { return static_cast<int>(regions_.size()); }
  int GetHotTipCount() const { return static_cast<int>(hotTips_.size()); }
  // Null for an index out of range.
  CKeloData* GetRegion(int index) const;
  CKeloData* GetHotTip(int index) const;
  // The value of an attribute of an entry; empty when the entry or attribute is missing.
  std::u16string GetRegionValue(int index, const char16_t* name) const;
  std::u16string GetHotTipValue(int index, const char16_t* name) const;

  // The "ConfigFile" setting, or "centralconfig.xml", in the per-user updates folder when an
  // update put it there, else in the program folder.
  static std::u16string ConfigFilePath();
  // The tip to show after `current` among `count` tips; with no tips the index stays.
  static DWORD NextHotTipIndex(DWORD current, int count);

 private:
  using Entries = std::vector<std::unique_ptr<CKeloData>>;
  HRESULT RestoreVersion(const KeloXML::Node& document);
  HRESULT RestoreRegions(const KeloXML::Node& document);
  HRESULT RestoreRegion(const KeloXML::Node& element);
  HRESULT RestoreHotTips(const KeloXML::Node& document);
  HRESULT RestoreHotTip(const KeloXML::Node& element);
  HRESULT RestoreList(const KeloXML::Node& document, const char16_t* path, std::u16string_view childName,
                      Entries* entries);
  static HRESULT RestoreEntry(const KeloXML::Node& element, Entries* entries);

  std::u16string version_{kNoVersion};
  Entries regions_;
  Entries hotTips_;
};
