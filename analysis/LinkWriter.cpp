#include "analysis/LinkWriter.h"

#include <algorithm>
#include <cstring>

#include "core/KeloCentralAPI.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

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

// The address is ASCII (a prefix and Base64 digits): each byte widens to its 16-bit unit,
// with no wide string in between. Anything else is read as UTF-8 first.
void AppendUtf8AsUtf16Le(std::string_view bytes, std::string* out) {
  const bool ascii =
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    Strings::AppendUtf16Le(Strings::FromUtf8(bytes), out);
    return;
  }
  const size_t at = out->size();
  out->resize(at + bytes.size() * 2);
  char* to = out->data() + at;
  for (const char c : bytes) {
    *to++ = c;
    *to++ = '\0';
  }
}

void AppendAttribute(std::u16string_view text, std::u16string* out) {
  EscapeForAttribute(text, [out](std::u16string_view part) { out->append(part); });
}

}  // namespace

void CLinkWriter::Restart() {
  outByte_ = 0;
  outPiece_ = 0;
  forcedByte_ = 0;
  lastOutputTarget_ = -1;
  linkDone_ = 0;
  linkBytesKnown_ = false;
  bytesOutput_ = 0;
}

HRESULT CLinkWriter::BuildLink(CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  const CSkimmerTargetConfig* config = target->config;
  if (!config) return hr;
  // The address comes first: making it may shrink the bag that the title is read from.
  // Every link of a page shows the same icon (often a long data address) and the same tip
  // around the title: those parts are escaped and encoded once per configuration, only the
  // address and the title are done for each link.
  if (config != linkPartsConfig_ || page_.GetWidth() != linkPartsWidth_) PrepareLinkParts(config);
  std::string& bytes = target->linkBytes;
  bytes.clear();
  // Room for the usual link: a shrunk bag's address and a short name; a longer one grows
  // the buffer once. (Asking for much more would cost every link a slower allocation.)
  constexpr size_t kUsualLink = 16 + (CKeloCentralAPI::kMaxSendText * 4 + 2) / 3 + 96;
  bytes.reserve(linkHead_.size() + linkTail_.size() + kUsualLink * static_cast<size_t>(page_.GetWidth()));
  CKeloCentralAPI api;
  if (page_.GetWidth() == 1) {
    bytes += "<a href=\"";
    hr = api.EncodeSendRequestUtf8(target, &bytes, &sendText_);
  } else {
    url_.clear();
    hr = api.EncodeSendRequestUtf8(target, &url_, &sendText_);
    AppendEncoded(u"<a href=\"", &bytes);
    AppendUtf8AsUtf16Le(url_, &bytes);
  }
  if (FAILED(hr)) return hr;
  // Values as a C string would give them: up to a NUL.
  auto value = [&](std::u16string_view name, int32_t* rank = nullptr) {
    const std::u16string_view text = target->ViewValue(name, 0, rank);
    return text.substr(0, text.find(u'\0'));
  };
  bytes += linkHead_;
  if (tipHasTitle_) {
    // The title's parts are escaped into one text, encoded once.
    title_.clear();
    auto put = [&](std::u16string_view text) { AppendAttribute(text, &title_); };
    const std::u16string& type = config->GetType();
    if (type == u"vcard") {
      int32_t rank = 0;
      const std::u16string_view name = value(u"name", &rank);
      if (!name.empty()) {
        put(name);
        if (rank > 0) put(u" (?)");
        put(u"\n");
      }
      put(value(config->GetTargetFieldName()));
    } else if (type == u"vcal") {
      put(value(u"summary"));
    }
    AppendEncoded(title_, &bytes);
  }
  bytes += linkTail_;
  return hr;
}

void CLinkWriter::AppendEncoded(std::u16string_view text, std::string* out) const {
  if (page_.GetWidth() == 1) {
    Strings::AppendUtf8(text, out);
  } else {
    Strings::AppendUtf16Le(text, out);
  }
}

