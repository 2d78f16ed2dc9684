#pragma once
// Little-endian integers of the reminder store's file, whatever the host's byte order.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Walks `count` fields (4-byte key, 4-byte length, data) starting at `offset`, stopping at
// the first that does not lie wholly inside `length`. Returns the offset after the last
// whole field and sets *whole to the number of whole fields.
inline size_t SkipFields(const uint8_t* blob, size_t length, size_t offset, uint32_t count, uint32_t* whole) {
  *whole = 0;
  while (*whole < count && length >= offset && length - offset >= 8) {
    const uint32_t size = LoadU32(blob + offset + 4);
    if (size > length - offset - 8) break;
    offset += 8 + static_cast<size_t>(size);
    ++*whole;
  }
  return offset;
}

}  // namespace tessel
