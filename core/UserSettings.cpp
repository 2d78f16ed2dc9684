/*
 * Implements CUserSettings over the registry wrapper. Each getter opens Software\Kelo\<section>
 * under root_, reads one value, and falls back to a default when the key, the value or its type
 * does not fit. Each setter creates the key when needed and writes one value. root_ is fixed in
 * the constructor from the user's "MachineInstall"; that value and the reminders calendar are
 * always read and written in the user's hive. The account password is sealed through
 * DataProtection before it is stored and unsealed on reading.
 */
#include "core/UserSettings.h"

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "platform/folders/KnownFolders.h"
#include "platform/protect/DataProtection.h"

namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

// Each section is a subkey of this; for example, KeyOf(u"Central") gives "Software\Kelo\Central".
constexpr std::u16string_view kBaseKey = u"Software\\Kelo\\";
// Sealed with the password so that only this program's own blobs open.
constexpr std::u16string_view kPasswordEntropy = u"A2E91F07-5C3B-4d9e-81FA-3B6C0D27E594";

std::u16string KeyOf(std::u16string_view section) { return std::u16string(kBaseKey) + std::u16string(section); }

// False when the key does not open or the value is absent. The value's type is not checked here;
// the As* conversions of each caller decide that.
bool ReadValue(Hive root, std::u16string_view section, std::u16string_view name, RegValue* value) {
  RegistryKey key;
  return RegistryKey::Open(root, KeyOf(section), &key) == ERROR_SUCCESS && key.QueryValue(name, value) == ERROR_SUCCESS;
}

