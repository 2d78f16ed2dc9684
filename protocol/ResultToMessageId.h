#pragma once
// The string-table message that tells the user what a result code means.
#include <cstdint>

int ResultToMessageId(int32_t result);
