#pragma once
// Data files that an update may have replaced. Where the program folder is not the user's
// to write (a packaged installation), updated signature files go to a per-user folder
// instead, and every reader looks there before the file shipped beside the program.
#include <string>
#include <string_view>

class CUpdatedFiles {
 public:
  // $XDG_DATA_HOME/Kelo/updates
  static std::string UserFolder();
  // The per-user copy of a file named relative to the program folder when one exists,
  // else the shipped one in shippedFolder. Absolute names are taken as they are.
  static std::string Locate(std::string_view shippedFolder, std::string_view name);
};
