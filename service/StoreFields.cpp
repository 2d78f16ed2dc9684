/*
 * Digits keeps only '0' to '9', so "+1 (555) 010" becomes "1555010"; Encode joins escaped
 * name=value pairs with '&' in list order, and Decode parses that text back with CQueryString;
 * RandomKey gives 16 lowercase hex characters from 8 random bytes.
 */
#include "service/StoreFields.h"

#include "service/Answer.h"
#include "service/QueryString.h"

#include <sodium.h>

std::string CStoreFields::Digits(const std::string& phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

std::string CStoreFields::Encode(const FieldList& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += '&';
    text += CAnswer::EscapeFieldValue(name) + "=" + CAnswer::EscapeFieldValue(value);
  }
  return text;
}

FieldList CStoreFields::Decode(const std::string& text) {
  CQueryString query;
  query.Parse(text);
  return query.Pairs();
}

std::string CStoreFields::RandomKey() {
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0xa7 becomes "a7".
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}
