#pragma once
// Cuts candidates out of the characters of one content chunk: short runs of digits (and,
// for phone numbers, capital letters once a run has started) joined by single separators
// and parentheses. Each finished candidate is summed up in its description: one alphabet
// character per run (its length) or special element, separators left out.
//
// Lives for one chunk search of the page stream processor.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/StreamPos.h"

class CKeloBrokenHTML;

class TargetScanner {
 public:
  enum class ElementKind { Run = 1, Separator = 2, Special = 3 };

  // A run or special element; separators are not kept, only where they end the element
  // before them. Plain data, so that the thousands of candidates of a page cost no
  // construction or destruction of their elements.
  struct Element {
    ElementKind kind = ElementKind::Run;
    StreamPos start;
    StreamPos end;
    int32_t count = 0;
    // Where the element's characters begin among the candidate's (see GetElementChars).
    int32_t charsAt = 0;
    // A run holding a character other than a decimal digit.
    bool hasLetters = false;
    // The separator that joins it to the next element (see JoinCode); 0 when none does.
    uint8_t joinedBy = 0;
  };

  // typeName "vcard" or "vcal"; any other type opens no candidate. The tokenizer is what
  // the positions refer to; it may be null when only descriptions are wanted.
  TargetScanner(std::u16string_view typeName, const CKeloBrokenHTML* html);

  // Another run character of an open run is by far the most common step: it stays inline.
  void Feed(char16_t character, StreamPos position) {
    const uint8_t k = ClassOf(character);
    if (open_ && last_ == ElementKind::Run && IsRun(k)) {
      GrowRun(character, k);
    } else {
      FeedOther(character, k, position);
    }
  }
  // The text fed so far ends at textEnd, and inline markup follows: an element that ends
  // before another character joins it ends there, not behind the markup.
  void MarkTextEnd(StreamPos textEnd) {
    if (markupChars_ == charCount_) return;  // nothing fed since the last mark
    markupEnd_ = textEnd;
    markupChars_ = charCount_;
  }
  void Flush(StreamPos position);
  bool HasCandidate() const { return !open_ && !elements_.empty(); }
  // While no candidate is open, a character that cannot open one only resets the scanner.
  bool IsOpen() const { return open_; }
  // The characters that can open a candidate of this type (fed to a closed scanner).
  std::u16string_view GetOpeners() const;
  void Reset();

  // The finished candidate's description.
  std::u16string_view GetDescription() const { return {description_.data(), description_.size()}; }
  // The characters of the description as a set (see DescriptionBit): a pattern description
  // that needs a character the candidate lacks cannot match it.
  uint64_t GetDescriptionMask() const { return descriptionMask_; }
  // A description character's bit; every uncommon character shares the top bit.
  static uint64_t DescriptionBit(char16_t c) {
    if (c >= u'0' && c <= u'9') return uint64_t{1} << (c - u'0');
    if (c >= u'A' && c <= u'Z') return uint64_t{1} << (10 + c - u'A');
    if (c == u'(') return uint64_t{1} << 36;
    if (c == u')') return uint64_t{1} << 37;
    if (c == u'+') return uint64_t{1} << 38;
    return uint64_t{1} << 63;
  }
  // The description character of a run of n characters.
  static char16_t CountChar(int64_t n) {
    if (n < 0) n = 0;
    if (n <= 9) return static_cast<char16_t>(u'0' + n);
    // The alphabet simply continues past 'Z'; it saturates below the non-characters.
    return static_cast<char16_t>(n > 0xFFFD - 55 ? 0xFFFD : 55 + n);
  }
  // The length a description character stands for; -1 for one that is not a length.
  static int32_t CountOf(char16_t c);

