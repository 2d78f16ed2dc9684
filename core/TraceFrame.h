#pragma once
// The scope object that opens every traced method: it reports the entry and, when the
// method ends, an exit record chosen by the method's result. The method keeps its result
// in the variable the frame points to; the frame reads it in its destructor. The records
// name the method as "Class::Method", taken from where the frame stands.
//
//   HRESULT CKeloAPI::CreateRequest(...) {
//     HRESULT hr = S_OK;
//     CTraceFrame frame(&hr, this);
//     ...
//     return hr;
//   }
#include "platform/WinTypes.h"

#include <source_location>
#include <string>
#include <string_view>

class CTraceFrame {
 public:
  enum class Quiet { No, Yes };

  CTraceFrame(const HRESULT* result, const void* object = nullptr, Quiet quiet = Quiet::No,
              std::source_location where = std::source_location::current());
  ~CTraceFrame();
  CTraceFrame(const CTraceFrame&) = delete;
  CTraceFrame& operator=(const CTraceFrame&) = delete;

  // "Class::Method" from a compiler's full signature: no return type, parameters,
  // qualifiers, template arguments or "[with ...]" part; a lambda counts as the function
  // around it.
  static std::string MethodName(std::string_view signature);

 private:
  std::string Name() const;

  std::source_location where_;
  const HRESULT* result_;
  const void* object_;
  bool quiet_;
};
