#pragma once
// Comparing text without regard to case, by the full Unicode case rules of the platform.
#include <string_view>

namespace platform {

class TextCase {
 public:
  // Below zero, zero or above zero as a sorts before, with or after b once case is set aside.
  static int CompareNoCase(std::u16string_view a, std::u16string_view b);
};

}  // namespace platform
