#pragma once
// Readies a vector for one more item, so that a caller can take an allocation failure
// before it has changed anything, then push without fear of throwing. The room grows by
// doubling: asking for exactly one more each time would copy the whole vector on every
// push, and a page streamed in tiny pieces pushes hundreds of thousands of them.
#include <algorithm>
#include <cstddef>

template <typename Vector>
void MakeRoomForOne(Vector& items) {
  if (items.size() < items.capacity()) return;
  items.reserve(std::max<size_t>(16, items.capacity() * 2));
}
