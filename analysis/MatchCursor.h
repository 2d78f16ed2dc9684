#pragma once
// Where the enumeration of a candidate's matches stands: repeated calls from one cursor
// give every match of every description of every pattern, in that order.
#include <cstdint>

struct MatchCursor {
  int32_t pattern = 0;
  int32_t description = 0;
  int32_t offset = 0;
};
