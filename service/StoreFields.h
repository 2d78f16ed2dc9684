#pragma once
// How every store writes an item's fields, phone digits and new item keys, so that a
// database exported from one store reads the same in the other.
#include "service/ServiceTypes.h"

#include <string>

class CStoreFields {
 public:
  static std::string Digits(const std::string& phone);
  static std::string Encode(const FieldList& fields);
  static FieldList Decode(const std::string& text);
  static std::string RandomKey();
};
