#include "analysis/HtmlTagName.h"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

namespace {

struct KnownTagName {
  std::string_view name;
  KnownTag tag;
};

// Raw text matters as much as the separators: a number in it must never get a link.
constexpr KnownTagName kKnownTags[] = {
    {"td", KnownTag::kTd},
    {"p", KnownTag::kP},
    {"/p", KnownTag::kCloseP},
    {"br", KnownTag::kBr},
    {"hr", KnownTag::kHr},
    {"span", KnownTag::kSpan},
    {"/span", KnownTag::kCloseSpan},
    {"div", KnownTag::kDiv},
    {"a", KnownTag::kA},
    {"/a", KnownTag::kCloseA},
    {"body", KnownTag::kBody},
    {"/body", KnownTag::kCloseBody},
    {"head", KnownTag::kHead},
    {"/head", KnownTag::kCloseHead},
    {"title", KnownTag::kTitle},
    {"meta", KnownTag::kMeta},
    {"applet", KnownTag::kApplet},
    {"textarea", KnownTag::kTextarea},
    {"script", KnownTag::kScript},
    {"style", KnownTag::kStyle},
};

// A known tag name fits in one number, a byte for each character, the first in the lowest
// (so that eight bytes of a page, loaded at once, are a packed name).
constexpr size_t kLongestKnownTag = 8;
constexpr uint64_t kEachByte = 0x0101010101010101;

template <typename Char>
constexpr uint64_t PackTagName(const Char* name, size_t length) {
  uint64_t key = 0;
  for (size_t i = 0; i < length; ++i) key |= static_cast<uint64_t>(name[i]) << (8 * i);
  return key;
}

// Folds every capital of a packed ASCII name at once: with no byte above 0x7F, no sum
// carries into the next byte, and a byte's top bit says whether it lies at or beyond 'A'
// (and beyond 'Z').
constexpr uint64_t FoldPacked(uint64_t key) {
  const uint64_t fromA = (key + kEachByte * (0x80 - 'A')) & (kEachByte * 0x80);
  const uint64_t beyondZ = (key + kEachByte * (0x80 - 'Z' - 1)) & (kEachByte * 0x80);
  return key | ((fromA & ~beyondZ) >> 2);
}

// Asked for every tag of a page: the known names sit in a small open-addressed table, and
// nearly every other name finds an empty slot at the first probe. The length tells a name
// from the same one followed by NUL characters.
KnownTag FindKnownTag(uint64_t folded, size_t length) {
  // Twice the room of half as many slots: the common names of a page (li, /td, img, /div...)
  // then rarely share a slot with a known one.
  constexpr size_t kSlots = 128;
  constexpr auto slotOf = [](uint64_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 57);
  };
  struct Slot {
    uint64_t key;
    uint8_t length;
    KnownTag tag;  // kOther: empty
  };
  static constexpr auto kTable = [slotOf] {
    std::array<Slot, kSlots> table{};
    for (const KnownTagName& known : kKnownTags) {
      const uint64_t key = PackTagName(known.name.data(), known.name.size());
      size_t at = slotOf(key);
      while (table[at].tag != KnownTag::kOther) at = (at + 1) % kSlots;
      table[at] = {key, static_cast<uint8_t>(known.name.size()), known.tag};
    }
    return table;
  }();
  for (size_t at = slotOf(folded); kTable[at].tag != KnownTag::kOther; at = (at + 1) % kSlots) {
    if (kTable[at].key == folded && kTable[at].length == length) return kTable[at].tag;
  }
  return KnownTag::kOther;
}

// What a byte is to a tag's name read in place: most bytes are part of it.
enum class NameByte : uint8_t { kPart, kEnd, kSlash, kQuote };

constexpr auto kNameBytes = [] {
  std::array<NameByte, 256> table{};
  for (const char c : {' ', '\t', '\r', '\n', '\f', '>'}) table[static_cast<uint8_t>(c)] = NameByte::kEnd;
  table['/'] = NameByte::kSlash;
  table['"'] = table['\''] = NameByte::kQuote;
  return table;
}();

}  // namespace

KnownTag CHtmlTagName::LookUp(std::u16string_view name) {
  if (name.size() > kLongestKnownTag) return KnownTag::kOther;
  // A character beyond ASCII is in no known name; it must not pass for its low byte.
  for (const char16_t c : name) {
    if (c >= 0x80) return KnownTag::kOther;
  }
  return FindKnownTag(FoldPacked(PackTagName(name.data(), name.size())), name.size());
}

// Eight bytes are read at once where the piece holds them, and those behind the name masked off.
KnownTag CHtmlTagName::LookUpBytes(std::span<const uint8_t> name, ptrdiff_t room) {
  if (name.empty() || name.size() > kLongestKnownTag) return KnownTag::kOther;
  uint64_t key = 0;
  if (std::endian::native == std::endian::little && room >= 8) {
    std::memcpy(&key, name.data(), sizeof(key));
    key &= ~uint64_t{0} >> (8 * (kLongestKnownTag - name.size()));
  } else {
    key = PackTagName(name.data(), name.size());
  }
  if ((key & (kEachByte * 0x80)) != 0) return KnownTag::kOther;
  return FindKnownTag(FoldPacked(key), name.size());
}

const uint8_t* CHtmlTagName::FindNameEnd(const uint8_t* from, const uint8_t* limit, bool closing,
                                         bool* quoted) {
  for (; from < limit; ++from) {
    const NameByte kind = kNameBytes[*from];
    if (kind == NameByte::kPart) continue;
    if (kind == NameByte::kEnd || (kind == NameByte::kSlash && !closing)) break;
    *quoted = *quoted || kind == NameByte::kQuote;
  }
  return from;
}
