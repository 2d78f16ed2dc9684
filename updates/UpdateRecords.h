#pragma once
// What the update check tells the service about this installation, and what it remembers
// of the packs it has seen: "InstalledUpdates" and "RejectedUpdates" hold comma-separated
// serials, at most one of each kind (a new serial replaces the stored one of its kind).
#include "platform/WinTypes.h"

#include <string>
#include <string_view>

class CUpdateRecords {
 public:
  // "%02d%02d%02d" of the program's major, minor and build number.
  static std::u16string ProgramVersion();
  // The "version" of centralconfig.xml as it stands ("000000" when it cannot be read).
  static std::u16string SignaturesVersion();
  // "B" + program version + ",S" + signatures version.
  static std::u16string InstalledArgument();
  // "x" when any pack has been rejected, empty otherwise.
  static std::u16string RejectedArgument();

  static HRESULT RecordInstalled(std::u16string_view serial);
  static HRESULT RecordRejected(std::u16string_view serial);
  // Whether the serial is stored as installed or rejected: such a pack is not acted on again.
  static bool IsSettled(std::u16string_view serial);

  // The list with the serial in place of the entry of its kind.
  static std::u16string Replace(std::u16string_view list, std::u16string_view serial);
  static bool Contains(std::u16string_view list, std::u16string_view serial);
};
