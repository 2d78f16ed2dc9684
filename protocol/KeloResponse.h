#pragma once
// The answer to one request: name/value pairs, each name at most once (a later pair
// replaces an earlier one), among them the decimal "result". Made by the API worker and
// handed whole to the callback.
#include "core/KeloData.h"
#include "core/RefCounted.h"

#include <string>

// Result codes the system makes itself.
constexpr int32_t kResultSuccess = 1;
constexpr int32_t kResultTransportFailed = -10001;
constexpr int32_t kResultMissing = -10002;
constexpr int32_t kResultHttpStatus = -10004;

class CKeloResponse : public CRefCounted {
 public:
  static CKeloResponse* Create();  // count 1; null when memory runs out

  // The "result" value read as "%d"; kResultMissing when it is missing or empty.
  virtual HRESULT GetResult(int32_t* result);
  // A copy of the value; empty when the response has no such pair.
  virtual HRESULT GetResponseValue(std::u16string_view name, std::u16string* value);
  virtual HRESULT GetResponseCount(int* count);
  virtual HRESULT GetResponsePair(int index, std::u16string* name, std::u16string* value);

  HRESULT AddResponsePair(const char16_t* name, const char16_t* value);

 private:
  CKeloResponse() = default;
  CKeloData pairs_;
};
