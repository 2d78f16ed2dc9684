/*
 * Maps registry-style calls onto SettingsStore. Each hive resolves to a store and a path prefix,
 * and the caller's path is canonicalised and joined to that prefix. An opened RegistryKey keeps
 * the store pointer and the full path for its later value calls. RegValue builders and readers
 * convert between C++ values and the little-endian byte layouts Windows uses, with text stored as
 * UTF-16. A RegistryKey without a store, either default-constructed or left by a failed Open or
 * Create, answers its value calls with ERROR_INVALID_HANDLE.
 */
#include "platform/registry/RegistryKey.h"

#include "platform/registry/SettingsStore.h"

#include <cstring>

namespace platform {
namespace {

// "a\\b\c\" → "a\b\c": empty segments carry no meaning in a key path.
std::u16string Canonical(std::u16string_view path) {
  // The key path is walked segment by segment, and the loop runs until start passes the size so
  // the last segment is taken. "a\\b\" splits into "a", "", "b" and "", and dropping the empty
  // ones yields "a\b". An empty or all-separator path yields "", the hive root.
  std::u16string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out.push_back(u'\\');
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// An empty side adds no separator: for HKCR with path "", the result is just "Software\Classes".
std::u16string Join(const std::u16string& prefix, const std::u16string& path) {
  if (prefix.empty()) return path;
  return path.empty() ? prefix : prefix + u"\\" + path;
}

SettingsStore* StoreOf(Hive hive, std::u16string_view path, std::u16string* fullPath) {
  std::u16string prefix;
  // For HKCR, the prefix set by FileOf makes every path land under Software\Classes in the current
  // user's database.
  SettingsStore* store = SettingsStore::ForFile(SettingsStore::FileOf(hive, &prefix));
  *fullPath = Join(prefix, Canonical(path));
  return store;
}

}  // namespace

RegValue RegValue::String(std::u16string_view text, DWORD type) {
  RegValue v;
  v.type = type;
  // Each UTF-16 unit takes two bytes, and resize leaves two zero bytes for the terminating NUL;
  // "ab" becomes the 6 bytes 61 00 62 00 00 00.
  v.data.resize((text.size() + 1) * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    v.data[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    v.data[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return v;
}

RegValue RegValue::Dword(DWORD value) {
  RegValue v;
  v.type = REG_DWORD;
  // The lowest byte is stored first: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return v;
}

RegValue RegValue::Qword(uint64_t value) {
  RegValue v;
  v.type = REG_QWORD;
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return v;
}

RegValue RegValue::Binary(const void* bytes, size_t size) {
  RegValue v;
  v.type = REG_BINARY;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // A null pointer gives an empty value whatever size says.
  if (p) v.data.assign(p, p + size);
  return v;
}

bool RegValue::AsString(std::u16string* text) const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  text->clear();
  // Only whole code units are read, so an odd trailing byte is ignored. The first zero unit ends
  // the text, and data without a terminator still yields all of its units.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text->push_back(c);
  }
  return true;
}

bool RegValue::AsDword(DWORD* value) const {
  if (type != REG_DWORD || data.size() != 4) return false;
  *value = 0;
  // Rebuilds the number from the highest byte down, undoing Dword's order: 78 56 34 12 gives
  // 0x12345678.
  for (int i = 3; i >= 0; --i) *value = (*value << 8) | data[size_t(i)];
  return true;
}

bool RegValue::AsQword(uint64_t* value) const {
  if (type != REG_QWORD || data.size() != 8) return false;
  *value = 0;
  for (int i = 7; i >= 0; --i) *value = (*value << 8) | data[size_t(i)];
  return true;
}

LONG RegistryKey::Open(Hive hive, std::u16string_view path, RegistryKey* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  *key = RegistryKey();
  std::u16string full;
  SettingsStore* store = StoreOf(hive, path, &full);
  bool exists = false;
  // KeyExists reports a missing database file as a key that does not exist, which gives
  // ERROR_FILE_NOT_FOUND here. The empty path, the hive root, always exists.
  const LONG r = store->KeyExists(full, &exists);
  if (r != ERROR_SUCCESS) return r;
  if (!exists) return ERROR_FILE_NOT_FOUND;
  key->store_ = store;
  key->path_ = full;
  return ERROR_SUCCESS;
}

LONG RegistryKey::Create(Hive hive, std::u16string_view path, RegistryKey* key, bool* created) {
  if (!key) return ERROR_INVALID_PARAMETER;
  *key = RegistryKey();
  std::u16string full;
  SettingsStore* store = StoreOf(hive, path, &full);
  bool wasCreated = false;
  const LONG r = store->CreateKey(full, &wasCreated);
  if (r != ERROR_SUCCESS) return r;
  // created is optional; Create of the hive root reports false.
  if (created) *created = wasCreated;
  key->store_ = store;
  key->path_ = full;
  return ERROR_SUCCESS;
}

LONG RegistryKey::DeleteTree(Hive hive, std::u16string_view path) {
  std::u16string full;
  SettingsStore* store = StoreOf(hive, path, &full);
  return store->DeleteTree(full);
}

LONG RegistryKey::QueryValue(std::u16string_view name, RegValue* value) const {
  if (!store_ || !value) return ERROR_INVALID_HANDLE;
  return store_->QueryValue(path_, name, value);
}

LONG RegistryKey::SetValue(std::u16string_view name, const RegValue& value, Secret secret) {
  if (!store_) return ERROR_INVALID_HANDLE;
  const LONG result = store_->SetValue(path_, name, value);
  // Scrub runs only after a successful change marked secret, and its result then becomes the
  // return value.
  return result == ERROR_SUCCESS && secret == Secret::Yes ? store_->Scrub() : result;
}

LONG RegistryKey::DeleteValue(std::u16string_view name, Secret secret) {
  if (!store_) return ERROR_INVALID_HANDLE;
  const LONG result = store_->DeleteValue(path_, name);
  return result == ERROR_SUCCESS && secret == Secret::Yes ? store_->Scrub() : result;
}

LONG RegistryKey::EnumValues(std::vector<std::pair<std::u16string, RegValue>>* values) const {
  if (!store_ || !values) return ERROR_INVALID_HANDLE;
  return store_->EnumValues(path_, values);
}

LONG RegistryKey::EnumSubKeys(std::vector<std::u16string>* names) const {
  if (!store_ || !names) return ERROR_INVALID_HANDLE;
  return store_->EnumSubKeys(path_, names);
}

LONG RegistryKey::QueryString(std::u16string_view name, std::u16string* text) const {
  RegValue v;
  const LONG r = QueryValue(name, &v);
  if (r != ERROR_SUCCESS) return r;
  // A value of another type reads as ERROR_FILE_NOT_FOUND, the same as an absent one.
  return v.AsString(text) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegistryKey::QueryDword(std::u16string_view name, DWORD* value) const {
  RegValue v;
  const LONG r = QueryValue(name, &v);
  if (r != ERROR_SUCCESS) return r;
  return v.AsDword(value) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegistryKey::QueryQword(std::u16string_view name, uint64_t* value) const {
  RegValue v;
  const LONG r = QueryValue(name, &v);
  if (r != ERROR_SUCCESS) return r;
  return v.AsQword(value) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

bool ParseRootedKey(std::u16string_view text, Hive* hive, std::u16string* path) {
  const size_t slash = text.find(u'\\');
  const std::u16string_view root = text.substr(0, slash);
  // The root segment is matched against the short and the long name, folding only ASCII lowercase
  // letters; "hkcu" and "HKEY_current_user" both select CurrentUser.
  auto is = [&](std::u16string_view a, std::u16string_view b) {
    // A quick length check: the root must be as long as one of the two names.
    if (root.size() != a.size() && root.size() != b.size()) return false;
    auto eq = [&](std::u16string_view w) {
      if (w.size() != root.size()) return false;
      for (size_t i = 0; i < w.size(); ++i) {
        char16_t c = root[i];
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        if (c != w[i]) return false;
      }
      return true;
    };
    return eq(a) || eq(b);
  };
  if (is(u"HKCU", u"HKEY_CURRENT_USER")) {
    *hive = Hive::CurrentUser;
  } else if (is(u"HKLM", u"HKEY_LOCAL_MACHINE")) {
    *hive = Hive::LocalMachine;
  } else if (is(u"HKCR", u"HKEY_CLASSES_ROOT")) {
    *hive = Hive::ClassesRoot;
  } else {
    return false;
  }
  *path = slash == std::u16string_view::npos ? std::u16string() : std::u16string(text.substr(slash + 1));
  return true;
}

}  // namespace platform
