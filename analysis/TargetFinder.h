#pragma once
// Finds the phone numbers and dates in the content chunks of a page: feeds each new chunk
// to the scanners of the target configurations that apply to the page, settles overlaps
// (the longer match wins) and keeps the targets in page order. Matches that lose at once
// are only noted. Owned by the page stream processor and called under its lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/KeloBrokenHTML.h"
#include "analysis/LabelScore.h"
#include "analysis/PageText.h"
#include "analysis/SkimmerConfig.h"
#include "analysis/SkimmerTarget.h"
#include "analysis/TargetScanner.h"
#include "platform/WinTypes.h"

class CTargetFinder {
 public:
  explicit CTargetFinder(CPageText& page) : page_(page), html_(page.GetHTML()) {}
  CTargetFinder(const CTargetFinder&) = delete;
  CTargetFinder& operator=(const CTargetFinder&) = delete;

  // Prepares the searches of the configuration's targets that apply to the address.
  void Prepare(const CSkimmerConfig& config, const std::u16string& url);
  // Forgets the targets; the chunks already searched stay searched.
  void Clear();
  // Clear, and search again from the first chunk.
  void Restart();
  // Searches the chunks that came since the last call.
  HRESULT SearchNewChunks();

  // Indexes count every target of the page; those before the first held one are freed.
  int32_t GetTargetCount() const { return droppedTargets_ + static_cast<int32_t>(targets_.size()); }
  int32_t GetFirstHeldTarget() const { return droppedTargets_; }
  CSkimmerTarget& GetTarget(int32_t index) const {
    return *targets_[static_cast<size_t>(index - droppedTargets_)];
  }
  // The first chunk a later search still reads: the start of a line still open, or the next
  // chunk to search.
  int32_t FirstChunkInUse() const { return lineOpen_ && !line_.empty() ? line_.front() : lastSearched_ + 1; }
  // Frees the targets and lost matches in front of the chunk (the first the page holds) that
  // the output has passed or that were discarded.
  void ForgetTargetsBefore(int32_t chunk, int32_t lastOutputTarget);
  // Every target found so far, in page order, discarded and lost ones included, with their
  // text filled in.
  std::vector<const CSkimmerTarget*> ListAll();

  // Without a marker scraper to raise its score, a target scored below the minimum is never
  // linked.
  static bool IsDoomed(const CSkimmerTargetConfig& config, int32_t score);

 private:
  // Where the configuration's "require-whitespace" option ("before", "after", "both") wants
  // white space around a match, as bits; read once per page, tested for every match.
  enum Whitespace : uint8_t { kSpaceNowhere = 0, kSpaceBefore = 1, kSpaceAfter = 2, kSpaceAround = 3 };
  static Whitespace WhitespaceOf(std::u16string_view require);
  // What the search of one target configuration needs, worked out once per page rather
  // than for every chunk with a digit in it.
  struct TargetSearch {
    const CSkimmerTargetConfig* config = nullptr;
    // Shorter chunks cannot hold a target of the type.
    int64_t minLength = 0;
    // Candidates with fewer elements match no pattern.
    int32_t minElements = 0;
    // The fewest run characters (digits, keypad letters) a matched candidate holds; -1 while
    // no description is counted.
    int32_t leastRunChars = -1;
    // What each description of every pattern needs of a candidate's description, less the
    // sets that hold another one: a candidate that holds none of them matches nothing.
    std::vector<uint64_t> needs;
    Whitespace require = kSpaceNowhere;
    // The characters that may open a candidate, and '&' (references are read whole).
    CKeloBrokenHTML::ByteSet stops;
    std::unique_ptr<TargetScanner> scanner;
    // Every target it can find is doomed: it counts only where it overlaps another.
    bool overlapOnly = false;
    std::shared_ptr<const CLabelScore> labels;
  };
  // A match as it is stored: where it lies, what found it, and which match of the page it was.
  struct MatchRecord {
    const CSkimmerTargetConfig* config;
    StreamPos start;
    StreamPos end;
    int64_t startChar;
    int64_t endChar;
    int32_t chunk;
    int32_t score;
    std::u16string region;
    int64_t order;
  };
  // A match waiting to be stored once the chunk's walk is done, with the chunks its first
  // and last characters lie in (text split by inline markup spans several).
  struct FoundMatch {
    int32_t search = 0;
    StreamPos start;
    StreamPos end;
    int32_t score = 0;
    std::u16string region;
    int32_t startChunk = 0;
    int32_t endChunk = 0;
    int32_t labelChange = 0;
  };
  enum class Searches { Linkable, OverlapOnly };

