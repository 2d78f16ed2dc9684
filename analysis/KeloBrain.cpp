#include "analysis/KeloBrain.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "analysis/CustomScraper.h"
#include "analysis/MakeRoomForOne.h"
#include "analysis/SkimmerScraper.h"
#include "analysis/TextUnicode.h"
#include "core/KeloCentralAPI.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

// Drops every set that holds another set of the list: a candidate that holds the larger
// holds the smaller too, so only the smaller decides whether a candidate can match.
void KeepLeastNeeds(std::vector<uint64_t>* needs) {
  std::vector<uint64_t> least;
  for (uint64_t set : *needs) {
    const bool holdsAnother = std::any_of(needs->begin(), needs->end(), [set](uint64_t other) {
      return other != set && (other & ~set) == 0;
    });
    if (!holdsAnother) least.push_back(set);
  }
  *needs = std::move(least);
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

bool IsPunctuation(char16_t c) {
  return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') ||
         (c >= u'{' && c <= u'~');
}

bool IsLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
         (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x370 && c <= 0x52F);
}

// Page text inside an attribute value must not be able to close it or open markup: emit
// is given the text's runs and the entities that stand for those characters, in order.
template <typename Emit>
void EscapeForAttribute(std::u16string_view text, Emit emit) {
  size_t at = 0;
  // The four are rare in a title: found eight characters at a time.
  auto next = [text](size_t from) { return Strings::FindAnyOf<u'&', u'"', u'<', u'>'>(text, from); };
  for (size_t i = next(0); i < text.size(); i = next(i + 1)) {
    std::u16string_view entity;
    switch (text[i]) {
      case u'&':
        entity = u"&amp;";
        break;
      case u'"':
        entity = u"&quot;";
        break;
      case u'<':
        entity = u"&lt;";
        break;
      default:
        entity = u"&gt;";
        break;
    }
    if (i > at) emit(text.substr(at, i - at));
    emit(entity);
    at = i + 1;
  }
  if (at < text.size()) emit(text.substr(at));
}

void AppendAttribute(std::u16string_view text, std::u16string* out) {
  EscapeForAttribute(text, [out](std::u16string_view part) { out->append(part); });
}

}  // namespace

CKeloBrain::CKeloBrain() = default;
CKeloBrain::~CKeloBrain() = default;

void CKeloBrain::SetURL(std::u16string_view url) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  url_ = std::u16string(url);
}

std::u16string CKeloBrain::GetURL() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return url_;
}

void CKeloBrain::SetConfigFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  configFile_ = path;
}

HRESULT CKeloBrain::Init() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  hr = configFile_.empty() ? config_.Restore(url_.c_str()) : config_.RestoreFrom(configFile_, url_.c_str());
  applies_.clear();
  for (const auto& target : config_.GetTargets()) applies_.push_back(target->AppliesTo(url_.c_str()));
  // A configuration restored again may sit where the last one did.
  linkPartsConfig_ = nullptr;
  PrepareSearches();
  return hr;
}

void CKeloBrain::PrepareSearches() {
  searches_.clear();
  const auto& configs = config_.GetTargets();
  for (size_t i = 0; i < configs.size(); ++i) {
    const CSkimmerTargetConfig& config = *configs[i];
    if (i < applies_.size() && !applies_[i]) continue;
    const std::u16string& type = config.GetType();
    if (type != u"vcal" && type != u"vcard") continue;
    TargetSearch& search = searches_.emplace_back();
    search.config = &config;
    search.minLength = type == u"vcal" ? 5 : 6;
    for (size_t k = 0; k < config.GetPatterns().size(); ++k) {
      const CSkimmerPattern& pattern = *config.GetPatterns()[k];
      const int32_t least = pattern.GetMinElements();
      if (k == 0 || least < search.minElements) search.minElements = least;
      for (const auto& description : pattern.GetDescriptions()) {
        if (description->text.empty()) continue;
        const uint64_t needs = description->needs;
        if (std::find(search.needs.begin(), search.needs.end(), needs) == search.needs.end())
          search.needs.push_back(needs);
      }
    }
    KeepLeastNeeds(&search.needs);
    search.require = config.GetOption(u"require-whitespace");
    search.scanner = std::make_unique<TargetScanner>(type, &html_);
    CKeloBrokenHTML::CharTable stops = CKeloBrokenHTML::MakeCharTable(search.scanner->GetOpeners());
    stops[u'&'] = true;
    search.stops = CKeloBrokenHTML::MakeByteSet(stops);
  }
  for (TargetSearch& search : searches_) search.overlapOnly = !CanLink(*search.config);
}

void CKeloBrain::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  html_.Clear();
  pieceStart_.clear();
  totalBytes_ = 0;
  chunks_.clear();
  targets_.clear();
  longestTarget_ = 0;
  linkBytesKnown_ = false;
  lost_.clear();
  lostTargets_.clear();
  nextOrder_ = 0;
}

HRESULT CKeloBrain::SendStartOfStream() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Clear();
  opening_.clear();
  title_.clear();
  decodedTitle_.clear();
  width_ = 1;
  cut_ = Cut::InContent;
  cutChar_ = 0;
  contentSearchedChar_ = tagRetryChar_ = 0;
  outByte_ = 0;
  outPiece_ = 0;
  forcedByte_ = 0;
  firstBodyChunk_ = bodyEndChunk_ = lastSearched_ = lastReleased_ = lastScraped_ = lastOutputTarget_ = -1;
  linkDone_ = 0;
  cachedCount_ = -1;
  inBody_ = inHead_ = titlePending_ = disabled_ = endOfStream_ = inRawText_ = false;
  bytesReceived_ = bytesOutput_ = 0;
  return hr;
}

