#pragma once
// The two questions that decide whether a page is UTF-16: a byte-order mark at its start,
// or null bytes in its first characters (which 8-bit HTML does not contain).
#include <cstddef>
#include <cstdint>

namespace TextUnicode {

// The first two bytes are FF FE or FE FF.
bool HasByteOrderMark(const uint8_t* bytes, size_t size);

// At least two bytes and a zero byte among the first 256 characters (512 bytes).
bool HasNullBytes(const uint8_t* bytes, size_t size);

}  // namespace TextUnicode
