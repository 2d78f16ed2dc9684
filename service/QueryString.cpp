/*
 * Parses a request query into an ordered list of decoded name/value pairs and answers lookups on
 * it. ParseTarget cuts the query out of a full target and hands it to Parse. Parse splits on "&"
 * and decodes names and values with PercentDecode. Get and GetOr search the pairs newest first.
 */
#include "service/QueryString.h"

namespace {
// One hex digit's value, either case; -1 marks anything else so callers can refuse the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool CQueryString::PercentDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // The escape needs two more characters, so a "%" in the last or second-to-last place fails;
    // out keeps what was decoded before it.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool CQueryString::ParseTarget(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return Parse({});
  std::string_view query = target.substr(question + 1);
  // A fragment never reaches a server, but a hand-made request might carry one.
  const size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  return Parse(query);
}

bool CQueryString::Parse(std::string_view query) {
  pairs_.clear();
  bool ok = true;
  size_t start = 0;
  // "<=" lets the piece after the last "&" be read; "a=1&&b" yields two pairs because empty pieces
  // are skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t equals = piece.find('=');
      std::string name;
      std::string value;
      // With no "=", substr(0, npos) takes the whole piece as the name and the value stays empty.
      const bool nameOk = PercentDecode(piece.substr(0, equals), &name);
      const bool valueOk =
          equals == std::string_view::npos || PercentDecode(piece.substr(equals + 1), &value);
      // A bad escape drops only this pair; parsing goes on, so later pairs are still kept.
      if (!nameOk || !valueOk) {
        ok = false;
      } else if (!name.empty()) {
        pairs_.emplace_back(std::move(name), std::move(value));
      }
    }
    start = end + 1;
  }
  return ok;
}

std::optional<std::string> CQueryString::Get(std::string_view name) const {
  // Searching from the back makes a repeated name answer with its last value.
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::string CQueryString::GetOr(std::string_view name, std::string_view fallback) const {
  auto value = Get(name);
  return value ? *value : std::string(fallback);
}