// Little-endian UTF-16 bytes, two per unit. For example, u"A" gives {0x41, 0x00}, and with the
// terminator {0x41, 0x00, 0x00, 0x00}.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text, bool withTerminator) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (withTerminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The text of UTF-16 bytes up to the first NUL.
std::u16string TextOf(const std::vector<uint8_t>& bytes) {
  std::u16string text;
  // A trailing odd byte is ignored, and bytes without a NUL yield every whole unit.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

// root_ must start as the user's hive: ReadDword reads through root_, so "MachineInstall" is
// looked up in HKEY_CURRENT_USER before root_ is switched. Only objects constructed later see a
// changed install kind.
CUserSettings::CUserSettings() : root_(Hive::CurrentUser) {
  DWORD machineInstall = 0;
  machineInstall_ = ReadDword(u"Common", u"MachineInstall", &machineInstall) && machineInstall != 0;
  root_ = machineInstall_ ? Hive::LocalMachine : Hive::CurrentUser;
}

// ---- Readers and writers of the value types

bool CUserSettings::ReadDword(std::u16string_view section, std::u16string_view name, DWORD* value) const {
  // True only when the value exists and AsDword accepts it; *value is then set.
  RegValue v;
  return ReadValue(root_, section, name, &v) && v.AsDword(value);
}

bool CUserSettings::ReadFlag(std::u16string_view section, std::u16string_view name, bool defaultValue) const {
  DWORD value = 0;
  // Any DWORD other than 1 reads as off, so a stored 2 gives false. Only a missing value or one
  // AsDword rejects gives the default.
  return ReadDword(section, name, &value) ? value == 1 : defaultValue;
}

DWORD CUserSettings::ReadNumber(std::u16string_view section, std::u16string_view name, DWORD defaultValue) const {
  DWORD value = 0;
  return ReadDword(section, name, &value) ? value : defaultValue;
}

uint64_t CUserSettings::ReadQword(std::u16string_view section, std::u16string_view name,
                                  uint64_t defaultValue) const {
  RegValue v;
  uint64_t value = 0;
  // A value AsQword rejects gives the default, not 0.
  return ReadValue(root_, section, name, &v) && v.AsQword(&value) ? value : defaultValue;
}

std::u16string CUserSettings::ReadText(std::u16string_view section, std::u16string_view name,
                                       std::u16string_view defaultValue) const {
  RegValue v;
  std::u16string text;
  // The default is used only when the read or AsString fails. A text that AsString accepts is
  // returned as it is.
  return ReadValue(root_, section, name, &v) && v.AsString(&text) ? text : std::u16string(defaultValue);
}

HRESULT CUserSettings::Write(std::u16string_view section, std::u16string_view name, const RegValue& value,
                             platform::Secret secret) const {
  HRESULT hr = S_OK;
  // The frame reads hr when the function returns, so hr must hold the final result before each
  // return.
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  RegistryKey key;
  // Create opens the key or makes it, so the first write of a section also works when the key does
  // not exist yet. A refusal at either step becomes E_FAIL, and the store's own error code is not
  // kept.
  if (RegistryKey::Create(root_, KeyOf(section), &key) != ERROR_SUCCESS ||
      key.SetValue(name, value, secret) != ERROR_SUCCESS) {
    hr = E_FAIL;
  }
  return hr;
}

HRESULT CUserSettings::WriteFlag(std::u16string_view section, std::u16string_view name, bool on) const {
  // Flags are written as 0 or 1, which matches the exact-1 test in ReadFlag.
  return Write(section, name, RegValue::Dword(on ? 1 : 0));
}

// Older versions kept one contact setting pair; an unset mode falls back to it.
int CUserSettings::ReadSendEditMode(std::u16string_view name) const {
  DWORD mode = 0;
  // A nonzero stored mode is returned as it is, even outside 1 to 3.
  if (ReadDword(u"Central", name, &mode) && mode != 0) return static_cast<int>(mode);
  DWORD ask = 0;
  // For a mode of 0 or a missing one: "AskForEmptyContactName" missing or equal to 1 gives
  // kShowWhenNeedsAttention. Otherwise "ModifyContactBeforeSend" decides: 1 or missing gives
  // kAlwaysShow, anything else kSendWithoutShowing. For example, Ask=0 and Modify=0 give 1.
  if (!ReadDword(u"Central", u"AskForEmptyContactName", &ask) || ask == 1) return kShowWhenNeedsAttention;
  return ReadNumber(u"Central", u"ModifyContactBeforeSend", 1) == 1 ? kAlwaysShow : kSendWithoutShowing;
}

// ---- Common

DWORD CUserSettings::GetMachineInstall() const {
  RegValue v;
  DWORD value = 0;
  // Read from the user's hive whatever root_ is, the same place the constructor looks. A missing
  // value, or one that is not a DWORD, gives 0.
  return ReadValue(Hive::CurrentUser, u"Common", u"MachineInstall", &v) && v.AsDword(&value) ? value : 0;
}

HRESULT CUserSettings::SetMachineInstall(DWORD value) {
  RegistryKey key;
  // Written to the user's hive. root_ of this and of every existing object stays as it was.
  if (RegistryKey::Create(Hive::CurrentUser, KeyOf(u"Common"), &key) != ERROR_SUCCESS ||
      key.SetValue(u"MachineInstall", RegValue::Dword(value)) != ERROR_SUCCESS) {
    return E_FAIL;
  }
  return S_OK;
}

// ---- Skimmer

bool CUserSettings::GetSkimmerEnabled() const { return ReadFlag(u"Skimmer", u"Enabled", true); }
HRESULT CUserSettings::SetSkimmerEnabled(bool on) { return WriteFlag(u"Skimmer", u"Enabled", on); }
// 60 applies only when the value is missing or not a DWORD; a stored 0 is returned as 0.
DWORD CUserSettings::GetMinScoreVCard() const { return ReadNumber(u"Skimmer", u"minscore-vcard", 60); }
HRESULT CUserSettings::SetMinScoreVCard(DWORD score) {
  return Write(u"Skimmer", u"minscore-vcard", RegValue::Dword(score));
}
std::u16string CUserSettings::GetRegions() const { return ReadText(u"Skimmer", u"Regions", u"us"); }
HRESULT CUserSettings::SetRegions(std::u16string_view regions) {
  return Write(u"Skimmer", u"Regions", RegValue::String(regions));
}

// ---- Reminders

bool CUserSettings::GetRemindersEnabled() const { return ReadFlag(u"Reminders", u"Enabled", true); }
HRESULT CUserSettings::SetRemindersEnabled(bool on) { return WriteFlag(u"Reminders", u"Enabled", on); }
// The reminders plugin keeps its calendar in the user's own hive, whatever the installation.
std::u16string CUserSettings::GetRemindersCalendar() const {
  RegValue v;
  std::u16string text;
  // Read from the user's hive whatever root_ is. Empty when the value is missing or is not text.
  return ReadValue(platform::Hive::CurrentUser, u"Reminders", u"OutlookProfile", &v) && v.AsString(&text) ? text
                                                                                                          : u"";
}
HRESULT CUserSettings::SetRemindersCalendar(std::u16string_view calendar) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  RegistryKey key;
  // Written to the user's hive, the same place the getter reads, so the pair agrees on either
  // install kind.
  if (RegistryKey::Create(platform::Hive::CurrentUser, KeyOf(u"Reminders"), &key) != ERROR_SUCCESS ||
      key.SetValue(u"OutlookProfile", RegValue::String(calendar)) != ERROR_SUCCESS) {
    hr = E_FAIL;
  }
  return hr;
}

