// kelo-reg: reads and writes the settings store in the form of reg.exe.
//   kelo-reg query  KEY [/v NAME | /ve] [/s]
//   kelo-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   kelo-reg delete KEY [/v NAME | /ve | /va] [/f]
// KEY is written HKCU\Software\Kelo\Log (HKCU, HKLM, HKCR or their long names).
#include "core/Strings.h"
#include "platform/registry/RegistryKey.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

struct Arguments {
  std::string command;
  std::u16string key;
  std::optional<std::u16string> valueName;  // /v NAME, or "" for /ve
  bool allValues = false;                   // /va
  bool recurse = false;                     // /s
  bool force = false;                       // /f
  std::string type = "REG_SZ";
  std::optional<std::string> data;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kelo-reg query KEY [/v NAME | /ve] [/s]\n"
               "       kelo-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
               "       kelo-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
               "KEY: HKCU\\..., HKLM\\... or HKCR\\...; TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD,\n"
               "REG_QWORD, REG_BINARY (hex digits), REG_NONE\n");
  return 2;
}

// The command and flags are case-insensitive and take '/' or '-', so "/V" and "-v" are the same. A
// repeated flag keeps its last value. An unknown flag, or /v, /t or /d with nothing after it,
// makes parsing fail and shows the usage text.
bool ParseArguments(int argc, char** argv, Arguments* a) {
  if (argc < 3) return false;
  a->command = argv[1];
  for (char& c : a->command) c = char(std::tolower(static_cast<unsigned char>(c)));
  a->key = Strings::FromUtf8(argv[2]);
  for (int i = 3; i < argc; ++i) {
    std::string flag = argv[i];
    for (char& c : flag) c = char(std::tolower(static_cast<unsigned char>(c)));
    const bool hasNext = i + 1 < argc;
    if ((flag == "/v" || flag == "-v") && hasNext) {
      a->valueName = Strings::FromUtf8(argv[++i]);
    } else if (flag == "/ve" || flag == "-ve") {
      // An empty name selects the key's default value.
      a->valueName = u"";
    } else if (flag == "/va" || flag == "-va") {
      a->allValues = true;
    } else if (flag == "/s" || flag == "-s") {
      a->recurse = true;
    } else if (flag == "/f" || flag == "-f") {
      a->force = true;
    } else if ((flag == "/t" || flag == "-t") && hasNext) {
      // The type is upper-cased, so "/t reg_dword" becomes "REG_DWORD" before BuildValue compares
      // it.
      a->type = argv[++i];
      for (char& c : a->type) c = char(std::toupper(static_cast<unsigned char>(c)));
    } else if ((flag == "/d" || flag == "-d") && hasNext) {
      a->data = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case platform::REG_SZ: return "REG_SZ";
    case platform::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case platform::REG_BINARY: return "REG_BINARY";
    case platform::REG_DWORD: return "REG_DWORD";
    case platform::REG_QWORD: return "REG_QWORD";
    case platform::REG_NONE: return "REG_NONE";
    default: return "REG_UNKNOWN";
  }
}

// Tries string, then 32-bit, then 64-bit forms; any other value prints as upper-case hex bytes.
// For example, {0x0A, 0xFF} gives "0AFF", and a DWORD of 31 gives "0x1f".
std::string DataText(const RegValue& v) {
  std::u16string text;
  DWORD d = 0;
  uint64_t q = 0;
  char buffer[32];
  if (v.AsString(&text)) return Strings::ToUtf8(text);
  if (v.AsDword(&d)) {
    std::snprintf(buffer, sizeof buffer, "0x%x", d);
    return buffer;
  }
  if (v.AsQword(&q)) {
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(q));
    return buffer;
  }
  std::string hex;
  for (uint8_t b : v.data) {
    std::snprintf(buffer, sizeof buffer, "%02X", b);
    hex += buffer;
  }
  return hex;
}

void PrintValue(const std::u16string& name, const RegValue& v) {
  // An empty value name is the default value and prints as "(Default)", as reg.exe shows it.
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : Strings::ToUtf8(name).c_str(),
              TypeName(v.type), DataText(v).c_str());
}

// Parses the /d text of a number: decimal, or hexadecimal after "0x".
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 also accepts octal after a leading zero, so "010" reads as 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The checks reject, in turn: out-of-range input (errno), trailing characters, a leading '-'
  // (which strtoull would otherwise negate), and values above max. For example, "4294967296" fails
  // for REG_DWORD.
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

