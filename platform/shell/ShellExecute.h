#pragma once
// ShellExecuteW for URLs: a scheme registered in the settings store runs its
// HKEY_CLASSES_ROOT\<scheme>\shell\open\command with "%1" replaced by the URL; anything else
// goes to the desktop's opener ($KELO_URL_OPENER, else xdg-open). The program runs as a
// detached process; nothing waits for it.
#include "platform/WinTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ShellExecute's results of 32 or less; the detail is in the last error.
constexpr intptr_t SE_ERR_FAILED = 0;
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_PNF = 3;
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr intptr_t SE_ERR_OOM = 8;
constexpr intptr_t SE_ERR_NOASSOC = 31;

constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

class Shell {
 public:
  // Opens the URL (or path). Above 32 when the program was started; otherwise one of the
  // SE_ERR_ values with the last error set (ERROR_NO_ASSOCIATION when nothing can open it).
  static intptr_t Execute(std::u16string_view target);

  // Splits a stored command line into arguments without a shell: blanks separate, double
  // quotes group (and are removed), a backslash escapes a following quote or backslash.
  static std::vector<std::string> SplitCommandLine(std::string_view line);

  // The scheme of a URL ("kelo" for "kelo://send?..."); empty when the text has none. A
  // single letter before the colon is a drive, not a scheme.
  static std::u16string SchemeOf(std::u16string_view target);
};

}  // namespace platform