// ---- Central

// Off by default here: Ctrl+Shift+V is the paste key of terminals and browsers, and a
// global grab would take it from them.
bool CUserSettings::GetPasteToPhone() const { return ReadFlag(u"Central", u"PasteToPhone", false); }
HRESULT CUserSettings::SetPasteToPhone(bool on) { return WriteFlag(u"Central", u"PasteToPhone", on); }
bool CUserSettings::GetHotTips() const { return ReadFlag(u"Central", u"HotTips", true); }
HRESULT CUserSettings::SetHotTips(bool on) { return WriteFlag(u"Central", u"HotTips", on); }
DWORD CUserSettings::GetNextHotTip() const { return ReadNumber(u"Central", u"NextHotTip", 0); }
HRESULT CUserSettings::SetNextHotTip(DWORD index) {
  return Write(u"Central", u"NextHotTip", RegValue::Dword(index));
}
bool CUserSettings::GetSysTray() const { return ReadFlag(u"Central", u"SysTray", true); }
HRESULT CUserSettings::SetSysTray(bool on) { return WriteFlag(u"Central", u"SysTray", on); }
bool CUserSettings::GetRunInBackground() const {
  // The default is SysTray's current value. With "RunInBackground" unset, SetSysTray(false)
  // therefore also turns this off.
  return ReadFlag(u"Central", u"RunInBackground", GetSysTray());
}
HRESULT CUserSettings::SetRunInBackground(bool on) { return WriteFlag(u"Central", u"RunInBackground", on); }
bool CUserSettings::GetRunAtStartup() const { return ReadFlag(u"Central", u"RunAtStartup", true); }
HRESULT CUserSettings::SetRunAtStartup(bool on) { return WriteFlag(u"Central", u"RunAtStartup", on); }
bool CUserSettings::GetAskForPremiumSend() const { return ReadFlag(u"Central", u"AskForPremiumSend", true); }
HRESULT CUserSettings::SetAskForPremiumSend(bool on) { return WriteFlag(u"Central", u"AskForPremiumSend", on); }
int CUserSettings::GetEditContactBeforeSend() const { return ReadSendEditMode(u"EditContactBeforeSend"); }
HRESULT CUserSettings::SetEditContactBeforeSend(int mode) {
  return Write(u"Central", u"EditContactBeforeSend", RegValue::Dword(static_cast<DWORD>(mode)));
}
int CUserSettings::GetEditMessageBeforeSend() const { return ReadSendEditMode(u"EditMessageBeforeSend"); }
HRESULT CUserSettings::SetEditMessageBeforeSend(int mode) {
  return Write(u"Central", u"EditMessageBeforeSend", RegValue::Dword(static_cast<DWORD>(mode)));
}
bool CUserSettings::GetCheckForUpdates() const { return ReadFlag(u"Central", u"CheckForUpdates", true); }
HRESULT CUserSettings::SetCheckForUpdates(bool on) { return WriteFlag(u"Central", u"CheckForUpdates", on); }
bool CUserSettings::GetShowWizard() const { return ReadFlag(u"Central", u"ShowWizard", true); }
HRESULT CUserSettings::SetShowWizard(bool on) { return WriteFlag(u"Central", u"ShowWizard", on); }
bool CUserSettings::GetInstallSigFiles() const { return ReadFlag(u"Central", u"InstallSigFiles", false); }
HRESULT CUserSettings::SetInstallSigFiles(bool on) { return WriteFlag(u"Central", u"InstallSigFiles", on); }
uint64_t CUserSettings::GetLastUpdateCheck() const { return ReadQword(u"Central", u"LastUpdateCheck", 0); }
HRESULT CUserSettings::SetLastUpdateCheck(uint64_t time) {
  return Write(u"Central", u"LastUpdateCheck", RegValue::Qword(time));
}
uint64_t CUserSettings::GetUpdateCheckInterval() const {
  // 1209600 seconds is 14 × 86400.
  return ReadQword(u"Central", u"UpdateCheckInterval", 1209600);  // 14 days
}
HRESULT CUserSettings::SetUpdateCheckInterval(uint64_t seconds) {
  return Write(u"Central", u"UpdateCheckInterval", RegValue::Qword(seconds));
}
std::u16string CUserSettings::GetRejectedUpdates() const { return ReadText(u"Central", u"RejectedUpdates"); }
HRESULT CUserSettings::SetRejectedUpdates(std::u16string_view serials) {
  return Write(u"Central", u"RejectedUpdates", RegValue::String(serials));
}
std::u16string CUserSettings::GetInstalledUpdates() const { return ReadText(u"Central", u"InstalledUpdates"); }
HRESULT CUserSettings::SetInstalledUpdates(std::u16string_view serials) {
  return Write(u"Central", u"InstalledUpdates", RegValue::String(serials));
}
int32_t CUserSettings::GetCreditsFree() const {
  // A missing value reads as -1: the default DWORD 0xFFFFFFFF cast back to int32_t.
  return static_cast<int32_t>(ReadNumber(u"Central", u"CreditsFree", static_cast<DWORD>(-1)));
}
HRESULT CUserSettings::SetCreditsFree(int32_t credits) {
  // Negative counts survive the round trip: -5 is stored as 0xFFFFFFFB and read back as -5.
  return Write(u"Central", u"CreditsFree", RegValue::Dword(static_cast<DWORD>(credits)));
}
int32_t CUserSettings::GetCreditsPaid() const {
  return static_cast<int32_t>(ReadNumber(u"Central", u"CreditsPaid", static_cast<DWORD>(-1)));
}
HRESULT CUserSettings::SetCreditsPaid(int32_t credits) {
  return Write(u"Central", u"CreditsPaid", RegValue::Dword(static_cast<DWORD>(credits)));
}
std::u16string CUserSettings::GetDemo() const { return ReadText(u"Central", u"Demo"); }
HRESULT CUserSettings::SetDemo(std::u16string_view switches) {
  return Write(u"Central", u"Demo", RegValue::String(switches));
}
std::u16string CUserSettings::GetWebsite() const { return ReadText(u"Central", u"Website", kDefaultWebsite); }
HRESULT CUserSettings::SetWebsite(std::u16string_view address) {
  return Write(u"Central", u"Website", RegValue::String(address));
}
bool CUserSettings::GetLoadPlugins() const { return ReadFlag(u"Central", u"LoadPlugins", true); }
HRESULT CUserSettings::SetLoadPlugins(bool on) { return WriteFlag(u"Central", u"LoadPlugins", on); }
std::u16string CUserSettings::GetPluginDir() const { return ReadText(u"Central", u"PluginDir"); }
HRESULT CUserSettings::SetPluginDir(std::u16string_view folder) {
  return Write(u"Central", u"PluginDir", RegValue::String(folder));
}
std::u16string CUserSettings::GetConfigFile() const { return ReadText(u"Central", u"ConfigFile"); }
HRESULT CUserSettings::SetConfigFile(std::u16string_view file) {
  return Write(u"Central", u"ConfigFile", RegValue::String(file));
}

