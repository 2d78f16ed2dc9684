#pragma once
// The folders that the Windows special-folder queries name, derived from the XDG
// variables so that a test isolates itself by pointing them at fresh folders. Paths are
// UTF-8 file-system paths with "/" separators.
#include "platform/WinTypes.h"

#include <string>

namespace platform {

class KnownFolders {
 public:
  static std::string Home();
  static std::string ConfigHome();          // $XDG_CONFIG_HOME, else ~/.config
  static std::string UserAppData();         // $XDG_DATA_HOME, else ~/.local/share (CSIDL_APPDATA)
  static std::string KeloUserFolder();      // UserAppData()/Kelo
  static std::string MachineDir();          // $KELO_MACHINE_DIR, else /var/lib/kelo
  static std::string CommonAppData();       // MachineDir()/appdata (CSIDL_COMMON_APPDATA)
  static std::string Documents();           // $XDG_DOCUMENTS_DIR, user-dirs.dirs, ~/Documents
  static std::string Temp();                // $TMPDIR, else /tmp
  static std::string CacheDownloads();      // $XDG_CACHE_HOME/kelo/downloads
  static std::string TraceLogFile();        // KeloUserFolder()/kelo.log

  // The per-user runtime folder $XDG_RUNTIME_DIR/kelo ($TMPDIR/kelo-<uid> when that
  // variable is unset), created with mode 0700. Empty, with the last error set, when it
  // cannot be made private to this user (someone else owns it, or others may write in it):
  // it is never used then.
  static std::string UserRuntime();
  // Where UserRuntime() is, without making or checking it (for messages).
  static std::string UserRuntimeLocation();
  // $TMPDIR/kelo-global for "Global\" names, made sticky and world-writable. Empty, with
  // the last error set, when it is not root's or this user's, or others may replace what
  // lies in it (writable by them without the sticky bit).
  static std::string GlobalRuntime();

  // The folder of the running program (GetModuleFileNameW of the executable).
  static std::string ProgramFolder();
  static void SetProgramFolderForTesting(const std::string& folder);
  // The folder of the shared library that holds the given address.
  static std::string LibraryFolder(const void* addressInLibrary);

  // Creates a folder and its parents; true when it exists afterwards.
  static bool CreateFolders(const std::string& path, unsigned mode = 0755);

  // GetTempFileNameW(dir, "klo", 0): a new empty file "<dir>/kloXXXXXX", mode 0600.
  // Empty with the last error set on failure.
  static std::string CreateTempFile(const std::string& dir, const std::string& prefix = "klo");
};

}  // namespace platform
