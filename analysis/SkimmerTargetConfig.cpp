#include "analysis/SkimmerTargetConfig.h"

#include <new>

#include "analysis/TargetScanner.h"
#include "core/TraceLog.h"

HRESULT CSkimmerTargetConfig::AddPattern(std::unique_ptr<CSkimmerPattern> pattern) {
  if (!pattern) return E_POINTER;
  try {
    patterns_.push_back(std::move(pattern));
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

bool CSkimmerTargetConfig::FindNextMatch(MatchCursor* cursor, const TargetScanner& scanner, StreamPos* start,
                                         StreamPos* end, int32_t* score, std::u16string* region) const {
  if (!cursor || !start || !end || !score) return false;
  while (cursor->pattern >= 0 && cursor->pattern < static_cast<int32_t>(patterns_.size())) {
    const CSkimmerPattern& pattern = *patterns_[cursor->pattern];
    if (pattern.Match(cursor, scanner, start, end, score) == S_OK) {
      if (region) *region = pattern.GetRegion();
      return true;
    }
    ++cursor->pattern;
    cursor->description = 0;
    cursor->offset = 0;
  }
  return false;
}
