#pragma once
// The tag names the page stream processor acts on, told apart with ASCII letters folded;
// every other name (one with a character beyond ASCII among them) is KnownTag::kOther.
// Asked for every tag of a page, so a name is packed into one number and found in a small
// table in a probe or two.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

enum class KnownTag : uint8_t {
  kOther,
  // Separators: they cut a page body into chunks.
  kTd,
  kP,
  kCloseP,
  kBr,
  kHr,
  kSpan,
  kCloseSpan,
  kDiv,
  kA,
  kCloseA,
  // The page's outline.
  kBody,
  kCloseBody,
  kHead,
  kCloseHead,
  kTitle,
  kMeta,
  // Raw text: elements whose content is not markup.
  kApplet,
  kTextarea,
  kScript,
  kStyle,
};

class CHtmlTagName {
 public:
  static KnownTag LookUp(std::u16string_view name);
  // A name as it stands in an 8-bit page (its bytes widen to characters one by one), with at
  // least `room` bytes readable from its start.
  static KnownTag LookUpBytes(std::span<const uint8_t> name, ptrdiff_t room);
  static bool IsSeparator(KnownTag tag) { return tag >= KnownTag::kTd && tag <= KnownTag::kCloseA; }
  static bool IsOutline(KnownTag tag) { return tag >= KnownTag::kBody && tag <= KnownTag::kMeta; }
  static bool IsRawText(KnownTag tag) { return tag >= KnownTag::kApplet; }
  static bool IsSeparatorName(std::u16string_view name) { return IsSeparator(LookUp(name)); }
  // Where a tag's name that starts at from ends, or limit: at white space or '>', and at '/'
  // unless the tag is a closing one. *quoted tells whether a quote lies in the name.
  static const uint8_t* FindNameEnd(const uint8_t* from, const uint8_t* limit, bool closing, bool* quoted);
};
