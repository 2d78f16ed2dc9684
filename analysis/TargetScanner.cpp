#include "analysis/TargetScanner.h"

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
  depth_ = 0;
  elements_.clear();
  ordinals_.clear();
  description_.clear();
}

void TargetScanner::StartElement(ElementKind kind, char16_t c, StreamPos position) {
  dirty_ = true;
  if (!elements_.empty()) elements_.back().end = position;
  Element& element = elements_.emplace_back();
  element.kind = kind;
  element.start = position;
  element.end = position;
  element.count = 1;
  element.hasLetters = kind == ElementKind::Run && !IsDigit(c);
  element.text.assign(1, static_cast<char>(c));
  if (kind == ElementKind::Run) lettersAllowed_ = true;
  if (kind == ElementKind::Special) depth_ += c == u'(' ? 1 : c == u')' ? -1 : 0;
}

void TargetScanner::OtherCharacter(char16_t c, StreamPos position) {
  if (IsSpecial(c)) {
    StartElement(ElementKind::Special, c, position);
  } else {
    Finish(position);
  }
}

void TargetScanner::GrowSeparator(char16_t c, StreamPos position) {
  Element& separator = elements_.back();
  separator.text.push_back(static_cast<char>(c));
  ++separator.count;
  const std::string& t = separator.text;
  bool allowed = false;
  if (separator.count == 2) {
    allowed = (t[0] == ' ') != (t[1] == ' ');
  } else if (separator.count == 3) {
    allowed = t[0] == ' ' && t[1] != ' ' && t[2] == ' ';
  }
  if (!allowed) Finish(position);
}

void TargetScanner::Feed(char16_t c, StreamPos position) {
  if (c > 0xFF) c = 0;
  if (open_) {
    switch (elements_.back().kind) {
      case ElementKind::Run:
        if (IsRun(c)) {
          Element& run = elements_.back();
          ++run.count;
          if (!IsDigit(c)) run.hasLetters = true;
          run.text.push_back(static_cast<char>(c));
        } else if (IsSeparator(c)) {
          StartElement(ElementKind::Separator, c, position);
        } else {
          OtherCharacter(c, position);
        }
        return;
      case ElementKind::Separator:
        if (IsSeparator(c)) {
          GrowSeparator(c, position);
        } else if (IsRun(c)) {
          StartElement(ElementKind::Run, c, position);
        } else {
          OtherCharacter(c, position);
        }
        return;
      case ElementKind::Special:
        if (IsSeparator(c)) {
          StartElement(ElementKind::Separator, c, position);
        } else if (IsRun(c)) {
          StartElement(ElementKind::Run, c, position);
        } else {
          OtherCharacter(c, position);
        }
        return;
    }
    return;
  }
  if (IsStart(c) || IsSpecial(c)) {
    Reset();
    open_ = true;
    StartElement(ElementKind::Special, c, position);
  } else {
    Reset();
    // After the reset letters are not yet allowed, so only a digit opens a run here.
    if (IsRun(c)) {
      open_ = true;
      StartElement(ElementKind::Run, c, position);
    }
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
  elements_.back().end = position;
  if (elements_.back().kind == ElementKind::Separator) elements_.pop_back();
  ordinals_.clear();
  description_.clear();
  // Uncommon characters are not told apart: their shared bit is always set.
  descriptionMask_ = DescriptionBit(0);
  for (size_t i = 0; i < elements_.size(); ++i) {
    const Element& e = elements_[i];
    if (e.kind == ElementKind::Separator) continue;
    ordinals_.push_back(static_cast<int32_t>(i));
    description_.push_back(e.kind == ElementKind::Run ? CountChar(e.count)
                                                      : static_cast<char16_t>(e.text[0]));
    descriptionMask_ |= DescriptionBit(description_.back());
  }
}

std::u16string TargetScanner::GetElementText(int32_t ordinal) const {
  const Element& e = GetElement(ordinal);
  if (html_) return html_->GetText(e.start, e.end);
  return std::u16string(e.text.begin(), e.text.end());
}
