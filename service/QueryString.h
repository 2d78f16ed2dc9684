#pragma once
// The query of a service request: "name=value" pairs joined by "&", each value
// percent-decoded once. A "+" is a plus sign, never a blank: the client escapes blanks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CQueryString {
 public:
  // Parses the part of a request target after "?" (or the whole target when it has a "?").
  // False when an escape is malformed; the pairs read up to then are kept.
  bool ParseTarget(std::string_view target);
  bool Parse(std::string_view query);

  // The last value of that name; none when absent.
  std::optional<std::string> Get(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string_view fallback) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

  // Decodes "%XX" escapes; false for "%" not followed by two hex digits.
  static bool PercentDecode(std::string_view text, std::string* out);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};
