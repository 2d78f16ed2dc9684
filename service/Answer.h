#pragma once
// A service answer: "result=<code>" first, then "name=value" lines, each ending in a line
// feed alone. A name occurs once; setting it again replaces the value in place.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Result codes the service answers with (the client acts on 1, -2003, -5005, -6001,
// -6002 and -6006; the others show its generic error text).
namespace ServiceResult {
constexpr int kOk = 1;
constexpr int kUnknownCommand = -1001;
constexpr int kMissingArgument = -1002;
constexpr int kBadArgument = -1003;
constexpr int kServerError = -1004;
constexpr int kBadCredentials = -2003;
constexpr int kBadDestination = -4002;
constexpr int kAccountDisabled = -5005;
constexpr int kNoCredits = -6001;
constexpr int kNoSuchItem = -6002;
constexpr int kPremiumNeeded = -6006;
}  // namespace ServiceResult

class CAnswer {
 public:
  explicit CAnswer(int result = ServiceResult::kOk) { SetResult(result); }

  void SetResult(int result);
  int Result() const { return result_; }
  void Set(std::string_view name, std::string_view value);
  void Set(std::string_view name, int64_t value);
  std::string Text() const;

  // Escapes a value for "a=b&c=d" texts inside one answer line: the pair separators,
  // "%", "+", blanks and control characters; bytes above 0x7F (UTF-8) stay as they are.
  static std::string EscapeFieldValue(std::string_view value);

 private:
  int result_ = ServiceResult::kOk;
  std::vector<std::pair<std::string, std::string>> pairs_;
};
