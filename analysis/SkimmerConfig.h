#pragma once
// The analysis configuration "skimmerconfig.xml" with the user's analysis settings (key
// "Software\Kelo\Skimmer" of the current user): which targets to look for, with their
// patterns, scrapers, address lists and minimum scores. Restored for every page; the file is
// parsed again only when it changed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/SkimmerTargetConfig.h"
#include "core/KeloXML.h"
#include "platform/WinTypes.h"

class CSkimmerConfigCache;

class CSkimmerConfig {
 public:
  static constexpr int32_t kDefaultMinScore = 60;
  static constexpr int32_t kDefaultMinScoreVCal = 100000;

  CSkimmerConfig() = default;
  CSkimmerConfig(const CSkimmerConfig&) = delete;
  CSkimmerConfig& operator=(const CSkimmerConfig&) = delete;

  // RemoveAll, then loads the file that the settings name, beside this library.
  HRESULT Restore(const char16_t* pageUrl);
  // As Restore, from the given file (the tools' --config).
  HRESULT RestoreFrom(const std::string& path, const char16_t* pageUrl);
  HRESULT RestoreFile(const std::string& path, std::u16string_view pageUrl);
  HRESULT RestoreVersion(const KeloXML::Node& document);
  // With a cache, patterns and scrapers come from what earlier pages restored from the
  // same, unchanging document.
  HRESULT RestoreTargets(const KeloXML::Node& document, std::u16string_view pageUrl,
                         CSkimmerConfigCache* cache = nullptr);
  void RemoveAll();

  // The folder of this library joined with "ConfigFile" (or "skimmerconfig.xml").
  std::string GetConfigPath() const;
  // The "Regions" setting, "us" when unset.
  std::u16string GetRegions() const;
  // "minscore-<type>": 100000 for "vcal", 60 for others when unset.
  int32_t GetMinScore(std::u16string_view type) const;

  const std::u16string& GetVersion() const { return version_; }
  const std::vector<std::unique_ptr<CSkimmerTargetConfig>>& GetTargets() const { return targets_; }

 private:
  std::u16string version_;
  std::vector<std::unique_ptr<CSkimmerTargetConfig>> targets_;
  // Read once per load: every pattern asks.
  mutable std::u16string regions_;
  mutable bool regionsRead_ = false;
};
