#pragma once
// The page stream processor: takes a page in the pieces the browser delivers, cuts the
// body into content and separator chunks, finds phone numbers and dates in the text, lets
// the scrapers gather what belongs to each, and gives the page back byte for byte with a
// "send to phone" link behind each target. A window of recent chunks is held back so that
// a target and its context are complete before the text around them leaves.
//
// Serves one page at a time: Init, SendStartOfStream, Input and Output in any mix,
// SendEndOfStream, Output until IsEndOfStream. The browser's thread and the filter's
// watchdog thread both call in; every public operation takes the one lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/KeloBrokenHTML.h"
#include "analysis/PageChunk.h"
#include "analysis/SkimmerConfig.h"
#include "analysis/SkimmerTarget.h"
#include "analysis/StableList.h"
#include "analysis/StreamPos.h"
#include "analysis/TargetScanner.h"
#include "platform/WinTypes.h"

class CCustomScraper;

class CKeloBrain {
 public:
  static constexpr int32_t kHoldBackChunks = 64;
  static constexpr int32_t kSleepMilliseconds = 100;

  CKeloBrain();
  ~CKeloBrain();
  CKeloBrain(const CKeloBrain&) = delete;
  CKeloBrain& operator=(const CKeloBrain&) = delete;

  // The page address; set before Init.
  void SetURL(std::u16string_view url);
  std::u16string GetURL() const;
  // A configuration file to use in place of the one the settings name (empty: the setting).
  void SetConfigFile(const std::string& path);

  HRESULT Init();
  HRESULT SendStartOfStream();
  HRESULT Input(const void* bytes, size_t size);
  HRESULT SendEndOfStream();
  // Bytes that Output can deliver now; with a minimum, waits once for more to be released
  // and then forces the release of that much.
  HRESULT GetAvailableCount(int64_t minimum, int64_t* count);
  int64_t GetAvailableCount(int64_t minimum);
  HRESULT Output(void* buffer, size_t size, size_t* written);
  // The form without a buffer is not offered.
  HRESULT Output();
  bool IsEndOfStream();
  bool IsProcessable();
  void SetProcessable(bool processable);
  void Clear();

  // What the page looked like to the processor (for tests and the tools).
  uint64_t GetBytesReceived();
  uint64_t GetBytesOutput();
  std::u16string GetTitle();
  // Every target found so far, in order, discarded ones included.
  std::vector<const CSkimmerTarget*> GetTargetsForTesting();
  CSkimmerConfig& GetConfigForTesting() { return config_; }

  // Read by the scrapers under the lock the caller already holds.
  int32_t GetChunkCount() const { return static_cast<int32_t>(chunks_.size()); }
  const PageChunk* GetChunk(int32_t index) const;
  const CKeloBrokenHTML& GetHTML() const { return html_; }
  // The title with its references decoded.
  const std::u16string& GetDecodedTitle() const { return decodedTitle_; }
  StreamPos ToPos(int64_t character) const;
  int64_t ToChar(StreamPos pos) const;
  // The end of the readable text, as a character index.
  int64_t ReadableChars() const;

 private:
  enum class Cut { ExpectTag, InContent };
  enum class Mode { CopyText, InsertLink };

  // What the search of one target configuration needs, worked out once per page rather
  // than for every chunk with a digit in it.
  struct TargetSearch {
    const CSkimmerTargetConfig* config = nullptr;
    // Shorter chunks cannot hold a target of the type.
    int64_t minLength = 0;
    // Candidates with fewer elements match no pattern.
    int32_t minElements = 0;
    // What each description of every pattern needs of a candidate's description, less the
    // sets that hold another one: a candidate that holds none of them matches nothing.
    std::vector<uint64_t> needs;
    std::u16string require;
    // The characters that may open a candidate, and '&' (references are read whole).
    CKeloBrokenHTML::ByteSet stops;
    std::unique_ptr<TargetScanner> scanner;
    // Every target it can find is doomed: it counts only where it overlaps another.
    bool overlapOnly = false;
  };
  void PrepareSearches();

