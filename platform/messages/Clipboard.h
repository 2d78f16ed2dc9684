#pragma once
// The desktop's clipboard, as text. Main thread only, and only in a program with a desktop
// session (a GUI application object); elsewhere there is no clipboard.
#include "platform/WinTypes.h"

#include <string>

namespace platform {

class Clipboard {
 public:
  // The clipboard's text, empty when it holds none. E_UNEXPECTED without a clipboard.
  static HRESULT GetText(std::u16string* text);
  static HRESULT SetText(std::u16string_view text);
};

}  // namespace platform