HRESULT CKeloBrain::Input(const void* bytes, size_t size) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!bytes && size > 0) return hr = E_POINTER;
  if (size == 0) return hr;
  const bool tooShort = html_.GetPieceCount() == 0 && opening_.size() + size < TextUnicode::kFewestBytes;
  if (tooShort || !opening_.empty()) {
    // Whether the page is UTF-16 is read from its first piece: one of a single byte
    // would make an 8-bit page of a UTF-16 one.
    try {
      opening_.append(static_cast<const char*>(bytes), size);
    } catch (const std::bad_alloc&) {
      TraceAllocationFailed();
      return hr = E_OUTOFMEMORY;
    }
    bytesReceived_ += size;
    return hr = tooShort ? S_OK : ParseOpening();
  }
  hr = ParseBytes(bytes, size);
  if (SUCCEEDED(hr)) bytesReceived_ += size;
  return hr;
}

HRESULT CKeloBrain::ParseOpening() {
  if (opening_.empty()) return S_OK;
  std::string opening;
  opening.swap(opening_);
  const HRESULT hr = ParseBytes(opening.data(), opening.size());
  // Kept for another try unless the bytes went in and only their processing failed.
  if (FAILED(hr) && html_.GetPieceCount() == 0) opening.swap(opening_);
  return hr;
}

HRESULT CKeloBrain::ParseBytes(const void* bytes, size_t size) {
  std::unique_ptr<CKeloBuffer> piece(new (std::nothrow) CKeloBuffer);
  if (!piece) {
    TraceAllocationFailed();
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = piece->Init(bytes, size);
  if (FAILED(hr)) return hr;
  return ParseBuffer(std::move(piece));
}

HRESULT CKeloBrain::ParseBuffer(std::unique_ptr<CKeloBuffer> piece) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  cachedCount_ = -1;
  const int64_t before = totalBytes_;
  const size_t size = piece->Size();
  try {
    MakeRoomForOne(pieceStart_);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  hr = html_.AddBuffer(std::move(piece));
  if (FAILED(hr)) return hr;
  pieceStart_.push_back(before);
  totalBytes_ = before + static_cast<int64_t>(size);
  width_ = html_.IsWide() ? 2 : 1;
  if (!html_.IsProcessable()) disabled_ = true;
  return hr = Process(0);
}

HRESULT CKeloBrain::SendEndOfStream() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (endOfStream_) return hr;
  hr = ParseOpening();
  if (FAILED(hr)) return hr;
  cachedCount_ = -1;
  endOfStream_ = true;
  html_.SetEndOfStream(true);
  return hr = Process(0);
}

bool CKeloBrain::IsProcessable() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return !disabled_;
}

void CKeloBrain::SetProcessable(bool processable) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  disabled_ = !processable;
  linkBytesKnown_ = false;
  cachedCount_ = -1;
}

uint64_t CKeloBrain::GetBytesReceived() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return bytesReceived_;
}

uint64_t CKeloBrain::GetBytesOutput() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return bytesOutput_;
}

std::u16string CKeloBrain::GetTitle() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return title_;
}

std::vector<const CSkimmerTarget*> CKeloBrain::GetTargetsForTesting() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = lostTargets_.size(); i < lost_.size(); ++i) {
    auto target = std::make_unique<CSkimmerTarget>();
    DescribeUnlinked(lost_[i], target.get());
    target->valueDeferred = false;  // a lost match never had a value
    target->discarded = true;
    lostTargets_.push_back(std::move(target));
  }
  std::vector<const CSkimmerTarget*> out;
  for (auto* list : {&targets_, &lostTargets_}) {
    for (const auto& target : *list) {
      if (target->textDeferred) {
        target->text = html_.GetDecodedText(target->start, target->end);
        if (target->valueDeferred) target->value = CSkimmerTarget::Normalize(target->text);
        target->textDeferred = target->valueDeferred = false;
      }
      out.push_back(target.get());
    }
  }
  // In page order, matches at one place in the order found: the list as it would stand had
  // the lost ones been kept in it.
  std::sort(out.begin(), out.end(), [](const CSkimmerTarget* a, const CSkimmerTarget* b) {
    return a->startChar != b->startChar ? a->startChar < b->startChar : a->order < b->order;
  });
  return out;
}

const PageChunk* CKeloBrain::GetChunk(int32_t index) const {
  if (index < 0 || index >= GetChunkCount()) return nullptr;
  return &chunks_[index];
}

// ---- Positions

// Widths are 1 or 2: a shift, not a division, on a path taken for every chunk and target.
int64_t CKeloBrain::ReadableChars() const { return totalBytes_ >> (width_ - 1); }

StreamPos CKeloBrain::ToPos(int64_t character) const {
  if (character < 0) character = 0;
  if (character >= ReadableChars()) return html_.End();
  const int64_t byte = character * width_;
  // Most questions are about the newest piece.
  int32_t piece = static_cast<int32_t>(pieceStart_.size()) - 1;
  if (byte < pieceStart_[piece]) {
    const auto it = std::upper_bound(pieceStart_.begin(), pieceStart_.end(), byte);
    piece = static_cast<int32_t>(it - pieceStart_.begin()) - 1;
  }
  const int64_t inPiece = byte - pieceStart_[piece];
  if (width_ == 1) return {piece, static_cast<int32_t>(inPiece)};
  // A piece that starts at an odd byte opens with the second half of a character.
  const int64_t lead = pieceStart_[piece] & 1;
  return {piece, static_cast<int32_t>((inPiece - lead) / 2)};
}

