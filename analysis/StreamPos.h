#pragma once
// A place in a page that arrives in pieces: the piece and the character offset inside it.
// The end of the stream is (number of pieces, 0).
#include <compare>
#include <cstdint>

struct StreamPos {
  int32_t piece = 0;
  int32_t offset = 0;

  friend constexpr auto operator<=>(const StreamPos&, const StreamPos&) = default;
  friend constexpr bool operator==(const StreamPos&, const StreamPos&) = default;
};
