#pragma once
// Tests of page bytes, one at a time or sixteen at once (a bit for each byte that passes),
// for the scans that look for digits and the characters of a number.
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ByteBlock {

constexpr int kSize = 16;

inline bool IsDigit(uint8_t b) { return static_cast<unsigned>(b - '0') < 10; }

#if defined(__SSE2__)
inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// All ones in each lane whose byte lies in [low, low + span].
inline __m128i InRange(__m128i bytes, char low, char span) {
  const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8(low));
  return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(span)), offset);
}

inline unsigned Bits(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }

inline unsigned Digits(__m128i bytes) { return Bits(InRange(bytes, '0', 9)); }
#endif

}  // namespace ByteBlock
