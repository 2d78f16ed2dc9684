#pragma once
// A phone number or date found in a page: a field bag of what belongs to it (its value,
// the scraped name, summary and the like) with where it lies, its score and its link.
#include <cstdint>
#include <string>

#include "analysis/StreamPos.h"
#include "core/KeloData.h"
#include "platform/WinTypes.h"

class CKeloBrokenHTML;
class CSkimmerTargetConfig;

class CSkimmerTarget : public CKeloData {
 public:
  CSkimmerTarget() = default;

  // Stores the match and files the normalised value of its decoded text (letters as keypad
  // digits) under the configuration's "target-field-name". The text and the value are kept
  // in the bag only: text and value below are filled when someone asks for every target.
  HRESULT SetTarget(const CSkimmerTargetConfig* config, StreamPos start, StreamPos end, int64_t startChar,
                    int64_t endChar, int32_t chunk, int32_t score, const std::u16string& region,
                    std::u16string_view decodedText);
  // The text upper-cased, A-Z as telephone keypad digits, other letters dropped.
  static std::u16string Normalize(std::u16string_view text);
  // The same into out, which has room for the text; answers the length written.
  static size_t NormalizeInto(std::u16string_view text, char16_t* out);

  const CSkimmerTargetConfig* config = nullptr;
  std::u16string region;
  StreamPos start;
  StreamPos end;
  // Character indexes in the stream: they stay valid however pieces are cut.
  int64_t startChar = 0;
  int64_t endChar = 0;
  int64_t iconChar = 0;
  int32_t chunk = -1;
  int32_t score = 0;
  // What the label in front of it did to the score ("Phone:" raises, "Order #" lowers).
  int32_t labelChange = 0;
  // Which match of the page it was (matches at one place keep the order they were found in).
  int64_t order = 0;
  bool discarded = false;
  bool scraped = false;
  // The next target found in the same chunk (the chunk holds the first and the last).
  CSkimmerTarget* nextInChunk = nullptr;
  // Where a scraper put the icon ("piece:offset"); kept out of the bag, since it depends
  // on how the page was cut and means nothing to the receiver.
  std::u16string iconLocation;
  // Filled by a marker scraper.
  bool filled = false;
  std::u16string text;
  std::u16string value;
  // The text's first letter or digit is a letter ("Fax 555-0100" read from "ax"): set with
  // the target, where the text is at hand.
  bool lettersFirst = false;
  // Text and value not yet taken from the page: nothing reads them while the page is processed.
  bool textDeferred = false;
  bool valueDeferred = false;
  // The link as it goes into the stream: UTF-16LE in a wide page, UTF-8 in an 8-bit one.
  std::string linkBytes;
  bool HasLink() const { return !linkBytes.empty(); }
};
