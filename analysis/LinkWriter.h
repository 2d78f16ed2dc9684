#pragma once
// Gives the page back: its bytes as far as they are released, with each linked target's
// "send to phone" link put in behind it. Makes the links (in the page's encoding), counts
// how many bytes can go out now, and copies them out. Owned by the page stream processor
// and called under its lock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/KeloBrokenHTML.h"
#include "analysis/PageText.h"
#include "analysis/TargetFinder.h"
#include "platform/WinTypes.h"

class CLinkWriter {
 public:
  CLinkWriter(const CPageText& page, const CTargetFinder& finder)
      : page_(page), html_(page.GetHTML()), finder_(finder) {}
  CLinkWriter(const CLinkWriter&) = delete;
  CLinkWriter& operator=(const CLinkWriter&) = delete;

  // Back to the start of a page.
  void Restart();
  // Targets or the page changed: the released link bytes are counted again when asked for.
  void ForgetLinkBytes() { linkBytesKnown_ = false; }
  // A configuration restored again may sit where the last one did.
  void ForgetLinkParts() { linkPartsConfig_ = nullptr; }

  // Makes the target's link into target->linkBytes.
  HRESULT BuildLink(CSkimmerTarget* target);
  // Bytes that can go out now, with minimum more page bytes released when there are not so
  // many before the first chunk.
  int64_t ComputeAvailable(int64_t minimum);
  // Releases minimum bytes past the output, chunks or not: the browser was promised them.
  void ForceRelease(int64_t minimum);
  // Copies at most size bytes, and no more than budget, into out; answers how many.
  size_t Output(uint8_t* out, size_t size, int64_t budget);

  // The stream offset of the next page byte to go out.
  int64_t GetOutByte() const { return outByte_; }
  uint64_t GetBytesOutput() const { return bytesOutput_; }
  // The last target the output has passed (-1 before the first).
  int32_t GetLastOutputTarget() const { return lastOutputTarget_; }

 private:
  void PrepareLinkParts(const CSkimmerTargetConfig* config);
  // Text in the page's encoding: UTF-8 in an 8-bit page, UTF-16LE in a wide one.
  void AppendEncoded(std::u16string_view text, std::string* out) const;
  int64_t ReleasedByte(int64_t minimum) const;
  // The bytes of the links still to go out whose place has been released.
  int64_t ReleasedLinkBytes(int64_t released);
  bool LinkIsReleased(const CSkimmerTarget& target, int64_t released) const;
  // Moves the output past a target, keeping the released link bytes up to date.
  void PassTarget(int32_t index);
  // The first target not yet passed that is still held: the ones freed before it were
  // passed or discarded.
  int32_t FirstTargetAhead() const { return std::max(lastOutputTarget_ + 1, finder_.GetFirstHeldTarget()); }
  // The next target to output from the index on, or -1.
  int32_t NextPendingTarget(int32_t from) const;
  // Copies page bytes up to limit; *budget and *done follow.
  void CopyPage(int64_t limit, uint8_t* out, size_t size, size_t* done, int64_t* budget);
  // Copies what is left of the target's link; true when it went out whole.
  bool CopyLink(const CSkimmerTarget& target, uint8_t* out, size_t size, size_t* done, int64_t* budget);

  const CPageText& page_;
  const CKeloBrokenHTML& html_;
  const CTargetFinder& finder_;
  int64_t outByte_ = 0;
  // Released because the browser was promised the bytes, chunks or not.
  int64_t forcedByte_ = 0;
  int32_t outPiece_ = 0;
  int32_t lastOutputTarget_ = -1;
  // How much of the link being copied has gone out.
  int64_t linkDone_ = 0;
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
  // The title being made, escaped and still wide: it is encoded in one go, and the string's
  // room serves every link of the page.
  std::u16string title_;
  // The bag's text form and, in a wide page, the address before it is widened: their room
  // serves every link of the page.
  std::string sendText_;
  std::string url_;
  uint64_t bytesOutput_ = 0;
};