void CLinkWriter::PrepareLinkParts(const CSkimmerTargetConfig* config) {
  const std::u16string_view image = config->GetOption(u"image-url");
  linkPartsConfig_ = config;
  linkPartsWidth_ = page_.GetWidth();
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

int64_t CLinkWriter::ReleasedByte(int64_t minimum) const {
  if (page_.IsEndOfStream()) return page_.GetTotalBytes();
  const int32_t lastReleased = page_.GetLastReleased();
  const int32_t firstBody = page_.GetFirstBodyChunk();
  int64_t released = 0;
  if (lastReleased < 0 && (firstBody < 0 || page_.GetChunkCount() == 0)) {
    // Text in front of the body's first chunk holds no target: it goes as soon as it is cut.
    released = std::max(outByte_ + minimum, page_.ByteOf(page_.GetCutChar()));
  } else {
    // Nothing before the first body chunk can hold a target.
    const PageChunk& chunk = *page_.GetChunk(lastReleased >= 0 ? lastReleased : std::max(firstBody, 0));
    released = page_.ByteOf(lastReleased >= 0 ? chunk.endChar : chunk.startChar);
    if (released < outByte_) released = outByte_ + minimum;
  }
  released = std::max(released, forcedByte_);
  return std::min(released, page_.GetTotalBytes());
}

int32_t CLinkWriter::NextPendingTarget(int32_t from) const {
  const int32_t count = finder_.GetTargetCount();
  for (int32_t i = std::max(from, finder_.GetFirstHeldTarget()); i < count; ++i) {
    if (!finder_.GetTarget(i).discarded) return i;
  }
  return -1;
}

int64_t CLinkWriter::ComputeAvailable(int64_t minimum) {
  if (page_.IsDisabled()) return page_.GetTotalBytes() - outByte_;
  const int64_t released = ReleasedByte(minimum);
  int64_t count = std::max<int64_t>(0, released - outByte_) + ReleasedLinkBytes(released);
  count -= linkDone_;
  if (count < 0) {
    TraceMessage(1, "cbytes is less than zero!  %d", count);
    count = 0;
  }
  return count;
}

bool CLinkWriter::LinkIsReleased(const CSkimmerTarget& target, int64_t released) const {
  if (target.discarded || target.linkBytes.empty()) return false;
  const int64_t icon = page_.ByteOf(target.iconChar);
  return icon < released || (page_.IsEndOfStream() && icon <= released);
}

int64_t CLinkWriter::ReleasedLinkBytes(int64_t released) {
  if (linkBytesKnown_ && linkBytesReleased_ == released) return linkBytes_;
  int64_t bytes = 0;
  const int32_t count = finder_.GetTargetCount();
  for (int32_t i = FirstTargetAhead(); i < count; ++i) {
    const CSkimmerTarget& target = finder_.GetTarget(i);
    if (LinkIsReleased(target, released)) bytes += static_cast<int64_t>(target.linkBytes.size());
  }
  linkBytesKnown_ = true;
  linkBytesReleased_ = released;
  linkBytes_ = bytes;
  return bytes;
}

void CLinkWriter::PassTarget(int32_t index) {
  for (int32_t i = FirstTargetAhead(); i <= index; ++i) {
    const CSkimmerTarget& target = finder_.GetTarget(i);
    if (linkBytesKnown_ && LinkIsReleased(target, linkBytesReleased_))
      linkBytes_ -= static_cast<int64_t>(target.linkBytes.size());
  }
  lastOutputTarget_ = index;
}

void CLinkWriter::ForceRelease(int64_t minimum) {
  int64_t forced = outByte_ + minimum;
  if (page_.GetWidth() == 2) forced += forced & 1;
  forcedByte_ = std::max(forcedByte_, forced);
}

size_t CLinkWriter::Output(uint8_t* out, size_t size, int64_t budget) {
  size_t done = 0;
  if (page_.IsDisabled()) {
    CopyPage(page_.GetTotalBytes(), out, size, &done, &budget);
    bytesOutput_ += done;
    return done;
  }
  while (done < size && budget > 0) {
    const int32_t next = NextPendingTarget(lastOutputTarget_ + 1);
    if (next >= 0 && page_.ByteOf(finder_.GetTarget(next).iconChar) <= outByte_) {
      const CSkimmerTarget& target = finder_.GetTarget(next);
      if (target.linkBytes.empty()) {
        // Its text left before the link was ready: it goes without one.
        PassTarget(next);
      } else if (CopyLink(target, out, size, &done, &budget)) {
        PassTarget(next);
        linkDone_ = 0;
      }
      continue;
    }
    int64_t limit = ReleasedByte(0);
    if (next >= 0) limit = std::min(limit, page_.ByteOf(finder_.GetTarget(next).iconChar));
    if (outByte_ >= limit) break;
    CopyPage(limit, out, size, &done, &budget);
  }
  bytesOutput_ += done;
  return done;
}

bool CLinkWriter::CopyLink(const CSkimmerTarget& target, uint8_t* out, size_t size, size_t* done,
                           int64_t* budget) {
  const int64_t left = static_cast<int64_t>(target.linkBytes.size()) - linkDone_;
  const int64_t n = std::min({left, static_cast<int64_t>(size - *done), *budget});
  std::memcpy(out + *done, target.linkBytes.data() + linkDone_, static_cast<size_t>(n));
  *done += static_cast<size_t>(n);
  *budget -= n;
  linkDone_ += n;
  if (linkDone_ < static_cast<int64_t>(target.linkBytes.size())) return false;
  // The text is not kept with the target: read again from the page, only for a reader.
  if (TraceChannel::HasSink())
    TraceMessage(3, "target: %S", page_.GetHTML().GetDecodedText(target.start, target.end));
  return true;
}

void CLinkWriter::CopyPage(int64_t limit, uint8_t* out, size_t size, size_t* done, int64_t* budget) {
  while (outByte_ < limit && *done<size&& * budget> 0) {
    while (outPiece_ + 1 < page_.GetPieceCount() && page_.GetPieceStart(outPiece_ + 1) <= outByte_)
      ++outPiece_;
    const CKeloBuffer* piece = html_.GetPiece(outPiece_);
    const int64_t inPiece = outByte_ - page_.GetPieceStart(outPiece_);
    const int64_t n = std::min({limit - outByte_, static_cast<int64_t>(size - *done), *budget,
                                static_cast<int64_t>(piece->Size()) - inPiece});
    if (n <= 0) break;
    std::memcpy(out + *done, piece->Data() + inPiece, static_cast<size_t>(n));
    *done += static_cast<size_t>(n);
    outByte_ += n;
    *budget -= n;
  }
}
