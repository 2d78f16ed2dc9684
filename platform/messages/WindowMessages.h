#pragma once
// RegisterWindowMessageW: the same number for the same name in every process, because
// some numbers (the single-instance query) travel between processes. The number is a
// stable hash of the case-folded name into 0xC000-0xFFFF.
#include "platform/WinTypes.h"

#include <string_view>

namespace platform {

UINT RegisterWindowMessage(std::u16string_view name);

}  // namespace platform