  // Elements by ordinal among the runs and special elements of the finished candidate.
  int32_t GetElementCount() const { return static_cast<int32_t>(elements_.size()); }
  const Element& GetElement(int32_t ordinal) const { return elements_[ordinal]; }
  StreamPos GetElementStart(int32_t ordinal) const { return GetElement(ordinal).start; }
  StreamPos GetElementEnd(int32_t ordinal) const { return GetElement(ordinal).end; }
  bool GetElementHasLetters(int32_t ordinal) const { return GetElement(ordinal).hasLetters; }
  // The characters fed for the element, references decoded (each fits a byte).
  std::string_view GetElementChars(int32_t ordinal) const {
    const Element& e = GetElement(ordinal);
    return std::string_view(chars_.data() + e.charsAt, static_cast<size_t>(e.count));
  }
  // The page text the element covers; its own characters without a tokenizer.
  std::u16string GetElementText(int32_t ordinal) const;
  // Whether the elements first to last are only part of a longer chain of digit groups: a
  // run joins them in front or behind with the separator they use themselves, as in the
  // last ten digits of "118-034-002-0140".
  bool ContinuesChain(int32_t first, int32_t last) const {
    // Nearly every match is its whole candidate: nothing in front or behind to look at.
    return (first > 0 && RunsOn(first - 1, first, first + 1)) ||
           (last + 1 < GetElementCount() && RunsOn(last + 1, last, last - 1));
  }

 private:
  enum class Type { Other, VCard, VCal };

  // What a character can be to this type, looked up once per character fed.
  enum Class : uint8_t { kOther = 0, kDigit = 1, kLetter = 2, kSeparator = 4, kSpecial = 8, kStart = 16 };
  uint8_t ClassOf(char16_t c) const { return c < 256 ? classes_[c] : uint8_t{kOther}; }
  bool IsRun(uint8_t k) const { return (k & kDigit) || ((k & kLetter) && lettersAllowed_); }
  void Open(char16_t c, uint8_t k, StreamPos position);
  void StartElement(ElementKind kind, char16_t c, StreamPos position);
  void GrowRun(char16_t c, uint8_t k) {
    Element& run = elements_.back();
    ++run.count;
    if (!(k & kDigit)) run.hasLetters = true;
    AddChar(c);
  }
  void AddChar(char16_t c) {
    if (charCount_ == chars_.size()) GrowChars();
    chars_[charCount_++] = static_cast<char>(c);
  }
  // Out of line, so that the inline steps stay small enough to be inlined themselves.
  void GrowChars();
  void FeedOther(char16_t c, uint8_t k, StreamPos position);
  // Sums the last element up in the description once it is complete.
  void EndElement(StreamPos position);
  void StartSeparator(char16_t c, StreamPos position);
  void GrowSeparator(char16_t c, StreamPos position);
  // A separator's characters two bits each, behind a leading 1 that keeps their count: at
  // most three characters of four kinds fit a byte.
  static uint8_t JoinCode(uint8_t code, char16_t c) {
    const uint8_t kind = c == u' ' ? 0 : c == u'.' ? 1 : c == u'-' ? 2 : 3;
    return static_cast<uint8_t>(((code == 0 ? 1 : code) << 2) | kind);
  }
  // Whether the run outer joins edge, with the separator that joins edge to inner: the
  // groups from inner to edge carry on into outer.
  bool RunsOn(int32_t outer, int32_t edge, int32_t inner) const;
  void Finish(StreamPos position);

  Type type_;
  const CKeloBrokenHTML* html_;
  uint8_t classes_[256] = {};
  bool open_ = false;
  bool lettersAllowed_ = false;
  // What the last character fed to the open candidate belongs to.
  ElementKind last_ = ElementKind::Run;
  // The separator being read: its length, and which of its first characters are spaces
  // (bit i for the i-th), all that decides whether it may join two elements.
  int32_t separatorCount_ = 0;
  uint32_t separatorSpaces_ = 0;
  std::vector<Element> elements_;
  // The characters of the elements, one after the other: the first charCount_ of chars_,
  // which only grows (a push_back would inline its reallocation into every step).
  std::vector<char> chars_;
  size_t charCount_ = 0;
  // Whether anything needs clearing: a closed scanner is reset for every character fed to it.
  bool dirty_ = false;
  // Grown element by element as each one ends, so finishing a candidate costs no extra pass
  // (a vector for its inlined push_back; a string's is not).
  std::vector<char16_t> description_;
  uint64_t descriptionMask_ = 0;
  // Where the text before inline markup ended, and how many characters had been fed then:
  // while no more have been, an element that ends, ends there (see MarkTextEnd).
  StreamPos markupEnd_;
  size_t markupChars_ = SIZE_MAX;
};
