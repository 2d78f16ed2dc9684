#pragma once
// One pattern of a target configuration: a tree of segments, expanded once when loaded into
// descriptions over the candidate alphabet (optional segments and parentheses double the
// variants), each with a score. A target is a place where a description matches a
// candidate's description and the per-element checks hold.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/MatchCursor.h"
#include "analysis/StreamPos.h"
#include "core/KeloXML.h"
#include "platform/WinTypes.h"

class TargetScanner;

struct PatternSegment {
  std::u16string text;
  bool optional = false;
  bool parens = false;
  bool letters = false;
  bool constant = false;
  bool format = false;
  bool complex = false;
  // What the run must begin with (a trunk prefix such as "0"); empty for anything.
  std::u16string prefix;
  int32_t score = 0;
  std::vector<std::unique_ptr<PatternSegment>> children;
};

struct DescriptionEntry {
  // Empty when any element text is accepted.
  std::u16string constant;
  bool lettersAllowed = false;
  // What the element's text must begin with; empty when it may begin with anything.
  std::u16string prefix;
};

struct PatternDescription {
  std::u16string text;
  bool complex = false;
  int32_t score = 0;
  std::vector<DescriptionEntry> entries;
  // The characters a matching candidate's description must hold (TargetScanner's bits):
  // all of a simple description's, a complex one's outside its "*n" pairs.
  uint64_t needs = 0;
  // The characters the candidate may have where a match of a complex description starts:
  // most places of a candidate are ruled out without walking the description.
  uint64_t opens = 0;
  // Only while building: the parentheses still to be closed, innermost last. Copies made
  // by a nested optional segment inherit them, so every variant gets its ')'.
  std::vector<int32_t> pendingClose;
};

// A "pattern" element of a target's "patterns", with the region it is for.
struct PatternElement {
  KeloXML::Node element;
  // Empty without "reg": found in every list of regions, so the pattern is for all.
  std::u16string region;
};

class CSkimmerPattern {
 public:
  // Nesting and variants beyond these are a broken configuration, not a pattern.
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxDescriptions = 4096;

  CSkimmerPattern() = default;
  CSkimmerPattern(const CSkimmerPattern&) = delete;
  CSkimmerPattern& operator=(const CSkimmerPattern&) = delete;

  // The "pattern" children of a "patterns" element, in document order.
  static HRESULT ListElements(const KeloXML::Node& patterns, std::vector<PatternElement>* elements);

  // Reads a "pattern" element and builds its descriptions. E_FAIL for segments nested too
  // deep or too many variants; the pattern is then empty.
  HRESULT Restore(const KeloXML::Node& node);
  HRESULT RestoreSegment(const KeloXML::Node& node, int depth, std::unique_ptr<PatternSegment>* segment);
  HRESULT BuildDescriptions();
  // The next match in the scanner's finished candidate: S_OK with the span and score, or
  // S_FALSE when every description is exhausted. The cursor's pattern index is not used.
  HRESULT Match(MatchCursor* cursor, const TargetScanner& scanner, StreamPos* start, StreamPos* end,
                int32_t* score) const;
  void RemoveAll();

  int32_t GetScore() const { return score_; }
  // The fewest candidate elements any description can match.
  int32_t GetMinElements() const { return minElements_; }
  const std::u16string& GetRegion() const { return region_; }
  const std::vector<std::unique_ptr<PatternSegment>>& GetSegments() const { return segments_; }
  const std::vector<std::unique_ptr<PatternDescription>>& GetDescriptions() const { return descriptions_; }

 private:
  using Receivers = std::vector<PatternDescription*>;

  // Copies every receiver; the copies go, in reverse order, right behind the last receiver
  // in the list. Returns the copies in list order.
  HRESULT DoubleDescriptions(const Receivers& receivers, Receivers* copies);
  HRESULT ApplySegment(const PatternSegment& segment, const Receivers& receivers);
  int32_t nextParens_ = 0;
  bool MatchSimple(const PatternDescription& d, const TargetScanner& scanner, int32_t at) const;
  bool MatchComplex(const PatternDescription& d, const TargetScanner& scanner, int32_t s,
                    int32_t* last) const;
  static uint64_t OpensOf(const PatternDescription& d);

  int32_t score_ = 50;
  // The fewest candidate elements any description can match: most candidates on a page (a
  // year, a price) are shorter than every description of a pattern.
  int32_t minElements_ = 0;
  // What every description that can match needs: a candidate that lacks any of it is passed
  // over without a look at each description.
  uint64_t commonNeeds_ = 0;
  std::u16string region_;
  std::vector<std::unique_ptr<PatternSegment>> segments_;
  std::vector<std::unique_ptr<PatternDescription>> descriptions_;
};