// ---- API

std::u16string CUserSettings::GetServer() const { return ReadText(u"API", u"Server", kDefaultServer); }
HRESULT CUserSettings::SetServer(std::u16string_view address) {
  return Write(u"API", u"Server", RegValue::String(address));
}
std::u16string CUserSettings::GetBeta() const { return ReadText(u"API", u"Beta"); }
HRESULT CUserSettings::SetBeta(std::u16string_view beta) { return Write(u"API", u"Beta", RegValue::String(beta)); }

// ---- Account

std::u16string CUserSettings::GetUsername() const { return ReadText(u"Account", u"Username"); }
HRESULT CUserSettings::SetUsername(std::u16string_view user) {
  return Write(u"Account", u"Username", RegValue::String(user));
}
bool CUserSettings::GetSavePassword() const { return ReadFlag(u"Account", u"SavePassword", false); }
HRESULT CUserSettings::SetSavePassword(bool on) { return WriteFlag(u"Account", u"SavePassword", on); }

HRESULT CUserSettings::SetAccount(std::u16string_view user, std::u16string_view password) {
  HRESULT hr = S_OK;
  // Unlike Write, this frame is not quiet, so SetAccount leaves its own entry and exit records.
  CTraceFrame frame(&hr, this);
  // The username's result is kept in hr. Each later write replaces hr only while it is still a
  // success, so the first failure is the one returned.
  hr = SetUsername(user);
  if (!GetSavePassword()) {
    // With saving off, a stored password of any kind (sealed blob or older plain text) is
    // overwritten with an empty text.
    const HRESULT cleared = Write(u"Account", u"Password", RegValue::String(u""), platform::Secret::Yes);
    if (SUCCEEDED(hr)) hr = cleared;
    return hr;
  }
  // GetAccount builds the same bytes for Unprotect, so the two must stay equal for a saved
  // password to open.
  const std::vector<uint8_t> entropy = Utf16Bytes(kPasswordEntropy, false);
  std::vector<uint8_t> blob;
  // The password is sealed with its terminator, as older versions stored it.
  if (!platform::DataProtection::Protect(Utf16Bytes(password, true), entropy, &blob)) {
    // Level 3. The result is hr from SetUsername, so a failed seal still returns S_OK when the
    // username was written.
    TraceMessage(3, "CUserSettings::SetAccount: the password could not be protected");
    return hr;  // nothing written: better no saved password than a readable one
  }
  // A password saved in plain text by an older version is replaced here: no copy may stay.
  const HRESULT written =
      Write(u"Account", u"Password", RegValue::Binary(blob.data(), blob.size()), platform::Secret::Yes);
  // The password is stored as REG_BINARY, which GetAccount tells apart from the plain text of
  // older versions.
  if (SUCCEEDED(hr)) hr = written;
  return hr;
}

