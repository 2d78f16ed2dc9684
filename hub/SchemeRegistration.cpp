/*
 * Writes and removes the "kelo" URL scheme and the start entry in two places: string values in the
 * settings store through RegistryKey, and XDG desktop files under the user's data and config
 * folders. Register stops at the first failure, in this order: registry values, desktop entry,
 * mimeapps.list, start entry. Unregister removes the same places in turn. Each desktop file goes
 * through WriteFileAtomically, and SetDefaultHandler changes only the scheme's line in
 * mimeapps.list. All members are static and keep no state between calls.
 */
#include "hub/SchemeRegistration.h"

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "platform/folders/KnownFolders.h"
#include "platform/registry/RegistryKey.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Used both as the desktop entry's MimeType and as the key of the line in mimeapps.list.
constexpr const char* kScheme = "x-scheme-handler/kelo";

// Desktop entry values escape blanks and the few characters that the Exec key reserves.
std::string ExecQuoted(const std::string& path) {
  // Backslash is escaped along with the reserved characters, so the value reads back as the same
  // path: /opt/Kelo $x becomes "/opt/Kelo \$x", quotes included.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Written beside and renamed into place: a half-written entry never shows.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  // On a new profile the target folder may not exist yet, so it is made before the temporary file
  // is opened beside the target.
  platform::KnownFolders::CreateFolders(path.substr(0, path.find_last_of('/')), 0755);
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  // The rename replaces the old file in one step, so a reader sees either the old text or the new.
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

LONG SetString(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string_view value) {
  RegistryKey k;
  LONG r = RegistryKey::Create(hive, key, &k);
  if (r == ERROR_SUCCESS) r = k.SetValue(name, RegValue::String(value));
  return r;
}

}  // namespace

std::string CSchemeRegistration::DesktopEntryPath() {
  return platform::KnownFolders::UserAppData() + "/applications/" + kDesktopEntry;
}

std::string CSchemeRegistration::AutostartEntryPath() {
  return platform::KnownFolders::ConfigHome() + "/autostart/kelo.desktop";
}

std::string CSchemeRegistration::MimeAppsPath() { return platform::KnownFolders::ConfigHome() + "/mimeapps.list"; }

HRESULT CSchemeRegistration::Register(const std::string& program, bool runAtStartup, bool machineInstall) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  const std::u16string path = Strings::FromUtf8(program);
  // The four values are written in order and stop at the first failure. The empty name is the
  // key's default value, and %1 stands for the link.
  LONG r = SetString(Hive::ClassesRoot, u"kelo", u"", u"URL:Kelo Protocol");
  if (r == ERROR_SUCCESS) r = SetString(Hive::ClassesRoot, u"kelo", u"URL Protocol", u"");
  if (r == ERROR_SUCCESS) r = SetString(Hive::ClassesRoot, u"kelo\\DefaultIcon", u"", path);
  if (r == ERROR_SUCCESS) r = SetString(Hive::ClassesRoot, u"kelo\\shell\\open\\command", u"", path + u" -req %1");
  if (r != ERROR_SUCCESS) return hr = HRESULT_FROM_WIN32(static_cast<DWORD>(r));

  // In Exec, %u is replaced by the opened link, so the program gets "-req" and the link, as it
  // does from the registry command.
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Kelo Swoop\nComment=Send texts, contacts and reminders to your "
      "phone\nExec=" + ExecQuoted(program) + " -req %u\nIcon=" + platform::KnownFolders::ProgramFolder() +
      "/kelo-128.svg\nTerminal=false\nNoDisplay=true\nMimeType=" + kScheme + ";\n";
  if (!WriteFileAtomically(DesktopEntryPath(), entry)) return hr = E_FAIL;
  // The desktop entry must exist before mimeapps.list names it as the default.
  if (FAILED(hr = SetDefaultHandler(true))) return hr;
  if (runAtStartup) hr = SetStartEntry(program, machineInstall);
  return hr;
}

HRESULT CSchemeRegistration::SetStartEntry(const std::string& program, bool machineInstall) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  const LONG r = SetString(machineInstall ? Hive::LocalMachine : Hive::CurrentUser, kRunKey, u"Kelo",
                           Strings::FromUtf8(program) + u" -hid");
  if (r != ERROR_SUCCESS) return hr = HRESULT_FROM_WIN32(static_cast<DWORD>(r));
  const std::string autostart =
      "[Desktop Entry]\nType=Application\nName=Kelo Swoop\nExec=" + ExecQuoted(program) +
      " -hid\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (!WriteFileAtomically(AutostartEntryPath(), autostart)) hr = E_FAIL;
  return hr;
}

HRESULT CSchemeRegistration::RemoveStartEntry(bool machineInstall) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  RegistryKey run;
  if (RegistryKey::Open(machineInstall ? Hive::LocalMachine : Hive::CurrentUser, kRunKey, &run) == ERROR_SUCCESS) {
    run.DeleteValue(u"Kelo");
  }
  // A missing autostart file (ENOENT) counts as already removed.
  if (unlink(AutostartEntryPath().c_str()) != 0 && errno != ENOENT) hr = E_FAIL;
  return hr;
}

HRESULT CSchemeRegistration::Unregister(bool machineInstall) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  // The results of these steps are ignored: only the mimeapps.list rewrite decides what Unregister
  // returns.
  RegistryKey::DeleteTree(Hive::ClassesRoot, u"kelo");
  RemoveStartEntry(machineInstall);
  unlink(DesktopEntryPath().c_str());
  return hr = SetDefaultHandler(false);
}

// The [Default Applications] line of mimeapps.list, as "xdg-mime default" writes it; the
// rest of the file stays as it was.
HRESULT CSchemeRegistration::SetDefaultHandler(bool set) {
  // A missing or unreadable file reads as no lines, so setting writes a file holding just the
  // section header and our line.
  std::vector<std::string> lines;
  {
    std::ifstream in(MimeAppsPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string ours = std::string(kScheme) + "=" + kDesktopEntry;
  std::vector<std::string> out;
  bool inDefaults = false, placed = false;
  // One pass copies every other line as it is. Inside [Default Applications], every scheme line is
  // dropped, and when setting, the first one is replaced by ours. Example: a header,
  // "x-scheme-handler/kelo=old.desktop" and "[Added Associations]" come out as the same three
  // lines with our line in the middle.
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '[') {
      // The defaults section ends without a scheme line in it, so ours goes last in that section,
      // before the next header.
      if (inDefaults && set && !placed) {
        out.push_back(ours);
        placed = true;
      }
      inDefaults = line == "[Default Applications]";
    }
    if (inDefaults && line.rfind(std::string(kScheme) + "=", 0) == 0) {
      if (set && !placed) {
        out.push_back(ours);
        placed = true;
      }
      continue;
    }
    out.push_back(line);
  }
  // Either the file had no defaults section, or it ended inside one; a header is added only in the
  // first case.
  if (set && !placed) {
    if (!inDefaults) out.push_back("[Default Applications]");
    out.push_back(ours);
  }
  std::ostringstream text;
  for (const std::string& line : out) text << line << "\n";
  return WriteFileAtomically(MimeAppsPath(), text.str()) ? S_OK : E_FAIL;
}
