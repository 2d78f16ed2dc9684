#include "analysis/HtmlTagName.h"

KnownTag CHtmlTagName::LookUp(std::u16string_view name) {
  if (name.size() > kLongestKnownTag) return KnownTag::kOther;
  // A character beyond ASCII is in no known name; it must not pass for its low byte.
  for (const char16_t c : name) {
    if (c >= 0x80) return KnownTag::kOther;
  }
  return FindKnownTag(FoldPacked(PackTagName(name.data(), name.size())), name.size());
}