HRESULT CUserSettings::GetAccount(std::u16string* user, std::u16string* password, bool* keyUnavailable) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // On E_POINTER no output is touched, *keyUnavailable included.
  if (!user || !password) return hr = E_POINTER;
  if (keyUnavailable) *keyUnavailable = false;
  *user = GetUsername();
  password->clear();
  // With saving off the password reads as empty, even if a blob is still stored.
  if (!GetSavePassword()) return hr;
  RegValue stored;
  // A missing password is not an error: S_OK with an empty password.
  if (!ReadValue(root_, u"Account", u"Password", &stored)) return hr;
  // A text value is returned as the password until the next SetAccount seals over it.
  if (stored.AsString(password)) return hr;  // plain text from an older version
  // A value of any other type also gives an empty password and S_OK.
  if (stored.type != platform::REG_BINARY) return hr;
  std::vector<uint8_t> plain;
  platform::DataProtection::Failure failure = platform::DataProtection::Failure::None;
  // On failure the result is still S_OK with an empty password. Only *keyUnavailable tells a
  // failure of the key from any other, and it stays false unless the failure is KeyUnavailable.
  if (platform::DataProtection::Unprotect(stored.data, Utf16Bytes(kPasswordEntropy, false), &plain, &failure)) {
    *password = TextOf(plain);
  } else {
    TraceMessage(3, "CUserSettings::GetAccount: the saved password cannot be unprotected");
    if (keyUnavailable) *keyUnavailable = failure == platform::DataProtection::Failure::KeyUnavailable;
  }
  return hr;
}

// ---- Log

HRESULT CUserSettings::GetLogFilePath(std::u16string* folder) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!folder) return hr = E_POINTER;
  // The base follows the install kind fixed in the constructor: a per-machine install gives
  // CommonAppData() + "/Kelo".
  const std::string base =
      machineInstall_ ? platform::KnownFolders::CommonAppData() : platform::KnownFolders::UserAppData();
  const std::string path = base + "/Kelo";
  // Created with mode 0700 when missing. When that fails, the result is E_UNEXPECTED and *folder
  // is left unchanged.
  if (!platform::KnownFolders::CreateFolders(path, 0700)) return hr = E_UNEXPECTED;
  *folder = Strings::FromUtf8(path);
  return hr;
}

HRESULT CUserSettings::GetLogFilename(std::u16string* path) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!path) return hr = E_POINTER;
  *path = ReadText(u"Log", u"filename");
  if (!path->empty()) return hr;
  std::u16string folder;
  hr = GetLogFilePath(&folder);
  if (FAILED(hr)) return hr;
  *path = folder + u"/kelocentral.log";
  // The result of Write is ignored: the path is returned either way, and a failed store only means
  // it is rebuilt on the next call.
  Write(u"Log", u"filename", RegValue::String(*path));
  return hr;
}
