#include "analysis/SkimmerTarget.h"

#include <new>

#include "analysis/KeloBrokenHTML.h"
#include "analysis/SkimmerTargetConfig.h"
#include "core/KeloFieldNames.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

std::u16string CSkimmerTarget::Normalize(std::u16string_view text) {
  // A B C / D E F / G H I / J K L / M N O / P Q R S / T U V / W X Y Z
  static constexpr char16_t kKeypad[] = u"22233344455566677778889999";
  // Never longer than the text: sized once, written in place, cut back at the end.
  std::u16string value(text.size(), u'\0');
  size_t length = 0;
  for (char16_t c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c >= u'A' && c <= u'Z') {
      value[length++] = kKeypad[c - u'A'];
    } else if ((c >= 0xC0 && c <= 0x24F) || (c >= 0x370 && c <= 0x52F)) {
      continue;  // other letters have no key
    } else {
      value[length++] = c;
    }
  }
  value.resize(length);
  return value;
}

HRESULT CSkimmerTarget::SetTarget(const CSkimmerTargetConfig* targetConfig, const CKeloBrokenHTML& html,
                                  StreamPos matchStart, StreamPos matchEnd, int64_t matchStartChar,
                                  int64_t matchEndChar, int32_t chunkIndex, int32_t matchScore,
                                  const std::u16string& matchRegion, const std::u16string* visibleText) {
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
    // Two statements: one conditional of a const lvalue and a temporary would copy the text.
    if (visibleText) {
      text = *visibleText;
    } else {
      text = html.GetDecodedText(matchStart, matchEnd);
    }
    value = Normalize(text);
    hr = Set(targetConfig->GetTargetFieldName(), value);
    if (FAILED(hr)) return hr;
    const std::u16string& type = targetConfig->GetType();
    hr = Set(KeloField::kItemType, type == u"vcard" ? std::u16string_view(KeloItemType::kContact) : std::u16string_view(type));
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}
