#pragma once
// Moves downloaded update files onto their destinations. A destination is a path relative
// to the program folder (dir="app") or to the per-user updates folder, and must stay inside
// it: ".." that climbs out, an absolute path, or a folder on the way that is a symbolic link
// leading out is refused before anything is written. Every file is replaced atomically (a
// crash leaves the old file or the new one, never half of one), and a destination that is
// itself a symbolic link is replaced, never followed.
#include "platform/WinTypes.h"

#include <string>
#include <string_view>

class CUpdateInstaller {
 public:
  // Where dir="app" files land: the program folder, or the per-user folder when the
  // program folder is not the user's to write (a packaged installation).
  enum class ProgramFolderAccess { kWritable, kReadOnly };

  CUpdateInstaller(std::string programFolder, std::string userFolder);

  ProgramFolderAccess GetProgramFolderAccess() const;
  // The folder a destination is resolved in.
  std::string RootFor(bool inProgramFolder) const;
  // The full path of a destination inside its folder; E_ACCESSDENIED (as the Windows
  // error) for one that leaves it, ERROR_INVALID_NAME for an empty or absolute one.
  HRESULT ResolveDestination(std::u16string_view destination, bool inProgramFolder, std::string* path) const;
  // Moves source onto the destination: a rename where it can, else a copy beside the
  // destination that is flushed and renamed over it. Missing folders inside the root are made.
  HRESULT Install(const std::string& source, std::u16string_view destination, bool inProgramFolder) const;

 private:
  // Opens the folder that will hold the file, refusing links that lead out of root.
  HRESULT OpenParent(const std::string& root, const std::string& relative, int* folder,
                     std::string* name) const;

  void RemoveUserCopy(const std::string& relative) const;

  std::string programFolder_;
  std::string userFolder_;
};
