/*
 * Inspects a page's opening bytes for the two signs of UTF-16 text.
 */
#include "analysis/TextUnicode.h"

#include <algorithm>
#include <cstring>

namespace TextUnicode {

bool HasByteOrderMark(const uint8_t* bytes, size_t size) {
  if (!bytes || size < 2) return false;
  return (bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF);
}

bool HasNullBytes(const uint8_t* bytes, size_t size) {
  if (!bytes || size < 2) return false;
  // Only the first kSniffBytes are searched, however long the piece is.
  return std::memchr(bytes, 0, std::min(size, kSniffBytes)) != nullptr;
}

}  // namespace TextUnicode
