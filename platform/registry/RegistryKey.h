#pragma once
// The settings store with the semantics of the Windows registry: keys are paths of
// segments separated by "\", key and value names compare without regard to case, values
// keep their type. Each hive is one SQLite database, so several processes read and write
// it at once without losing a write, and nothing is cached: a value written by one
// process is what the next reader in any process sees.
//
//   HKEY_CURRENT_USER   $XDG_CONFIG_HOME/kelo/registry.db
//   HKEY_LOCAL_MACHINE  $KELO_MACHINE_DIR/registry.db
//   HKEY_CLASSES_ROOT   the subtree Software\Classes of HKEY_CURRENT_USER
//
// Results are Win32 error numbers, as the registry functions return them.
#include "platform/WinTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class Hive { CurrentUser, LocalMachine, ClassesRoot };

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD ERROR_KEY_DELETED = 1018;

// A typed value with the bytes Windows would store: texts as UTF-16LE with their
// terminating NUL, DWORD and QWORD little-endian.
struct RegValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;

  static RegValue String(std::u16string_view text, DWORD type = REG_SZ);
  static RegValue Dword(DWORD value);
  static RegValue Qword(uint64_t value);
  static RegValue Binary(const void* bytes, size_t size);

  // Readers accept only their own type (and the exact size for numbers).
  bool AsString(std::u16string* text) const;  // REG_SZ or REG_EXPAND_SZ, up to the first NUL
  bool AsDword(DWORD* value) const;
  bool AsQword(uint64_t* value) const;
};

class SettingsStore;

// Whether the value that a change replaces or removes must leave no copy on disk (a
// password): the change then also empties the store's write-ahead log into the database,
// waiting for readers in other processes up to the store's busy time-out.
enum class Secret { No, Yes };

class RegistryKey {
 public:
  RegistryKey() = default;

  // Opens an existing key: ERROR_FILE_NOT_FOUND when it does not exist.
  static LONG Open(Hive hive, std::u16string_view path, RegistryKey* key);
  // Opens the key, creating it and every missing parent; *created tells which happened.
  static LONG Create(Hive hive, std::u16string_view path, RegistryKey* key, bool* created = nullptr);
  // Removes the key with all its subkeys and values (reg.exe delete /f).
  static LONG DeleteTree(Hive hive, std::u16string_view path);

  bool IsOpen() const { return store_ != nullptr; }
  const std::u16string& Path() const { return path_; }

  // "" names the key's default value. ERROR_FILE_NOT_FOUND when the value is missing.
  LONG QueryValue(std::u16string_view name, RegValue* value) const;
  LONG SetValue(std::u16string_view name, const RegValue& value, Secret secret = Secret::No);
  LONG DeleteValue(std::u16string_view name, Secret secret = Secret::No);
  // Values and subkeys in order of their names (without regard to case).
  LONG EnumValues(std::vector<std::pair<std::u16string, RegValue>>* values) const;
  LONG EnumSubKeys(std::vector<std::u16string>* names) const;

  // Typed shortcuts: a missing value or one of another type reads as ERROR_FILE_NOT_FOUND.
  LONG QueryString(std::u16string_view name, std::u16string* text) const;
  LONG QueryDword(std::u16string_view name, DWORD* value) const;
  LONG QueryQword(std::u16string_view name, uint64_t* value) const;

 private:
  SettingsStore* store_ = nullptr;
  std::u16string path_;       // canonical path inside the database
};

// Splits "HKCU\Software\Kelo" (HKCU, HKLM, HKCR or their long names) into hive and path.
bool ParseRootedKey(std::u16string_view text, Hive* hive, std::u16string* path);

}  // namespace platform