int64_t CKeloBrain::ToChar(StreamPos pos) const {
  pos = html_.Normalize(pos);
  if (html_.AtEnd(pos)) return ReadableChars();
  // An 8-bit piece's bytes are its characters: no need to ask where the character begins.
  const int64_t byte = html_.IsWide() ? static_cast<int64_t>(html_.GetByteOffset(pos)) : pos.offset;
  return (pieceStart_[pos.piece] + byte) >> (width_ - 1);
}

// ---- Processing

HRESULT CKeloBrain::Process(int mode) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  TraceMessage(4, "Process mode %d", mode);
  linkBytesKnown_ = false;
  try {
    hr = BuildChunks();
    if (SUCCEEDED(hr)) hr = ProcessNewChunks();
    if (SUCCEEDED(hr)) hr = ProcessOldChunks(mode);
    if (SUCCEEDED(hr)) hr = ScrapeTargets();
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CKeloBrain::BuildChunks() {
  if (disabled_) return S_OK;
  StreamPos cut = ToPos(cutChar_);
  // The name of a tag the general calls read; made once for every tag of the call.
  std::u16string name;
  while (!html_.AtEnd(cut)) {
    if (cut_ == Cut::ExpectTag) {
      CKeloBrokenHTML::PlainTag tag;
      int64_t endChar = 0;
      if (!endOfStream_ && ReadableChars() < tagRetryChar_) return S_OK;
      // Most tags are plain and lie within one 8-bit piece: read there, with no position
      // to convert and no name copied out unless the tag becomes a chunk.
      const bool plain = html_.ReadPlainTagInPiece(cut, &tag);
      if (plain) {
        inRawText_ = false;
        endChar = cutChar_ + (tag.after.offset - cut.offset);
      } else if (!ReadGeneralTag(cut, &tag, &endChar, &name)) {
        tagRetryChar_ = NextTagAttempt();
        return S_OK;
      }
      tagRetryChar_ = 0;
      if (CKeloBrokenHTML::IsOutline(tag.known)) ProcessMetadata(cut, tag.after, tag.known);
      if (inBody_ && CKeloBrokenHTML::IsSeparator(tag.known)) {
        PageChunk& chunk = AddChunk(PageChunk::kSeparator, cutChar_, endChar, cut, tag.after);
        if (plain) {
          chunk.tag.assign(tag.name.begin(), tag.name.end());
        } else {
          chunk.tag = std::move(name);
        }
      }
      cutChar_ = endChar;
      cut = tag.after;
      cut_ = Cut::InContent;
      if (disabled_) return S_OK;
    } else {
      // What an earlier call read of this text held no '<': search on from where it stopped.
      const StreamPos from = contentSearchedChar_ > cutChar_ ? ToPos(contentSearchedChar_) : cut;
      StreamPos lt = html_.FindInPiece(from, '<');
      if (html_.AtEnd(lt)) lt = html_.FindFirstOf(from, u"<");
      if (html_.AtEnd(lt) && !endOfStream_) {
        contentSearchedChar_ = ReadableChars();
        return S_OK;
      }
      const int64_t ltChar = lt.piece == cut.piece ? cutChar_ + (lt.offset - cut.offset) : ToChar(lt);
      if (inBody_ && ltChar > cutChar_) AddChunk(PageChunk::kContent, cutChar_, ltChar, cut, lt);
      if (titlePending_) {
        title_ = html_.GetText(cut, lt);
        decodedTitle_ = html_.GetDecodedText(cut, lt);
        titlePending_ = false;
      }
      cutChar_ = ltChar;
      cut = lt;
      cut_ = Cut::ExpectTag;
    }
  }
  return S_OK;
}

// A tag read again from its start each time a piece arrives costs the square of its length
// when a page comes in small pieces. Waiting until the text behind the tag has grown by as
// much as it had (an eighth of it past 64 KB) keeps the reading linear; up to 8 KB a piece
// of the usual size always brings the next attempt, so nothing is held back for longer.
int64_t CKeloBrain::NextTagAttempt() const {
  constexpr int64_t kUsualPiece = 8192;
  const int64_t read = ReadableChars() - cutChar_;
  return ReadableChars() + std::max(std::min(read, kUsualPiece), read / 8);
}

bool CKeloBrain::ReadGeneralTag(StreamPos cut, CKeloBrokenHTML::PlainTag* tag, int64_t* endChar,
                                std::u16string* name) {
  *name = html_.GetTagName(cut);
  const StreamPos end = html_.SkipTag(cut, *name);
  if (html_.AtEnd(end)) {
    inRawText_ = Strings::EqualsNoCase(*name, u"script") || Strings::EqualsNoCase(*name, u"style");
    if (!endOfStream_) return false;
  } else {
    inRawText_ = false;
  }
  *endChar = ToChar(end);
  tag->name = {};
  tag->known = CKeloBrokenHTML::LookUpTag(*name);
  tag->after = html_.Normalize(end);
  return true;
}

void CKeloBrain::ProcessMetadata(StreamPos tagStart, StreamPos tagEnd, CKeloBrokenHTML::KnownTag tag) {
  using KnownTag = CKeloBrokenHTML::KnownTag;
  switch (tag) {
    case KnownTag::kBody:
      if (!inBody_) {
        inBody_ = true;
        firstBodyChunk_ = GetChunkCount();
      }
      break;
    case KnownTag::kCloseBody:
      if (inBody_) {
        inBody_ = false;
        bodyEndChunk_ = GetChunkCount();
      }
      break;
    case KnownTag::kHead:
      inHead_ = true;
      break;
    case KnownTag::kCloseHead:
      inHead_ = false;
      break;
    case KnownTag::kTitle:
      if (!inBody_) titlePending_ = true;
      break;
    case KnownTag::kMeta:
      if (inHead_ && html_.GetText(tagStart, tagEnd).find(u"name=\"kelo\" content=\"disable\"") !=
                         std::u16string::npos) {
        TraceMessage(2, "CKeloBrain::ProcessMetadata: page opted out");
        disabled_ = true;
        cachedCount_ = -1;
      }
      break;
    default:
      break;
  }
}

bool CKeloBrain::ContainsDigit(const PageChunk& chunk) const {
  static const CKeloBrokenHTML::ByteSet kDigits =
      CKeloBrokenHTML::MakeByteSet(CKeloBrokenHTML::MakeCharTable(u"0123456789"));
  const StreamPos to = chunk.end;
  const uint8_t* bytes = html_.IsWide() ? nullptr : html_.GetPieceBytes(chunk.start.piece);
  if (bytes && to.piece == chunk.start.piece) {
    return CKeloBrokenHTML::FindByte(bytes + chunk.start.offset, bytes + to.offset, kDigits) < bytes + to.offset;
  }
  return html_.FindFirstOf(chunk.start, to, kDigits) < to;
}

HRESULT CKeloBrain::ProcessNewChunks() {
  HRESULT hr = S_OK;
  if (firstBodyChunk_ < 0) return hr;
  for (int32_t i = lastSearched_ + 1; i < GetChunkCount(); ++i) {
    PageChunk& chunk = chunks_[i];
    chunk.state = PageChunk::kNew;
    if (chunk.kind == PageChunk::kContent && ContainsDigit(chunk)) {
      hr = LookForTargets(chunk);
      if (FAILED(hr)) return hr;
    }
    lastSearched_ = i;
  }
  return hr;
}

// One walk over the chunk feeds every target type's scanner, so references are decoded and
// skipped text is scanned once however many types there are. Matches are stored type by
// type afterwards, in the order a walk per type would give: overlaps of equal length are
// settled by which came first.
//
// A type whose targets can never be linked (the dates of the shipped configuration) matters
// only where it overlaps a target that can: it is looked for only in chunks where one was
// found.
HRESULT CKeloBrain::LookForTargets(PageChunk& chunk) {
  found_.clear();
  WalkChunk(chunk, false);
  if (found_.empty()) return S_OK;
  WalkChunk(chunk, true);
  std::stable_sort(found_.begin(), found_.end(),
                   [](const FoundMatch& a, const FoundMatch& b) { return a.search < b.search; });
  for (const FoundMatch& match : found_) {
    const HRESULT hr = StoreTarget(searches_[match.search].config, match.start, match.end, chunk, match.score,
                                   match.region);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

template <typename Feed>
StreamPos CKeloBrain::FeedChunk(const PageChunk& chunk, const CKeloBrokenHTML::ByteSet& stops, Feed feed) {
  // An 8-bit chunk's own positions are those of its character indexes once normalised, with
  // no piece to look up.
  const bool narrow = !html_.IsWide();
  const StreamPos chunkEnd = narrow ? html_.Normalize(chunk.end) : ToPos(chunk.endChar);
  StreamPos pos = narrow ? html_.Normalize(chunk.start) : ToPos(chunk.startChar);
  bool open = false;
  const uint8_t* bytes = html_.IsWide() ? nullptr : html_.GetPieceBytes(pos.piece);
  if (bytes && pos.piece == chunkEnd.piece) {
    // The usual chunk: 8-bit text within one piece, read straight from its bytes.
    const int32_t piece = pos.piece;
    const int32_t last = chunkEnd.offset;
    int32_t k = pos.offset;
    while (k < last) {
      if (!open) {
        k = static_cast<int32_t>(CKeloBrokenHTML::FindByte(bytes + k, bytes + last, stops) - bytes);
        if (k >= last) break;
      }
      if (bytes[k] == '&') {
        int32_t after = k;
        const char16_t fed = CKeloBrokenHTML::DecodeReferenceInPiece(bytes, k, last, &after);
        open = feed(fed, {piece, k});
        k = after;
      } else {
        open = feed(bytes[k], {piece, k});
        ++k;
      }
    }
  } else {
    while (pos < chunkEnd) {
      if (!open) {
        // Closed scanners only reset on text that cannot open a candidate: skip it in one scan.
        pos = std::min(html_.FindFirstOf(pos, chunkEnd, stops), chunkEnd);
        if (pos >= chunkEnd) break;
      }
      const char16_t c = html_.CharAt(pos);
      StreamPos next;
      char16_t fed = c;
      if (c == u'&') {
        fed = html_.DecodeReference(pos, chunkEnd, &next);
      } else {
        next = html_.NextChar(pos);
      }
      open = feed(fed, pos);
      pos = next;
    }
  }
  return chunkEnd;
}

void CKeloBrain::WalkChunk(const PageChunk& chunk, bool overlapOnly) {
  const int64_t length = chunk.endChar - chunk.startChar;
  active_.clear();
  for (size_t i = 0; i < searches_.size(); ++i) {
    TargetSearch& search = searches_[i];
    if (length < search.minLength || search.overlapOnly != overlapOnly) continue;
    search.scanner->Reset();
    active_.push_back(static_cast<int32_t>(i));
  }
  if (active_.empty()) return;
  const CKeloBrokenHTML::ByteSet* stops = &searches_[active_[0]].stops;
  if (active_.size() > 1) {
    CKeloBrokenHTML::CharTable all{};
    for (int32_t i : active_) {
      for (size_t c = 0; c < all.size(); ++c) all[c] = all[c] || searches_[i].stops.table[c];
    }
    stops_ = CKeloBrokenHTML::MakeByteSet(all);
    stops = &stops_;
  }
  StreamPos chunkEnd;
  if (active_.size() == 1) {
    // The usual walk, with one type to look for: no loop over the searches per character.
    const int32_t i = active_[0];
    TargetScanner& scanner = *searches_[i].scanner;
    chunkEnd = FeedChunk(chunk, *stops, [&](char16_t fed, StreamPos at) {
      if (!scanner.IsOpen() && !(fed < 256 && stops->table[fed])) return false;
      scanner.Feed(fed, at);
      if (scanner.HasCandidate()) CollectMatches(i, chunk);
      return scanner.IsOpen();
    });
  } else {
    chunkEnd = FeedChunk(chunk, *stops, [&](char16_t fed, StreamPos at) {
      bool open = false;
      for (int32_t i : active_) {
        TargetScanner& scanner = *searches_[i].scanner;
        if (scanner.IsOpen() || (fed < 256 && searches_[i].stops.table[fed])) {
          scanner.Feed(fed, at);
          if (scanner.HasCandidate()) CollectMatches(i, chunk);
        }
        open = open || scanner.IsOpen();
      }
      return open;
    });
  }
  for (int32_t i : active_) {
    TargetScanner& scanner = *searches_[i].scanner;
    scanner.Flush(chunkEnd);
    if (scanner.HasCandidate()) CollectMatches(i, chunk);
  }
}

void CKeloBrain::CollectMatches(int32_t searchIndex, const PageChunk& chunk) {
  const TargetSearch& search = searches_[searchIndex];
  // Most candidates (a year, a price, a house number) are shorter than every pattern, or
  // lack a character every description needs.
  if (search.scanner->GetElementCount() < search.minElements) return;
  const uint64_t present = search.scanner->GetDescriptionMask();
  if (std::none_of(search.needs.begin(), search.needs.end(), [present](uint64_t needs) {
        return (needs & ~present) == 0;
      })) {
    return;
  }
  MatchCursor cursor;
  FoundMatch match;
  match.search = searchIndex;
  while (search.config->FindNextMatch(&cursor, *search.scanner, &match.start, &match.end, &match.score,
                                      &match.region)) {
    if (PassesWhitespaceTest(search.require, chunk, match.start, match.end)) found_.push_back(match);
  }
}

bool CKeloBrain::PassesWhitespaceTest(std::u16string_view require, const PageChunk& chunk, StreamPos start,
                                      StreamPos end) const {
  const bool both = require == u"both";
  if (both || require == u"before") {
    bool ok = ToChar(start) <= chunk.startChar;
    if (!ok) {
      const StreamPos previous = html_.Back(start, 1);
      const char16_t c = html_.CharAt(previous);
      ok = IsSpace(c) || c == u'(' || c == u')' ||
           (c == u';' && html_.IsNonBreakingSpace(previous, CKeloBrokenHTML::Direction::Backward));
    }
    if (!ok) {
      if (TraceChannel::HasSink())
        TraceMessage(3, "Discarding target %S b/c no leading whitespace.", html_.GetDecodedText(start, end));
      return false;
    }
  }
  if (both || require == u"after") {
    const int64_t endChar = ToChar(end);
    bool ok = html_.AtEnd(html_.Normalize(end)) || endChar >= chunk.endChar;
    if (!ok) {
      const char16_t c = html_.CharAt(end);
      auto spaceAt = [&](StreamPos at) {
        const char16_t d = html_.CharAt(at);
        return IsSpace(d) || (d == u'&' && html_.IsNonBreakingSpace(at, CKeloBrokenHTML::Direction::Forward));
      };
      ok = IsSpace(c) || c == u')' ||
           (c == u'&' && html_.IsNonBreakingSpace(end, CKeloBrokenHTML::Direction::Forward));
      if (!ok && IsPunctuation(c) && c != u'&') {
        const StreamPos after = html_.Advance(end, 1);
        ok = ToChar(after) >= chunk.endChar || spaceAt(after);
      }
    }
    if (!ok) {
      if (TraceChannel::HasSink())
        TraceMessage(3, "Discarding target %S b/c no trailing whitespace.", html_.GetDecodedText(start, end));
      return false;
    }
  }
  return true;
}

// Only a marker scraper can change a target's score, so without one a score below the
// minimum dooms the target: it still takes part in overlaps, but it gets no bag, is never
// scraped and is dropped when its chunk comes to be scraped. (The times of day of the
// shipped configuration are all such.)
bool CKeloBrain::IsDoomed(const CSkimmerTargetConfig& config, int32_t score) {
  return config.GetScrapers().empty() && score < config.GetMinScore();
}

// Nothing reads the text of a target that will never be linked while the page is processed;
// it is filled in only when someone asks for the targets.
void CKeloBrain::DescribeUnlinked(const MatchRecord& match, CSkimmerTarget* target) {
  target->config = match.config;
  target->start = match.start;
  target->end = match.end;
  target->startChar = match.startChar;
  target->endChar = match.endChar;
  target->iconChar = match.endChar;
  target->chunk = match.chunk;
  target->score = match.score;
  target->region = match.region;
  target->order = match.order;
  target->textDeferred = true;
  target->valueDeferred = true;
}

bool CKeloBrain::CanLink(const CSkimmerTargetConfig& config) {
  if (!config.GetScrapers().empty()) return true;
  for (const auto& pattern : config.GetPatterns()) {
    for (const auto& description : pattern->GetDescriptions()) {
      if (!IsDoomed(config, description->score)) return true;
    }
  }
  return false;
}

HRESULT CKeloBrain::StoreTarget(const CSkimmerTargetConfig* config, StreamPos start, StreamPos end,
                                PageChunk& chunk, int32_t score, const std::u16string& region) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  const int64_t ns = ToChar(start);
  const int64_t ne = ToChar(end);
  const int64_t order = nextOrder_++;
  // Targets lie in page order. Those of earlier chunks end before this one starts, and one
  // that starts further back than the longest target is long ends before the match: the
  // walk begins behind both, or a chunk holding a long list of numbers would cost the
  // square of its length.
  const int64_t reach = std::max(ns - longestTarget_, chunk.startChar);
  const size_t first = static_cast<size_t>(
      std::lower_bound(targets_.begin(), targets_.end(), reach,
                       [](const std::unique_ptr<CSkimmerTarget>& t, int64_t c) { return t->startChar < c; }) -
      targets_.begin());
  // The first walk only decides, so that a match lost to an overlap costs no target, value
  // or bag, and nothing changes before the new target is made.
  size_t insertAt = targets_.size();
  bool lost = false;
  auto walk = [&](bool apply) {
    for (size_t i = first; i < targets_.size(); ++i) {
      CSkimmerTarget& existing = *targets_[i];
      if (existing.startChar > ns && insertAt == targets_.size()) insertAt = i;
      // A later start that the new match still covers is a conflict too: matches arrive in
      // pattern order, not in page order.
      if (existing.startChar > ne) break;
      if (existing.discarded || lost) continue;
      const int64_t es = existing.startChar;
      const int64_t ee = existing.endChar;
      const bool conflict = (ns <= es && ne >= es) || (ns > es && ns <= ee && ne >= ee);
      if (!conflict) continue;
      if (ee - es < ne - ns) {
        if (apply) existing.discarded = true;
      } else {
        lost = true;
      }
    }
  };
  walk(false);
  MatchRecord match{config, start, end, ns, ne, chunk.index, score, region, order};
  if (lost) {
    // Overlaps it beat before losing to a longer one stay discarded. A lost match takes part
    // in nothing after this: it is only noted, for whoever asks for every target.
    lost = false;
    walk(true);
    lost_.push_back(std::move(match));
    return hr;
  }
  std::unique_ptr<CSkimmerTarget> target(new (std::nothrow) CSkimmerTarget);
  if (!target) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  if (IsDoomed(*config, score)) {
    DescribeUnlinked(match, target.get());
  } else {
    hr = target->SetTarget(config, html_, start, end, ns, ne, chunk.index, score, region);
    if (FAILED(hr)) return hr;
    target->order = order;
  }
  insertAt = targets_.size();
  walk(true);
  longestTarget_ = std::max(longestTarget_, ne - ns);
  CSkimmerTarget* added = target.get();
  chunk.targets.push_back(added);
  targets_.insert(targets_.begin() + static_cast<ptrdiff_t>(insertAt), std::move(target));
  return hr;
}

HRESULT CKeloBrain::ProcessOldChunks(int mode) {
  const int32_t count = GetChunkCount();
  int32_t window = 0;
  if (firstBodyChunk_ >= 0 && !endOfStream_ && !inRawText_) {
    window = std::min(kHoldBackChunks, std::max(0, count - firstBodyChunk_));
  }
  for (int32_t i = lastReleased_ + 1; i < count - window; ++i) {
    chunks_[i].state = std::max<int32_t>(chunks_[i].state, PageChunk::kReleased);
    lastReleased_ = i;
  }
  if (mode == 1 && lastReleased_ + 1 < count) {
    ++lastReleased_;
    chunks_[lastReleased_].state = std::max<int32_t>(chunks_[lastReleased_].state, PageChunk::kReleased);
  }
  return S_OK;
}

HRESULT CKeloBrain::ScrapeTargets() {
  HRESULT hr = S_OK;
  while (lastScraped_ + 1 < GetChunkCount() && chunks_[lastScraped_ + 1].state >= PageChunk::kReleased) {
    PageChunk& chunk = chunks_[lastScraped_ + 1];
    chunk.state = PageChunk::kScraped;
    ++lastScraped_;
    for (CSkimmerTarget* target : chunk.targets) {
      if (target->discarded) continue;
      if (target->config && IsDoomed(*target->config, target->score)) {
        target->discarded = true;
        continue;
      }
      hr = ScrapeTarget(target);
      if (FAILED(hr)) return hr;
      target->scraped = true;
      hr = target->Set(u"target-region", target->region);
      if (SUCCEEDED(hr)) hr = target->Set(u"target-score", Strings::FromInt(target->score));
      if (SUCCEEDED(hr)) hr = FilterTarget(target);
      if (SUCCEEDED(hr) && !target->discarded) hr = BuildTarget(target);
      if (FAILED(hr)) return hr;
    }
  }
  return hr;
}

HRESULT CKeloBrain::ScrapeTarget(CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  if (target->discarded || !target->config) return hr;
  for (const auto& scraper : target->config->GetScrapers()) {
    scraper->SetBrain(this);
    hr = scraper->Scrape(target);
    if (FAILED(hr)) return hr;
    hr = S_OK;
  }
  if (target->config->GetType() == u"vcard" && !target->discarded) {
    if (!custom_) custom_ = std::make_unique<CCustomScraper>(this);
    hr = custom_->Scrape(target);
  }
  return hr;
}

// The page's scheme and host: where the number was found, without the path.
std::u16string_view CKeloBrain::SourceOf(std::u16string_view url) {
  const size_t scheme = url.find(u"://");
  if (scheme == std::u16string_view::npos) return url;
  return url.substr(0, url.find(u'/', scheme + 3));
}

HRESULT CKeloBrain::FilterTarget(CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  const CSkimmerTargetConfig* config = target->config;
  if (!config) return hr;
  if (config->GetOption(u"require-scraper") == u"yes" && !target->filled) target->discarded = true;
  for (char16_t c : target->text) {
    if (c >= u'0' && c <= u'9') break;
    if (IsLetter(c)) {
      target->discarded = true;
      break;
    }
  }
  if (target->score < config->GetMinScore()) target->discarded = true;
  if (target->discarded) return hr;

  if (!target->iconLocation.empty()) {
    const std::u16string_view text(target->iconLocation);
    const size_t colon = text.find(u':');
    int32_t piece = 0;
    int32_t offset = 0;
    if (colon != std::u16string_view::npos && Strings::ScanInt(text.substr(0, colon), &piece) &&
        Strings::ScanInt(text.substr(colon + 1), &offset) && piece >= 0 && offset >= 0 &&
        piece <= html_.GetPieceCount()) {
      const int64_t character = ToChar({piece, offset});
      if (ByteOf(character) >= outByte_) target->iconChar = character;
    }
  }
  return hr = target->Set(u"source-url", SourceOf(url_));
}

HRESULT CKeloBrain::BuildTarget(CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  const CSkimmerTargetConfig* config = target->config;
  if (!config) return hr;
  // The address comes first: making it may shrink the bag that the title is read from.
  // Every link of a page shows the same icon (often a long data address) and the same tip
  // around the title: those parts are escaped and encoded once per configuration, only the
  // address and the title are done for each link.
  if (config != linkPartsConfig_ || width_ != linkPartsWidth_) PrepareLinkParts(config);
  std::string& bytes = target->linkBytes;
  bytes.clear();
  // Room for the usual link: a shrunk bag's address and a short name; a longer one grows
  // the buffer once. (Asking for much more would cost every link a slower allocation.)
  constexpr size_t kUsualLink = 16 + (CKeloCentralAPI::kMaxSendText * 4 + 2) / 3 + 96;
  bytes.reserve(linkHead_.size() + linkTail_.size() + kUsualLink * static_cast<size_t>(width_));
  CKeloCentralAPI api;
  if (width_ == 1) {
    bytes += "<a href=\"";
    hr = api.EncodeSendRequestUtf8(target, &bytes);
  } else {
    std::u16string url;
    hr = api.EncodeSendRequest(target, &url);
    AppendEncoded(u"<a href=\"", &bytes);
    AppendEncoded(url, &bytes);
  }
  if (FAILED(hr)) return hr;
  // Values as a C string would give them: up to a NUL.
  auto value = [&](std::u16string_view name, int32_t* rank = nullptr) {
    const std::u16string_view text = target->ViewValue(name, 0, rank);
    return text.substr(0, text.find(u'\0'));
  };
  bytes += linkHead_;
  if (tipHasTitle_) {
    // The title goes in part by part, escaped and encoded on the way.
    auto put = [&](std::u16string_view text) {
      EscapeForAttribute(text, [&](std::u16string_view part) { AppendEncoded(part, &bytes); });
    };
    const std::u16string& type = config->GetType();
    if (type == u"vcard") {
      int32_t rank = 0;
      const std::u16string_view name = value(u"name", &rank);
      if (!name.empty()) {
        put(name);
        if (rank > 0) put(u" (?)");
        put(u"\n");
      }
      put(value(config->GetOption(u"target-field-name")));
    } else if (type == u"vcal") {
      put(value(u"summary"));
    }
  }
  bytes += linkTail_;
  return hr;
}

void CKeloBrain::AppendEncoded(std::u16string_view text, std::string* out) const {
  if (width_ == 1) {
    Strings::AppendUtf8(text, out);
  } else {
    Strings::AppendUtf16Le(text, out);
  }
}

void CKeloBrain::PrepareLinkParts(const CSkimmerTargetConfig* config) {
  const std::u16string_view image = config->GetOption(u"image-url");
  linkPartsConfig_ = config;
  linkPartsWidth_ = width_;
  const std::u16string tip = StringTable::Get(101);
  const size_t insert = tip.find(u"%s");
  tipHasTitle_ = insert != std::u16string::npos;
  std::u16string head = u"\"><img src=\"";
  AppendAttribute(image, &head);
  head += u"\" title=\"";
  std::u16string tail;
  if (tipHasTitle_) {
    AppendAttribute(std::u16string_view(tip).substr(0, insert), &head);
    AppendAttribute(std::u16string_view(tip).substr(insert + 2), &tail);
  } else {
    AppendAttribute(tip, &head);
  }
  tail += u"\" border=0></a>";
  linkHead_.clear();
  linkTail_.clear();
  AppendEncoded(head, &linkHead_);
  AppendEncoded(tail, &linkTail_);
}

// ---- Output

int64_t CKeloBrain::ReleasedByte(int64_t minimum) const {
  if (endOfStream_) return totalBytes_;
  int64_t released = 0;
  if (lastReleased_ < 0 && (firstBodyChunk_ < 0 || chunks_.empty())) {
    released = outByte_ + minimum;
  } else {
    // Nothing before the first body chunk can hold a target.
    const PageChunk& chunk =
        lastReleased_ >= 0 ? chunks_[lastReleased_] : chunks_[std::max(firstBodyChunk_, 0)];
    released = ByteOf(lastReleased_ >= 0 ? chunk.endChar : chunk.startChar);
    if (released < outByte_) released = outByte_ + minimum;
  }
  released = std::max(released, forcedByte_);
  return std::min(released, totalBytes_);
}

int32_t CKeloBrain::NextPendingTarget(int32_t from) const {
  for (int32_t i = std::max(from, 0); i < static_cast<int32_t>(targets_.size()); ++i) {
    if (!targets_[i]->discarded) return i;
  }
  return -1;
}

int64_t CKeloBrain::ComputeAvailable(int64_t minimum) {
  if (disabled_) return totalBytes_ - outByte_;
  const int64_t released = ReleasedByte(minimum);
  int64_t count = std::max<int64_t>(0, released - outByte_) + ReleasedLinkBytes(released);
  count -= linkDone_;
  if (count < 0) {
    TraceMessage(1, "cbytes is less than zero!  %d", count);
    count = 0;
  }
  return count;
}

bool CKeloBrain::LinkIsReleased(const CSkimmerTarget& target, int64_t released) const {
  if (target.discarded || target.linkBytes.empty()) return false;
  const int64_t icon = ByteOf(target.iconChar);
  return icon < released || (endOfStream_ && icon <= released);
}

int64_t CKeloBrain::ReleasedLinkBytes(int64_t released) {
  if (linkBytesKnown_ && linkBytesReleased_ == released) return linkBytes_;
  int64_t bytes = 0;
  for (int32_t i = lastOutputTarget_ + 1; i < static_cast<int32_t>(targets_.size()); ++i) {
    if (LinkIsReleased(*targets_[i], released)) bytes += static_cast<int64_t>(targets_[i]->linkBytes.size());
  }
  linkBytesKnown_ = true;
  linkBytesReleased_ = released;
  linkBytes_ = bytes;
  return bytes;
}

void CKeloBrain::PassTarget(int32_t index) {
  for (int32_t i = lastOutputTarget_ + 1; i <= index; ++i) {
    if (linkBytesKnown_ && LinkIsReleased(*targets_[i], linkBytesReleased_))
      linkBytes_ -= static_cast<int64_t>(targets_[i]->linkBytes.size());
  }
  lastOutputTarget_ = index;
}

int64_t CKeloBrain::GetAvailableCount(int64_t minimum) {
  int64_t count = 0;
  GetAvailableCount(minimum, &count);
  return count;
}

HRESULT CKeloBrain::GetAvailableCount(int64_t minimum, int64_t* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!out) return hr = E_POINTER;
  *out = 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (cachedCount_ >= 0) {
    *out = cachedCount_;
    return hr;
  }
  if (minimum < 0) minimum = 0;
  int64_t count = ComputeAvailable(minimum);
  if (count < minimum) {
    TraceMessage(3, "CKeloBrain::GetAvailableCount: not enough available Sleep(100)...");
    std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMilliseconds));
    // Bytes promised to the browser cannot wait for the rest of the opening.
    hr = ParseOpening();
    if (FAILED(hr)) return hr;
    Process(1);
    const int64_t again = ComputeAvailable(0);
    if (again < minimum) {
      // The browser was promised this much: release it, links or not.
      int64_t forced = outByte_ + minimum;
      if (width_ == 2) forced += forced & 1;
      forcedByte_ = std::max(forcedByte_, forced);
      count = ComputeAvailable(minimum);
    } else {
      count = std::min(minimum, again);
    }
  }
  cachedCount_ = count;
  TraceMessage(3, "CKeloBrain::GetAvailableCount: returning %d bytes (min req %d, input %d, output %d)",
               count, minimum, bytesReceived_, bytesOutput_);
  *out = count;
  return hr;
}

