#pragma once
// The tag names the page stream processor acts on, told apart with ASCII letters folded;
// every other name (one with a character beyond ASCII among them) is KnownTag::kOther.
// Asked for every tag of a page, so a name is packed into one number and found in a small
// table in a probe or two.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

enum class KnownTag : uint8_t {
  kOther,
  // Inline elements and comments: like span and a, they do not end a line of text.
  kInline,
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
  static bool IsSeparator(KnownTag tag) { return tag >= KnownTag::kTd && tag <= KnownTag::kCloseA; }
  static bool IsOutline(KnownTag tag) { return tag >= KnownTag::kBody && tag <= KnownTag::kMeta; }
  static bool IsRawText(KnownTag tag) { return tag >= KnownTag::kApplet; }
  // Markup a browser runs text across: "<b>(651)</b> 555-<span>0100</span>" reads as one line.
  static bool IsInline(KnownTag tag) {
    return tag == KnownTag::kInline || tag == KnownTag::kSpan || tag == KnownTag::kCloseSpan ||
           tag == KnownTag::kA || tag == KnownTag::kCloseA;
  }
  // Comments of every kind ("<!-- -->", "<!--[if IE]>") start so.
  static bool IsComment(std::u16string_view name) { return name.substr(0, 3) == u"!--"; }
  static bool IsSeparatorName(std::u16string_view name) { return IsSeparator(LookUp(name)); }
  // A name as it stands in an 8-bit page (its bytes widen to characters one by one), with at
  // least `room` bytes readable from its start: eight bytes are read at once where the piece
  // holds them, and those behind the name masked off. Inline, as is the next: both run for
  // every tag of a page.
  static KnownTag LookUpBytes(std::span<const uint8_t> name, ptrdiff_t room) {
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
  // Where a tag's name that starts at from ends, or limit: at white space or '>', and at '/'
  // unless the tag is a closing one. *quoted tells whether a quote lies in the name.
  static const uint8_t* FindNameEnd(const uint8_t* from, const uint8_t* limit, bool closing, bool* quoted) {
    for (; from < limit; ++from) {
      const NameByte kind = kNameBytes[*from];
      if (kind == NameByte::kPart) continue;
      if (kind == NameByte::kEnd || (kind == NameByte::kSlash && !closing)) break;
      *quoted = *quoted || kind == NameByte::kQuote;
    }
    return from;
  }

 private:
  struct KnownTagName {
    std::string_view name;
    KnownTag tag;
  };

  // Raw text matters as much as the separators: a number in it must never get a link.
  static constexpr KnownTagName kKnownTags[] = {
      {"b", KnownTag::kInline},
      {"/b", KnownTag::kInline},
      {"i", KnownTag::kInline},
      {"/i", KnownTag::kInline},
      {"u", KnownTag::kInline},
      {"/u", KnownTag::kInline},
      {"s", KnownTag::kInline},
      {"/s", KnownTag::kInline},
      {"q", KnownTag::kInline},
      {"/q", KnownTag::kInline},
      {"em", KnownTag::kInline},
      {"/em", KnownTag::kInline},
      {"strong", KnownTag::kInline},
      {"/strong", KnownTag::kInline},
      {"font", KnownTag::kInline},
      {"/font", KnownTag::kInline},
      {"small", KnownTag::kInline},
      {"/small", KnownTag::kInline},
      {"big", KnownTag::kInline},
      {"/big", KnownTag::kInline},
      {"sup", KnownTag::kInline},
      {"/sup", KnownTag::kInline},
      {"sub", KnownTag::kInline},
      {"/sub", KnownTag::kInline},
      {"abbr", KnownTag::kInline},
      {"/abbr", KnownTag::kInline},
      {"bdi", KnownTag::kInline},
      {"/bdi", KnownTag::kInline},
      {"bdo", KnownTag::kInline},
      {"/bdo", KnownTag::kInline},
      {"nobr", KnownTag::kInline},
      {"/nobr", KnownTag::kInline},
      {"wbr", KnownTag::kInline},
      {"tt", KnownTag::kInline},
      {"/tt", KnownTag::kInline},
      {"mark", KnownTag::kInline},
      {"/mark", KnownTag::kInline},
      {"cite", KnownTag::kInline},
      {"/cite", KnownTag::kInline},
      {"code", KnownTag::kInline},
      {"/code", KnownTag::kInline},
      {"kbd", KnownTag::kInline},
      {"/kbd", KnownTag::kInline},
      {"data", KnownTag::kInline},
      {"/data", KnownTag::kInline},
      {"time", KnownTag::kInline},
      {"/time", KnownTag::kInline},
      {"dfn", KnownTag::kInline},
      {"/dfn", KnownTag::kInline},
      {"samp", KnownTag::kInline},
      {"/samp", KnownTag::kInline},
      {"var", KnownTag::kInline},
      {"/var", KnownTag::kInline},
      {"ins", KnownTag::kInline},
      {"/ins", KnownTag::kInline},
      {"del", KnownTag::kInline},
      {"/del", KnownTag::kInline},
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
  static constexpr size_t kLongestKnownTag = 8;
  static constexpr uint64_t kEachByte = 0x0101010101010101;

  template <typename Char>
  static constexpr uint64_t PackTagName(const Char* name, size_t length) {
    uint64_t key = 0;
    for (size_t i = 0; i < length; ++i) key |= static_cast<uint64_t>(name[i]) << (8 * i);
    return key;
  }

  // Folds every capital of a packed ASCII name at once: with no byte above 0x7F, no sum
  // carries into the next byte, and a byte's top bit says whether it lies at or beyond 'A'
  // (and beyond 'Z').
  static constexpr uint64_t FoldPacked(uint64_t key) {
    const uint64_t fromA = (key + kEachByte * (0x80 - 'A')) & (kEachByte * 0x80);
    const uint64_t beyondZ = (key + kEachByte * (0x80 - 'Z' - 1)) & (kEachByte * 0x80);
    return key | ((fromA & ~beyondZ) >> 2);
  }

  // Asked for every tag of a page: the known names sit in a small table where each has a
  // slot of its own (the multiplier was chosen so), and any name is decided by one probe.
  // The length tells a name from the same one followed by NUL characters.
  static KnownTag FindKnownTag(uint64_t folded, size_t length) {
    constexpr size_t kSlots = 256;
    constexpr auto slotOf = [](uint64_t key) {
      return static_cast<size_t>((key * 0x5618EFC24ED18607ull) >> 56) % kSlots;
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
        Slot& slot = table[slotOf(key)];
        // Two known names in one slot: the table cannot be built, and does not compile.
        if (slot.tag != KnownTag::kOther) throw "known tag names share a slot";
        slot = {key, static_cast<uint8_t>(known.name.size()), known.tag};
      }
      return table;
    }();
    const Slot& slot = kTable[slotOf(folded)];
    return slot.key == folded && slot.length == length ? slot.tag : KnownTag::kOther;
  }

  // What a byte is to a tag's name read in place: most bytes are part of it.
  enum class NameByte : uint8_t { kPart, kEnd, kSlash, kQuote };

  static constexpr std::array<NameByte, 256> kNameBytes = [] {
    std::array<NameByte, 256> table{};
    for (const char c : {' ', '\t', '\r', '\n', '\f', '>'}) table[static_cast<uint8_t>(c)] = NameByte::kEnd;
    table['/'] = NameByte::kSlash;
    table['"'] = table['\''] = NameByte::kQuote;
    return table;
  }();
};
