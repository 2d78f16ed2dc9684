/*
 * Stores a response's pairs in a CKeloData keyed by field name, always using value slot 0 for each
 * name. The worker fills it through AddResponsePair. The getters read a pair by name or by its
 * index in the CKeloData's field order. Each getter reports its code through a quiet CTraceFrame.
 */
#include "protocol/KeloResponse.h"

#include "core/KeloFieldNames.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

#include <new>

CKeloResponse* CKeloResponse::Create() {
  auto* response = new (std::nothrow) CKeloResponse;
  if (!response) TraceAllocationFailed();
  return response;
}

HRESULT CKeloResponse::GetResult(int32_t* result) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!result) return hr = E_POINTER;
  // A missing "result" and an empty one are treated alike. For example, "result=" and no result
  // line both give kResultMissing (-10002), while "result=1" gives 1.
  const std::u16string_view text = pairs_.HasField(KeloField::kResult)
                                       ? Strings::View(pairs_.GetValue(KeloField::kResult, 0, nullptr))
                                       : std::u16string_view();
  *result = kResultMissing;
  if (!text.empty()) *result = Strings::ToInt(text);
  return hr;
}

HRESULT CKeloResponse::GetResponseValue(std::u16string_view name, std::u16string* value) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!value) return hr = E_POINTER;
  const std::u16string key(name);
  *value = pairs_.HasField(key.c_str()) ? std::u16string(pairs_.GetValue(key.c_str(), 0, nullptr)) : u"";
  return hr;
}

HRESULT CKeloResponse::GetResponseCount(int* count) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!count) return hr = E_POINTER;
  *count = pairs_.GetFieldCount();
  return hr;
}

HRESULT CKeloResponse::GetResponsePair(int index, std::u16string* name, std::u16string* value) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!name || !value) return hr = E_POINTER;
  // Valid indexes are 0 to GetFieldCount()-1. The value is read from slot 0, where AddResponsePair
  // writes.
  if (index < 0 || index >= pairs_.GetFieldCount()) return hr = E_INVALIDARG;
  *name = pairs_.GetFieldName(index);
  *value = pairs_.GetValue(index, 0, nullptr);
  return hr;
}

HRESULT CKeloResponse::AddResponsePair(const char16_t* name, const char16_t* value) {
  if (!name || !value) return E_POINTER;
  // Writing slot 0 of an existing name replaces its value. Adding "a=1" and then "a=2" leaves one
  // pair, "a" with "2".
  return pairs_.Set(name, value, 0);
}
