#pragma once
// The pieces of a marker scraper: a locale (where to look: in front of the target, behind
// it, or in the page title) and its tree of markers (constant text, separator tags, fields
// to pull, groups), with what each marker matched in the latest run.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ScrapeMarker {
  enum Kind { kConst = 1, kField = 2, kSep = 3, kGroup = 4, kEnd = 5 };
  enum GroupKind { kOptional = 1, kBranch = 2, kContainer = 3 };
  enum Icon { kIconNone = 0, kIconBefore = 1, kIconAfter = 2 };

  int32_t kind = 0;
  // Constant text, field name, separator tag name, or the group kind's name.
  std::u16string value;
  int32_t groupKind = kContainer;
  // The rank ("doubt") of a field's value.
  int32_t rank = 0;
  int32_t icon = kIconNone;
  std::vector<std::unique_ptr<ScrapeMarker>> children;

  // The latest run that matched it, and where: `near` is the edge the context reached
  // first, `far` where it left the cursor (character indexes in the stream, or in the
  // title for a title locale), each with its chunk.
  int32_t run = 0;
  int64_t nearPos = 0;
  int64_t farPos = 0;
  int32_t nearChunk = 0;
  int32_t farChunk = 0;
};

struct ScrapeLocale {
  enum Kind { kBefore = 1, kAfter = 2, kTitle = 3 };
  int32_t kind = kBefore;
  // A container group holding the locale's markers in order.
  ScrapeMarker root;
};