bool BuildValue(const Arguments& a, RegValue* v) {
  // Without /d the data is empty: an empty string for the string types, a failure for numbers, and
  // zero bytes for binary.
  const std::string data = a.data.value_or("");
  uint64_t n = 0;
  if (a.type == "REG_SZ" || a.type == "REG_EXPAND_SZ") {
    *v = RegValue::String(Strings::FromUtf8(data),
                          a.type == "REG_SZ" ? platform::REG_SZ : platform::REG_EXPAND_SZ);
  } else if (a.type == "REG_DWORD") {
    if (!ParseNumber(data, 0xFFFFFFFFull, &n)) return false;
    *v = RegValue::Dword(static_cast<DWORD>(n));
  } else if (a.type == "REG_QWORD") {
    if (!ParseNumber(data, ~0ull, &n)) return false;
    *v = RegValue::Qword(n);
  } else if (a.type == "REG_BINARY" || a.type == "REG_NONE") {
    // Data is read as pairs of hex digits, so "0aFF" gives {0x0A, 0xFF}. An odd length or any
    // non-hex character is rejected.
    if (data.size() % 2 != 0) return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < data.size(); i += 2) {
      if (!std::isxdigit(static_cast<unsigned char>(data[i])) ||
          !std::isxdigit(static_cast<unsigned char>(data[i + 1]))) {
        return false;
      }
      bytes.push_back(static_cast<uint8_t>(std::stoi(data.substr(i, 2), nullptr, 16)));
    }
    *v = RegValue::Binary(bytes.data(), bytes.size());
    // REG_NONE is built as binary data and then only its type changes.
    if (a.type == "REG_NONE") v->type = platform::REG_NONE;
  } else {
    return false;
  }
  return true;
}

// path is relative to the hive; display is the key as typed and is used only for printed headings.
// With /v the first value whose name matches, ignoring case, is printed. Otherwise all values are
// printed, then the subkeys: as names, or, with /s, queried recursively, ignoring their exit
// codes.
int QueryKey(Hive hive, const std::u16string& path, const std::u16string& display, const Arguments& a) {
  RegistryKey key;
  if (RegistryKey::Open(hive, path, &key) != ERROR_SUCCESS) {
    return Fail("The system was unable to find the specified registry key or value.");
  }
  std::printf("\n%s\n", Strings::ToUtf8(display).c_str());
  std::vector<std::pair<std::u16string, RegValue>> values;
  key.EnumValues(&values);
  if (a.valueName) {
    for (const auto& [name, v] : values) {
      if (Strings::EqualsNoCase(name, *a.valueName)) {
        PrintValue(name, v);
        return 0;
      }
    }
    return Fail("The system was unable to find the specified registry key or value.");
  }
  for (const auto& [name, v] : values) PrintValue(name, v);
  std::vector<std::u16string> subkeys;
  key.EnumSubKeys(&subkeys);
  for (const auto& sub : subkeys) {
    // An empty path is the hive root, so the child gets no leading backslash.
    const std::u16string childPath = path.empty() ? sub : path + u"\\" + sub;
    const std::u16string childDisplay = display + u"\\" + sub;
    if (a.recurse) {
      QueryKey(hive, childPath, childDisplay, a);
    } else {
      std::printf("%s\n", Strings::ToUtf8(childDisplay).c_str());
    }
  }
  return 0;
}

int Add(Hive hive, const std::u16string& path, const Arguments& a) {
  RegValue value;
  // The value is built before the key is created, so bad /t or /d input does not leave a new key
  // behind.
  if (a.valueName && !BuildValue(a, &value)) return Fail("Invalid type or data for " + a.type + ".");
  RegistryKey key;
  if (RegistryKey::Create(hive, path, &key) != ERROR_SUCCESS) return Fail("Access is denied.");
  // Without /v or /ve, add only creates the key.
  if (a.valueName) {
    RegValue existing;
    // Without /f, an existing value with the same name is refused rather than overwritten.
    if (!a.force && key.QueryValue(*a.valueName, &existing) == ERROR_SUCCESS) {
      return Fail("The value exists; add /f to overwrite it.");
    }
    if (key.SetValue(*a.valueName, value) != ERROR_SUCCESS) return Fail("Access is denied.");
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

int Delete(Hive hive, const std::u16string& path, const Arguments& a) {
  LONG r = ERROR_SUCCESS;
  // With /v and/or /va, the key is opened and the named value and/or every value is deleted; a
  // failure to delete one value under /va is not reported. Without either flag, the key and all
  // its subkeys are deleted.
  if (a.valueName || a.allValues) {
    RegistryKey key;
    r = RegistryKey::Open(hive, path, &key);
    if (r == ERROR_SUCCESS && a.valueName) r = key.DeleteValue(*a.valueName);
    if (r == ERROR_SUCCESS && a.allValues) {
      std::vector<std::pair<std::u16string, RegValue>> values;
      key.EnumValues(&values);
      for (const auto& entry : values) key.DeleteValue(entry.first);
    }
  } else {
    r = RegistryKey::DeleteTree(hive, path);
  }
  // Any failure, opening or deleting, is reported with the same not-found message and exit code 1.
  if (r != ERROR_SUCCESS) {
    return Fail("The system was unable to find the specified registry key or value.");
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  if (!ParseArguments(argc, argv, &a)) return Usage();
  Hive hive;
  std::u16string path;
  // The key text is split into a hive and a path under it; a.key is kept whole for the printed
  // headings.
  if (!platform::ParseRootedKey(a.key, &hive, &path)) return Fail("Invalid key name.");
  // The command was lower-cased while parsing, so "QUERY" works too; an unknown command gives the
  // usage text and exit code 2.
  if (a.command == "query") return QueryKey(hive, path, a.key, a);
  if (a.command == "add") return Add(hive, path, a);
  if (a.command == "delete") return Delete(hive, path, a);
  return Usage();
}