  // A first piece too short to tell an 8-bit page from a UTF-16 one waits in opening_.
  HRESULT ParseOpening();
  HRESULT ParseBytes(const void* bytes, size_t size);
  HRESULT ParseBuffer(std::unique_ptr<CKeloBuffer> piece);
  HRESULT Process(int mode);
  HRESULT BuildChunks();
  // The chunk's bounds as character indexes and as normalised positions; a separator's
  // caller gives it its tag. Inline: it runs for every chunk of a page.
  PageChunk& AddChunk(int32_t kind, int64_t start, int64_t end, StreamPos startPos, StreamPos endPos) {
    return chunks_.emplace_back(kind, startPos, endPos, start, end, GetChunkCount());
  }
  // How much text must have come before a tag cut short by the end is read again.
  int64_t NextTagAttempt() const;
  // The tag at the cut as the general calls read it (its name in *name, not in the tag);
  // false when its end has not been received and more text will come.
  bool ReadGeneralTag(StreamPos cut, CKeloBrokenHTML::PlainTag* tag, int64_t* endChar, std::u16string* name);
  // What a tag of the page's outline (body, head, title, meta) says.
  void ProcessMetadata(StreamPos tagStart, StreamPos tagEnd, CKeloBrokenHTML::KnownTag tag);
  HRESULT ProcessNewChunks();
  HRESULT LookForTargets(PageChunk& chunk);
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
  // A match waiting to be stored once the chunk's walk is done.
  struct FoundMatch {
    int32_t search = 0;
    StreamPos start;
    StreamPos end;
    int32_t score = 0;
    std::u16string region;
  };
  // Feeds the chunk to the scanners of the searches that are (or are not) overlap-only.
  void WalkChunk(const PageChunk& chunk, bool overlapOnly);
  // Hands feed every (decoded) character of the chunk that may matter: while feed answers
  // that no scanner is open, text outside stops is skipped. Answers where the chunk ends.
  template <typename Feed>
  StreamPos FeedChunk(const PageChunk& chunk, const CKeloBrokenHTML::ByteSet& stops, Feed feed);
  // Gathers the matches of the candidate the search's scanner has just finished.
  void CollectMatches(int32_t searchIndex, const PageChunk& chunk);
  // require: the configuration's "require-whitespace" option.
  bool PassesWhitespaceTest(std::u16string_view require, const PageChunk& chunk, StreamPos start,
                            StreamPos end) const;
  HRESULT StoreTarget(const CSkimmerTargetConfig* config, StreamPos start, StreamPos end, PageChunk& chunk,
                      int32_t score, const std::u16string& region);
  static bool IsDoomed(const CSkimmerTargetConfig& config, int32_t score);
  // Gives a target that will not be linked its match; its text is taken only when asked for.
  static void DescribeUnlinked(const MatchRecord& match, CSkimmerTarget* target);
  // Whether any target of the configuration could be linked.
  static bool CanLink(const CSkimmerTargetConfig& config);
  HRESULT ProcessOldChunks(int mode);
  HRESULT ScrapeTargets();
  HRESULT ScrapeTarget(CSkimmerTarget* target);
  HRESULT FilterTarget(CSkimmerTarget* target);
  static std::u16string_view SourceOf(std::u16string_view url);
  HRESULT BuildTarget(CSkimmerTarget* target);
  void PrepareLinkParts(const CSkimmerTargetConfig* config);
  // Text in the page's encoding: UTF-8 in an 8-bit page, UTF-16LE in a wide one.
  void AppendEncoded(std::u16string_view text, std::string* out) const;
  int64_t ComputeAvailable(int64_t minimum);
  // The bytes of the links still to go out whose place has been released.
  int64_t ReleasedLinkBytes(int64_t released);
  bool LinkIsReleased(const CSkimmerTarget& target, int64_t released) const;
  // Moves the output past a target, keeping the released link bytes up to date.
  void PassTarget(int32_t index);
  int64_t ByteOf(int64_t character) const { return character * width_; }
  int64_t ReleasedByte(int64_t minimum) const;
  // The next target to output from the index on, or -1.
  int32_t NextPendingTarget(int32_t from) const;
  bool ContainsDigit(const PageChunk& chunk) const;

