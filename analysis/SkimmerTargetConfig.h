#pragma once
// One target configuration of the analysis configuration: its type and its patterns, and
// the enumeration of every pattern match in a candidate.
// Holds only what matching needs; loading from the configuration file is added with the
// configuration loader.
#include <memory>
#include <string>
#include <vector>

#include "analysis/MatchCursor.h"
#include "analysis/SkimmerPattern.h"
#include "analysis/StreamPos.h"
#include "platform/WinTypes.h"

class TargetScanner;

class CSkimmerTargetConfig {
 public:
  CSkimmerTargetConfig() = default;
  CSkimmerTargetConfig(const CSkimmerTargetConfig&) = delete;
  CSkimmerTargetConfig& operator=(const CSkimmerTargetConfig&) = delete;

  const std::u16string& GetType() const { return type_; }
  void SetType(std::u16string type) { type_ = std::move(type); }
  HRESULT AddPattern(std::unique_ptr<CSkimmerPattern> pattern);
  const std::vector<std::unique_ptr<CSkimmerPattern>>& GetPatterns() const { return patterns_; }

  // The next match of the candidate held by the scanner, in pattern, description and
  // position order; false once all are enumerated. Start each candidate with a fresh cursor.
  bool FindNextMatch(MatchCursor* cursor, const TargetScanner& scanner, StreamPos* start, StreamPos* end,
                     int32_t* score, std::u16string* region) const;

 private:
  std::u16string type_;
  std::vector<std::unique_ptr<CSkimmerPattern>> patterns_;
};
