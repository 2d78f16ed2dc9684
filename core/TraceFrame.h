#pragma once
// The scope object that opens every traced method: it reports the entry and, when the
// method ends, an exit record chosen by the method's result. The method keeps its result
// in the variable the frame points to; the frame reads it in its destructor.
//
//   HRESULT CKeloAPI::CreateRequest(...) {
//     HRESULT hr = S_OK;
//     CTraceFrame frame("CKeloAPI::CreateRequest", &hr, this);
//     ...
//     return hr;
//   }
#include "platform/WinTypes.h"

class CTraceFrame {
 public:
  enum class Quiet { No, Yes };

  CTraceFrame(const char* name, const HRESULT* result, const void* object = nullptr, Quiet quiet = Quiet::No);
  ~CTraceFrame();
  CTraceFrame(const CTraceFrame&) = delete;
  CTraceFrame& operator=(const CTraceFrame&) = delete;

 private:
  const char* name_;
  const HRESULT* result_;
  const void* object_;
  bool quiet_;
};
