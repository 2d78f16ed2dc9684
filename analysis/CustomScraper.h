#pragma once
// The built-in name guesser for phone numbers: scores the pieces of text in front of the
// number and the page title as names (lower is better) and adds the likely ones to the
// target's "name" field, ranked by their score. One serves a whole page: the title is
// scored once, not once per number.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

class CPageText;
class CSkimmerTarget;

class CCustomScraper {
 public:
  CCustomScraper() = default;
  CCustomScraper(const CCustomScraper&) = delete;
  CCustomScraper& operator=(const CCustomScraper&) = delete;

  HRESULT Scrape(const CPageText& page, CSkimmerTarget* target);
  HRESULT ScrapeText(const CPageText& page, CSkimmerTarget* target);
  HRESULT ScrapeTitle(const CPageText& page, CSkimmerTarget* target);

  // The score of a piece of text as a name; *cleaned (not the text itself) receives the
  // text as scored.
  static int32_t FilterTextChunk(std::u16string_view text, std::u16string* cleaned);

 private:
  // Kept from number to number so that the text in front of each is gathered without
  // allocating: the character ranges, the text, its bytes on the way, the text as scored.
  std::vector<std::pair<int64_t, int64_t>> ranges_;
  std::u16string text_;
  std::string bytes_;
  std::u16string cleaned_;
  // The title the score below belongs to.
  std::u16string titleSource_;
  bool titleScored_ = false;
  std::u16string titleName_;
  int32_t titleScore_ = 0;
};
