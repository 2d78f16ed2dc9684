/*
 * Writes and removes class, ProgID and type-library keys under HKEY_CLASSES_ROOT through
 * RegistryKey and maps each registry error to an HRESULT. Each writer deletes its key tree before
 * rewriting it, so values from an earlier registration do not linger. Each chain of steps stops at
 * the first failure.
 */
#include "platform/com/ClassRegistration.h"

#include "platform/registry/RegistryKey.h"

#include <QString>

namespace platform {
namespace {

// Module paths are UTF-8 but are stored as UTF-16 registry strings.
std::u16string FromPath(const std::string& path) { return QString::fromStdString(path).toStdU16String(); }

HRESULT FromError(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(error)); }

// Creates HKCR\<path> and sets its default value (or the named one).
HRESULT SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value) {
  RegistryKey key;
  LONG error = RegistryKey::Create(Hive::ClassesRoot, path, &key);
  if (error == ERROR_SUCCESS) error = key.SetValue(name, RegValue::String(value));
  return FromError(error);
}

HRESULT DeleteIfPresent(std::u16string_view path) {
  const LONG error = RegistryKey::DeleteTree(Hive::ClassesRoot, path);
  // A missing key counts as already removed, so a fresh registration and a second unregistration
  // both succeed.
  return error == ERROR_FILE_NOT_FOUND ? S_OK : FromError(error);
}

HRESULT RegisterProgId(std::u16string_view progId, const ClassInfo& info, std::u16string_view curVer) {
  if (progId.empty()) return S_OK;
  const std::u16string key(progId);
  // Deleting first drops a CurVer left behind by an earlier registration.
  HRESULT hr = DeleteIfPresent(key);
  if (SUCCEEDED(hr)) hr = SetString(key, u"", info.description);
  if (SUCCEEDED(hr)) hr = SetString(key + u"\\CLSID", u"", info.clsid.ToString());
  // Only the version-independent ProgID gets CurVer, and it names the versioned ProgID.
  if (SUCCEEDED(hr) && !curVer.empty()) hr = SetString(key + u"\\CurVer", u"", curVer);
  return hr;
}

// A ProgID key that another class has taken over since stays.
HRESULT UnregisterProgId(std::u16string_view progId, REFCLSID clsid) {
  if (progId.empty()) return S_OK;
  RegistryKey key;
  std::u16string text;
  GUID named;
  // The key stays only when its CLSID value parses and names another class. A missing or
  // unparseable value lets the key be deleted.
  if (RegistryKey::Open(Hive::ClassesRoot, std::u16string(progId) + u"\\CLSID", &key) == ERROR_SUCCESS &&
      key.QueryString(u"", &text) == ERROR_SUCCESS && GUID::Parse(text, &named) && !(named == clsid))
    return S_OK;
  return DeleteIfPresent(progId);
}

}  // namespace

HRESULT ClassRegistration::RegisterClass(const ClassInfo& info, const std::string& modulePath) {
  // A relative path is refused with E_INVALIDARG before any key is touched.
  if (modulePath.empty() || modulePath.front() != '/') return E_INVALIDARG;
  const std::u16string key = u"CLSID\\" + info.clsid.ToString();
  HRESULT hr = DeleteIfPresent(key);
  if (SUCCEEDED(hr)) hr = SetString(key, u"", info.description);
  if (SUCCEEDED(hr) && !info.progId.empty()) hr = SetString(key + u"\\ProgID", u"", info.progId);
  if (SUCCEEDED(hr) && !info.versionIndependentProgId.empty())
    hr = SetString(key + u"\\VersionIndependentProgID", u"", info.versionIndependentProgId);
  if (SUCCEEDED(hr)) hr = SetString(key + u"\\InprocServer32", u"", FromPath(modulePath));
  if (SUCCEEDED(hr)) hr = SetString(key + u"\\InprocServer32", u"ThreadingModel", info.threadingModel);
  if (SUCCEEDED(hr) && !(info.typeLib == GUID_NULL))
    hr = SetString(key + u"\\TypeLib", u"", info.typeLib.ToString());
  if (SUCCEEDED(hr)) {
    RegistryKey flag;
    // Programmable is an empty key: creating it is all that is needed, and the handle closes with
    // flag.
    hr = FromError(RegistryKey::Create(Hive::ClassesRoot, key + u"\\Programmable", &flag));
  }
  if (SUCCEEDED(hr)) hr = RegisterProgId(info.progId, info, u"");
  if (SUCCEEDED(hr)) hr = RegisterProgId(info.versionIndependentProgId, info, info.progId);
  return hr;
}

HRESULT ClassRegistration::UnregisterClass(const ClassInfo& info) {
  // All three removals run even when one fails; the first failure is the one returned.
  HRESULT hr = UnregisterProgId(info.progId, info.clsid);
  const HRESULT independent = UnregisterProgId(info.versionIndependentProgId, info.clsid);
  if (SUCCEEDED(hr)) hr = independent;
  const HRESULT classKey = DeleteIfPresent(u"CLSID\\" + info.clsid.ToString());
  return SUCCEEDED(hr) ? classKey : hr;
}

HRESULT ClassRegistration::RegisterTypeLib(const TypeLibInfo& info, const std::string& modulePath) {
  if (modulePath.empty() || modulePath.front() != '/') return E_INVALIDARG;
  const std::u16string key = u"TypeLib\\" + info.libId.ToString() + u"\\" + info.version;
  HRESULT hr = DeleteIfPresent(key);
  if (SUCCEEDED(hr)) hr = SetString(key, u"", info.name);
  // The library's path goes under the 0\linux subkey of the version key.
  if (SUCCEEDED(hr)) hr = SetString(key + u"\\0\\linux", u"", FromPath(modulePath));
  if (SUCCEEDED(hr)) hr = SetString(key + u"\\FLAGS", u"", u"0");
  return hr;
}

HRESULT ClassRegistration::UnregisterTypeLib(const TypeLibInfo& info) {
  const std::u16string lib = u"TypeLib\\" + info.libId.ToString();
  HRESULT hr = DeleteIfPresent(lib + u"\\" + info.version);
  // The library's key goes with its last version.
  RegistryKey key;
  std::vector<std::u16string> versions;
  // The library key is deleted only when it opens, lists its subkeys and none are left. If any of
  // these steps fails, the key stays and the earlier result is returned.
  if (SUCCEEDED(hr) && RegistryKey::Open(Hive::ClassesRoot, lib, &key) == ERROR_SUCCESS &&
      key.EnumSubKeys(&versions) == ERROR_SUCCESS && versions.empty())
    hr = DeleteIfPresent(lib);
  return hr;
}

}  // namespace platform
