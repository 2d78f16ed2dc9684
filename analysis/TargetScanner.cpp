#include "analysis/TargetScanner.h"

#include <algorithm>

#include "analysis/KeloBrokenHTML.h"

namespace {
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
}  // namespace

TargetScanner::TargetScanner(std::u16string_view typeName, const CKeloBrokenHTML* html) : html_(html) {
  type_ = typeName == u"vcard" ? Type::VCard : typeName == u"vcal" ? Type::VCal : Type::Other;
  // Characters are judged as 8-bit values; a wide character beyond that range is none of
  // ours (truncating it could turn U+0130 into a digit).
  auto mark = [&](std::u16string_view set, uint8_t kind) {
    for (char16_t c : set) classes_[c] |= kind;
  };
  if (type_ == Type::Other) return;
  mark(u"0123456789", kDigit);
  if (type_ == Type::VCard) {
    mark(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", kLetter);
    mark(u".-/ ", kSeparator);
    mark(u"()", kSpecial);
    mark(u"+", kStart);
  } else {
    mark(u": ", kSeparator);
  }
}

int32_t TargetScanner::CountOf(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'A') return c - 55;
  return -1;
}

std::u16string_view TargetScanner::GetOpeners() const {
  switch (type_) {
    case Type::VCard:
      return u"0123456789+()";
    case Type::VCal:
      return u"0123456789";
    case Type::Other:
      break;
  }
  return {};
}

void TargetScanner::Reset() {
  if (!dirty_) return;
  dirty_ = false;
  descriptionMask_ = 0;
  open_ = false;
  lettersAllowed_ = false;
  elements_.clear();
  charCount_ = 0;
  markupChars_ = SIZE_MAX;
  description_.clear();
}

void TargetScanner::Open(char16_t c, uint8_t k, StreamPos position) {
  Reset();
  if (k & (kStart | kSpecial)) {
    open_ = true;
    StartElement(ElementKind::Special, c, position);
  } else if (k & kDigit) {
    // After the reset letters are not yet allowed, so only a digit opens a run here.
    open_ = true;
    StartElement(ElementKind::Run, c, position);
  }
}

void TargetScanner::StartElement(ElementKind kind, char16_t c, StreamPos position) {
  dirty_ = true;
  // An element followed by a separator ended where the separator began.
  if (last_ != ElementKind::Separator && !elements_.empty()) EndElement(position);
  Element& element = elements_.emplace_back();
  element.kind = kind;
  element.start = position;
  element.end = position;
  element.count = 1;
  element.charsAt = static_cast<int32_t>(charCount_);
  element.hasLetters = kind == ElementKind::Run && !IsDigit(c);
  AddChar(c);
  last_ = kind;
  if (kind == ElementKind::Run) lettersAllowed_ = true;
}

void TargetScanner::GrowChars() { chars_.resize(std::max<size_t>(64, 2 * chars_.size())); }

void TargetScanner::EndElement(StreamPos position) {
  Element& e = elements_.back();
  e.end = markupChars_ == charCount_ ? markupEnd_ : position;
  const char16_t d = e.kind == ElementKind::Run
                         ? CountChar(e.count)
                         : static_cast<char16_t>(static_cast<unsigned char>(chars_[static_cast<size_t>(e.charsAt)]));
  description_.push_back(d);
  descriptionMask_ |= DescriptionBit(d);
}

void TargetScanner::StartSeparator(char16_t c, StreamPos position) {
  EndElement(position);
  last_ = ElementKind::Separator;
  separatorCount_ = 1;
  separatorSpaces_ = c == u' ' ? 1 : 0;
  elements_.back().joinedBy = JoinCode(0, c);
}

void TargetScanner::GrowSeparator(char16_t c, StreamPos position) {
  // A separator longer than three never joins anything, so no more than four bits are set.
  const int32_t count = ++separatorCount_;
  if (c == u' ') separatorSpaces_ |= 1u << (count - 1);
  uint8_t& joinedBy = elements_.back().joinedBy;
  joinedBy = JoinCode(joinedBy, c);
  bool allowed = false;
  if (count == 2) {
    // One space beside one other separator.
    allowed = separatorSpaces_ == 0b01 || separatorSpaces_ == 0b10;
  } else if (count == 3) {
    // Another separator between two spaces.
    allowed = separatorSpaces_ == 0b101;
  }
  if (!allowed) Finish(position);
}

// Every step but a run growing (see Feed).
void TargetScanner::FeedOther(char16_t c, uint8_t k, StreamPos position) {
  if (!open_) {
    Open(c, k, position);
  } else if (IsRun(k) && !((k & kLetter) && last_ == ElementKind::Separator && separatorCount_ > 1)) {
    // Letters of a number follow a single separator ("1-800-FLOWERS", "1 800 FLOWERS"); behind
    // " - " or " / " they are a word of their own ("555-0100 / TTY 711").
    StartElement(ElementKind::Run, c, position);
  } else if (k & kSeparator) {
    if (last_ == ElementKind::Separator) {
      GrowSeparator(c, position);
    } else {
      StartSeparator(c, position);
    }
  } else if ((k & kSpecial) || ((k & kStart) && last_ == ElementKind::Separator)) {
    // A '+' behind a separator starts a number of its own there ("0151 2345678 / +49 151
    // 2345678"): finishing at it would lose it, since a finished candidate takes no character.
    StartElement(ElementKind::Special, c, position);
  } else {
    Finish(position);
  }
}

void TargetScanner::Flush(StreamPos position) {
  if (open_) {
    Finish(position);
  } else {
    Reset();
  }
}

void TargetScanner::Finish(StreamPos position) {
  open_ = false;
  if (elements_.empty()) return;
  // A trailing separator is no part of the candidate (it already ended the element).
  if (last_ != ElementKind::Separator) EndElement(position);
  // Uncommon characters are not told apart: their shared bit is always set.
  descriptionMask_ |= DescriptionBit(0);
}

bool TargetScanner::RunsOn(int32_t outer, int32_t edge, int32_t inner) const {
  if (inner < 0 || inner >= GetElementCount()) return false;
  const Element& o = elements_[outer];
  const Element& e = elements_[edge];
  const Element& i = elements_[inner];
  if (o.kind != ElementKind::Run || e.kind != ElementKind::Run || i.kind != ElementKind::Run) return false;
  // A lone digit is a country code, a line to dial or an extension, not one of the groups.
  if (o.count < 2) return false;
  // Each pair is joined by the separator of whichever of the two comes first.
  const uint8_t outerJoin = outer < edge ? o.joinedBy : e.joinedBy;
  const uint8_t innerJoin = inner < edge ? i.joinedBy : e.joinedBy;
  return outerJoin != 0 && outerJoin == innerJoin;
}

std::u16string TargetScanner::GetElementText(int32_t ordinal) const {
  const Element& e = GetElement(ordinal);
  if (html_) return html_->GetText(e.start, e.end);
  const std::string_view chars = GetElementChars(ordinal);
  return std::u16string(chars.begin(), chars.end());
}