HRESULT CKeloBrain::Output() { return E_NOTIMPL; }

HRESULT CKeloBrain::Output(void* buffer, size_t size, size_t* written) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!written) return hr = E_POINTER;
  *written = 0;
  if (!buffer && size > 0) return hr = E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int64_t budget = GetAvailableCount(0);
  cachedCount_ = -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  auto copyPage = [&](int64_t limit) {
    while (outByte_ < limit && done < size && budget > 0) {
      while (outPiece_ + 1 < static_cast<int32_t>(pieceStart_.size()) &&
             pieceStart_[outPiece_ + 1] <= outByte_) {
        ++outPiece_;
      }
      const CKeloBuffer* piece = html_.GetPiece(outPiece_);
      const int64_t inPiece = outByte_ - pieceStart_[outPiece_];
      const int64_t n = std::min({limit - outByte_, static_cast<int64_t>(size - done), budget,
                                  static_cast<int64_t>(piece->Size()) - inPiece});
      if (n <= 0) break;
      std::memcpy(out + done, piece->Data() + inPiece, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
      outByte_ += n;
      budget -= n;
    }
  };
  if (disabled_) {
    copyPage(totalBytes_);
  } else {
    while (done < size && budget > 0) {
      int32_t next = NextPendingTarget(lastOutputTarget_ + 1);
      if (next >= 0) {
        CSkimmerTarget& target = *targets_[next];
        const int64_t icon = ByteOf(target.iconChar);
        if (icon <= outByte_ && target.linkBytes.empty()) {
          // Its text left before the link was ready: it goes without one.
          PassTarget(next);
          continue;
        }
        if (icon <= outByte_) {
          const int64_t left = static_cast<int64_t>(target.linkBytes.size()) - linkDone_;
          const int64_t n = std::min({left, static_cast<int64_t>(size - done), budget});
          std::memcpy(out + done, target.linkBytes.data() + linkDone_, static_cast<size_t>(n));
          done += static_cast<size_t>(n);
          budget -= n;
          linkDone_ += n;
          mode_ = Mode::InsertLink;
          if (linkDone_ == static_cast<int64_t>(target.linkBytes.size())) {
            TraceMessage(3, "target: %S", target.text);
            PassTarget(next);
            linkDone_ = 0;
            mode_ = Mode::CopyText;
          }
          continue;
        }
      }
      int64_t limit = ReleasedByte(0);
      if (next >= 0) limit = std::min(limit, ByteOf(targets_[next]->iconChar));
      if (outByte_ >= limit) break;
      copyPage(limit);
    }
  }
  *written = done;
  bytesOutput_ += done;
  TraceMessage(4, "CKeloBrain::Output returned %d bytes", static_cast<int64_t>(done));
  if (budget > 0 && done < size) {
    TraceMessage(3, "CKeloBrain::Output: returned fewer than reported by %d bytes", budget);
  }
  return hr;
}

bool CKeloBrain::IsEndOfStream() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return endOfStream_ && GetAvailableCount(0) == 0;
}