  mutable std::recursive_mutex lock_;
  CSkimmerConfig config_;
  std::string configFile_;
  std::u16string url_;
  std::u16string title_;
  std::u16string decodedTitle_;
  CKeloBrokenHTML html_;
  // The stream offset where each piece begins.
  std::vector<int64_t> pieceStart_;
  int64_t totalBytes_ = 0;
  // Whether each target configuration applies to this page's address.
  std::vector<bool> applies_;
  std::vector<TargetSearch> searches_;
  // The searches of the chunk being walked (indexes), their stops together, and the
  // matches of the chunk.
  std::vector<int32_t> active_;
  CKeloBrokenHTML::ByteSet stops_;
  std::vector<FoundMatch> found_;
  std::unique_ptr<CCustomScraper> custom_;
  int64_t width_ = 1;
  // Chunks stay where they are while more are added, and come many to an allocation.
  StableList<PageChunk> chunks_;
  std::vector<std::unique_ptr<CSkimmerTarget>> targets_;
  // The most characters a target has spanned on this page.
  int64_t longestTarget_ = 0;
  // Matches that lost to an overlap the moment they were found: noted, not made targets.
  std::vector<MatchRecord> lost_;
  // The lost matches as targets, made when the list of every target is asked for.
  std::vector<std::unique_ptr<CSkimmerTarget>> lostTargets_;
  int64_t nextOrder_ = 0;

  Cut cut_ = Cut::InContent;
  // Kept as a character index: a position at the end of the received text would mean a
  // different place once the next piece arrives.
  int64_t cutChar_ = 0;
  // A page's first bytes, held until there are enough to tell whether it is UTF-16.
  std::string opening_;
  // Where the search for the end of the text at the cut stopped, and how much text must
  // have come before a tag cut short is read again (see NextTagAttempt).
  int64_t contentSearchedChar_ = 0;
  int64_t tagRetryChar_ = 0;
  int64_t titleStart_ = -1;
  int64_t outByte_ = 0;
  // Released because the browser was promised the bytes, chunks or not.
  int64_t forcedByte_ = 0;
  int32_t outPiece_ = 0;
  int32_t firstBodyChunk_ = -1;
  int32_t bodyEndChunk_ = -1;
  int32_t lastSearched_ = -1;
  int32_t lastReleased_ = -1;
  int32_t lastScraped_ = -1;
  int32_t lastOutputTarget_ = -1;
  Mode mode_ = Mode::CopyText;
  int64_t linkDone_ = 0;
  int64_t cachedCount_ = -1;
  // ReleasedLinkBytes for the released byte it was counted at; processing can change any
  // target, so it counts again after that. Kept, it spares a page whose links leave in
  // many calls a walk over every waiting target in each.
  bool linkBytesKnown_ = false;
  int64_t linkBytesReleased_ = 0;
  int64_t linkBytes_ = 0;
  // The parts of a link that are the same for every target of a configuration, in the
  // page's encoding: from after the address to the title, and after the title.
  const CSkimmerTargetConfig* linkPartsConfig_ = nullptr;
  std::string linkHead_;
  std::string linkTail_;
  int64_t linkPartsWidth_ = 0;
  bool tipHasTitle_ = false;
  bool inBody_ = false;
  bool inHead_ = false;
  bool titlePending_ = false;
  bool disabled_ = false;
  bool endOfStream_ = false;
  bool inRawText_ = false;
  uint64_t bytesReceived_ = 0;
  uint64_t bytesOutput_ = 0;
};
