#pragma once
// Writes and removes the registry entries of an in-process class and of a type library,
// in the layout the class loader reads: HKEY_CLASSES_ROOT\CLSID\{...} with its ProgIDs and
// InprocServer32 (the library's absolute path), HKEY_CLASSES_ROOT\<ProgID>\CLSID for each
// ProgID, and HKEY_CLASSES_ROOT\TypeLib\{...}\<version>.
#include "platform/com/Guid.h"

#include <string>

namespace platform {

struct ClassInfo {
  CLSID clsid;
  std::u16string description;
  std::u16string progId;                    // versioned, "Lib.Class.1"
  std::u16string versionIndependentProgId;  // "Lib.Class"
  GUID typeLib;
  std::u16string threadingModel = u"Apartment";
};

struct TypeLibInfo {
  GUID libId;
  std::u16string version;  // "1.0"
  std::u16string name;
};

class ClassRegistration {
 public:
  // Replaces the class key whole and (re)writes both ProgID keys. The path is the library's
  // absolute path. A failed write returns HRESULT_FROM_WIN32 of the registry's error.
  static HRESULT RegisterClass(const ClassInfo& info, const std::string& modulePath);
  // Removes the class key and the ProgID keys that still name this class; S_OK when none
  // existed.
  static HRESULT UnregisterClass(const ClassInfo& info);

  static HRESULT RegisterTypeLib(const TypeLibInfo& info, const std::string& modulePath);
  static HRESULT UnregisterTypeLib(const TypeLibInfo& info);
};

}  // namespace platform
