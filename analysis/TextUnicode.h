#pragma once
// The two questions that decide whether a page is UTF-16: a byte-order mark at its start,
// or null bytes in its first characters (which 8-bit HTML does not contain).
#include <cstddef>
#include <cstdint>

namespace TextUnicode {

// How many opening bytes the null-byte question reads.
constexpr size_t kSniffBytes = 512;
// Fewer bytes answer neither question (a mark and a character are two bytes each): a
// stream holds back a first piece this short rather than call its page 8-bit.
constexpr size_t kFewestBytes = 2;

// The first two bytes are FF FE or FE FF.
bool HasByteOrderMark(const uint8_t* bytes, size_t size);

// At least two bytes and a zero byte among the first kSniffBytes.
bool HasNullBytes(const uint8_t* bytes, size_t size);

}  // namespace TextUnicode
