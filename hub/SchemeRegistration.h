#pragma once
// The "kelo" URL scheme and the start entry, in the settings store (HKEY_CLASSES_ROOT\kelo,
// the "Run" value) and on the desktop: an XDG desktop entry that handles
// x-scheme-handler/kelo (made the default in mimeapps.list, so browsers hand "kelo://"
// links to the program) and an autostart entry. The installer's "-reg" and "-urg".
#include "platform/WinTypes.h"

#include <string>

class CSchemeRegistration {
 public:
  static constexpr const char* kDesktopEntry = "kelo-central.desktop";

  // program: the full path of KeloCentral. The start entry only when runAtStartup.
  static HRESULT Register(const std::string& program, bool runAtStartup, bool machineInstall);
  static HRESULT Unregister(bool machineInstall);
  // The start entry alone ("Run" value and autostart entry), as the options switch it.
  static HRESULT SetStartEntry(const std::string& program, bool machineInstall);
  static HRESULT RemoveStartEntry(bool machineInstall);

  static std::string DesktopEntryPath();    // $XDG_DATA_HOME/applications/kelo-central.desktop
  static std::string AutostartEntryPath();  // $XDG_CONFIG_HOME/autostart/kelo.desktop
  static std::string MimeAppsPath();        // $XDG_CONFIG_HOME/mimeapps.list

 private:
  static HRESULT SetDefaultHandler(bool set);
};
