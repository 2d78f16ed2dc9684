#pragma once
// A piece of a page body as the page stream processor cuts it: the text between two
// markup items (content) or a separator tag such as td, p, br or a.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "analysis/StreamPos.h"

class CSkimmerTarget;

struct PageChunk {
  enum Kind : uint8_t { kContent = 1, kSeparator = 2 };
  enum State : uint8_t { kNew = 0, kReleased = 1, kScraped = 2 };
  // Whether a content chunk's bytes hold an ASCII digit, where the cut already read them.
  enum Digits : uint8_t { kDigitsUnknown = 0, kNoDigits = 1, kHasDigits = 2 };

  PageChunk() = default;
  // Member by member: a page has thousands of chunks, and value-initialising one would clear
  // it whole before it is written.
  PageChunk(int32_t kind, StreamPos start, StreamPos end, int64_t startChar, int64_t endChar, int32_t index)
      : start(start),
        end(end),
        startChar(startChar),
        endChar(endChar),
        index(index),
        kind(static_cast<uint8_t>(kind)) {}

  // Separators only: the tag's name as the page spells it ("td", "/SPAN").
  std::u16string Tag() const { return std::u16string(tag, tag + tagLength); }
  // Separator names are short ASCII ones of a fixed set; anything longer is cut to the room.
  template <typename Char>
  void SetTag(const Char* name, size_t length) {
    tagLength = static_cast<uint8_t>(std::min(length, kTagRoom));
    for (size_t i = 0; i < tagLength; ++i) tag[i] = static_cast<char>(name[i]);
  }
  // The same for a name read in place in an 8-bit piece with `room` bytes readable from its
  // start: the room is copied whole in one move, and what lies past the name is never read.
  void SetTagInPlace(const uint8_t* name, size_t length, ptrdiff_t room) {
    if (room < static_cast<ptrdiff_t>(kTagRoom)) return SetTag(name, length);
    tagLength = static_cast<uint8_t>(std::min(length, kTagRoom));
    std::memcpy(tag, name, kTagRoom);
  }

  StreamPos start;
  StreamPos end;
  // The same places as character indexes in the stream.
  int64_t startChar = 0;
  int64_t endChar = 0;
  // The targets found in it, in the order found, linked through CSkimmerTarget::nextInChunk.
  CSkimmerTarget* firstTarget = nullptr;
  CSkimmerTarget* lastTarget = nullptr;
  int32_t index = 0;
  uint8_t kind = kContent;
  uint8_t state = kNew;
  // Text runs on across it: a content chunk whose text continues the previous content
  // chunk's with nothing but inline markup and comments between ("<b>(651)</b> 555-0100"),
  // or an inline separator (span, a).
  bool runsOn = false;
  uint8_t digits = kDigitsUnknown;
  // The separator's name, held in place: with nothing on the heap a page's thousands of
  // chunks are freed without a visit, and one fits a cache line.
  static constexpr size_t kTagRoom = 7;
  uint8_t tagLength = 0;
  char tag[kTagRoom];
};
static_assert(std::is_trivially_destructible_v<PageChunk>);
static_assert(sizeof(PageChunk) <= 64);