  void PrepareSearch(const CSkimmerTargetConfig& config);
  // The characters that may open a candidate of any of the searches.
  CKeloBrokenHTML::ByteSet MergedStops(const std::vector<int32_t>& active) const;
  bool ContainsDigit(const PageChunk& chunk) const;
  // Whether the short content chunk is a line by itself (the next chunk is there and does
  // not run on) with too few characters that may be a run's for any linkable pattern.
  bool IsLoneShortLine(const PageChunk& chunk);
  HRESULT LookForTargets(PageChunk& chunk);
  // Ends the line of text the linkable scanners were still reading (the next text does not
  // run on from it) and stores what they held.
  HRESULT EndLine();
  HRESULT StoreFound();
  // Feeds the chunk to the scanners of the searches of the kind. A linkable walk that
  // continues the line of the chunk before leaves its scanners open at the chunk's end.
  void WalkChunk(const PageChunk& chunk, Searches kind, bool continuesLine);
  // Hands feed every (decoded, folded) character of the chunk that may matter: while feed
  // answers that no scanner is open, text outside stops is skipped. Answers where the chunk
  // ends.
  template <typename Feed>
  StreamPos FeedChunk(const PageChunk& chunk, const CKeloBrokenHTML::ByteSet& stops, bool open, Feed feed);
  // Gathers the matches of the candidate the search's scanner has just finished.
  void CollectMatches(int32_t searchIndex);
  // The label's change of score read straight from the page's characters in front of the
  // match; false where a reference or a character beyond ASCII needs the full decode.
  bool LabelFromPage(const TargetSearch& search, const FoundMatch& match, int32_t* change) const;
  // The visible text in front of a match, as far back as a label can stand.
  std::u16string_view TextBefore(const FoundMatch& match);
  // The label's change of score for a match, read once for each start of the candidate.
  int32_t LabelChange(const TargetSearch& search, const FoundMatch& match);
  // Whether the letters and digits in front of a digit (at most room characters back) may
  // belong to a character reference.
  bool EndsReference(StreamPos digit, int64_t room) const;
  // The character in front of a position inside the text (not its start).
  StreamPos StepBack(StreamPos pos) const {
    // Within a piece, without the general step's checks: a few characters are read for each match.
    if (pos.offset > 0 && !html_.AtEnd(pos)) return {pos.piece, pos.offset - 1};
    return html_.Back(pos, 1);
  }
  // The chunk of the line that holds the character (the last one before an end).
  int32_t LineChunkOf(int64_t character, bool end) const;
  bool PassesWhitespaceTest(Whitespace require, const FoundMatch& match) const;
  // Whether what follows a match's end lets it stand: white space, punctuation that ends a
  // sentence or quotation, a glued-on extension ("x9", "ext.12").
  bool EndsCleanly(StreamPos end, const PageChunk& chunk) const;
  HRESULT StoreTarget(const CSkimmerTargetConfig* config, const FoundMatch& found);
  // The first target (in page order) that starts at or after the character.
  size_t FirstTargetFrom(int64_t character) const;
  // The text a reader sees between two characters: the content chunks' text from the
  // first one on, without the markup between them.
  std::u16string VisibleText(int64_t startChar, int64_t endChar, int32_t firstChunk) const;
  // Where a link goes behind a number split by markup: behind the closing tags, right
  // after its end, of the elements opened within it, so that the markup stays balanced.
  int64_t IconBehindClosingTags(int64_t endChar, int32_t startChunk, int32_t endChunk) const;
  // Gives a target that will not be linked its match; its text is taken only when asked for.
  static void DescribeUnlinked(const MatchRecord& match, CSkimmerTarget* target);
  // Whether any target of the configuration could be linked.
  static bool CanLink(const CSkimmerTargetConfig& config);

  CPageText& page_;
  const CKeloBrokenHTML& html_;
  std::vector<TargetSearch> searches_;
  // The linkable searches (indexes, set for the page) and the overlap-only ones of the
  // chunk, the stops of each together, and the matches of the chunk.
  std::vector<int32_t> active_;
  std::vector<int32_t> overlapActive_;
  CKeloBrokenHTML::ByteSet linkableStops_;
  // The fewest run characters a candidate of any linkable search needs to be matched.
  int32_t leastRunChars_ = 0;
  CKeloBrokenHTML::ByteSet stops_;
  std::vector<FoundMatch> found_;
  // The content chunks of the line of text the linkable scanners are reading, while one of
  // them is still open at the end of the last: inline markup does not end a line.
  std::vector<int32_t> line_;
  bool lineOpen_ = false;
  // Buffers for the text in front of a match, kept for the page.
  std::u16string labelText_;
  std::string labelBytes_;
  // The decoded text of the target being made.
  std::u16string decoded_;
  // The label changes of the candidate being collected, by start: several patterns match at
  // the same place.
  std::vector<std::pair<StreamPos, int32_t>> labelChanges_;
  // The last character fed to the open scanners was a space: white space collapses.
  bool lastFedSpace_ = false;
  // Deques: a long page frees them from the front as its output moves on.
  std::deque<std::unique_ptr<CSkimmerTarget>> targets_;
  int32_t droppedTargets_ = 0;
  // The most characters a target has spanned on this page.
  int64_t longestTarget_ = 0;
  // Matches that lost to an overlap the moment they were found: noted, not made targets.
  std::deque<MatchRecord> lost_;
  // The lost matches as targets, made when the list of every target is asked for.
  std::deque<std::unique_ptr<CSkimmerTarget>> lostTargets_;
  int64_t nextOrder_ = 0;
  int32_t lastSearched_ = -1;
};
