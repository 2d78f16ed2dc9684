#include "analysis/SkimmerTarget.h"

#include <new>

#include "analysis/SkimmerTargetConfig.h"
#include "core/KeloFieldNames.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

bool IsLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
         (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x370 && c <= 0x52F);
}

bool LettersFirst(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= u'0' && c <= u'9') return false;
    if (IsLetter(c)) return true;
  }
  return false;
}

// Most values are a phone number's length: normalised on the stack, not on the heap.
constexpr size_t kShortValue = 64;

}  // namespace

size_t CSkimmerTarget::NormalizeInto(std::u16string_view text, char16_t* out) {
  // A B C / D E F / G H I / J K L / M N O / P Q R S / T U V / W X Y Z
  static constexpr char16_t kKeypad[] = u"22233344455566677778889999";
  size_t length = 0;
  for (char16_t c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c >= u'A' && c <= u'Z') {
      out[length++] = kKeypad[c - u'A'];
    } else if ((c >= 0xC0 && c <= 0x24F) || (c >= 0x370 && c <= 0x52F)) {
      continue;  // other letters have no key
    } else {
      out[length++] = c;
    }
  }
  return length;
}

std::u16string CSkimmerTarget::Normalize(std::u16string_view text) {
  // Never longer than the text: sized once, written in place, cut back at the end.
  std::u16string value(text.size(), u'\0');
  value.resize(NormalizeInto(text, value.data()));
  return value;
}

HRESULT CSkimmerTarget::SetTarget(const CSkimmerTargetConfig* targetConfig, StreamPos matchStart,
                                  StreamPos matchEnd, int64_t matchStartChar, int64_t matchEndChar,
                                  int32_t chunkIndex, int32_t matchScore, const std::u16string& matchRegion,
                                  std::u16string_view decodedText) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!targetConfig) return hr = E_POINTER;
  try {
    config = targetConfig;
    start = matchStart;
    end = matchEnd;
    startChar = matchStartChar;
    endChar = matchEndChar;
    iconChar = matchEndChar;
    chunk = chunkIndex;
    score = matchScore;
    region = matchRegion;
    lettersFirst = LettersFirst(decodedText);
    textDeferred = true;
    valueDeferred = true;
    char16_t shortValue[kShortValue];
    std::u16string longValue;
    char16_t* out = shortValue;
    if (decodedText.size() > kShortValue) {
      longValue.resize(decodedText.size());
      out = longValue.data();
    }
    hr = Set(targetConfig->GetTargetFieldName(), std::u16string_view(out, NormalizeInto(decodedText, out)));
    if (FAILED(hr)) return hr;
    const std::u16string& type = targetConfig->GetType();
    hr = Set(KeloField::kItemType, type == u"vcard" ? std::u16string_view(KeloItemType::kContact) : std::u16string_view(type));
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}
