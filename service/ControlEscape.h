#pragma once
// Text from clients on an administrator's terminal: every control character (C0, DEL, C1,
// the bidirectional and line-separator controls) and every byte that is not UTF-8 is
// written as an escape, so output cannot move the cursor, recolour or reorder the screen.
// Tab, line feed and backslash are escaped too, which keeps tab-separated columns and lines
// unambiguous. Printable text, non-ASCII letters included, stays as it is.
#include <string>
#include <string_view>

std::string EscapeControls(std::string_view text);
