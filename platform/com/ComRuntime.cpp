/*
 * Resolves class objects from a process-wide list of offered factories first, and otherwise by
 * loading the library the registry names for the class. The list lives in one Offers behind a
 * mutex. RegisterClassObject adds an entry holding a reference, and RevokeClassObject removes the
 * entry and releases it. Lookups take their own reference under the lock, so a concurrent revoke
 * cannot free the object in between.
 */
#include "platform/com/ComRuntime.h"

#include "platform/com/ComPtr.h"
#include "platform/com/InprocServer.h"
#include "platform/registry/RegistryKey.h"

#include <QString>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Offer {
  DWORD cookie;
  CLSID clsid;
  IUnknown* factory;
};

struct Offers {
  std::mutex lock;
  std::vector<Offer> list;
  DWORD nextCookie = 1;
};

Offers& TheOffers() {
  // The list is allocated and never deleted, so it outlives static destruction and lookups made
  // during shutdown still find it.
  static auto* offers = new Offers;
  return *offers;
}

// A reference to the newest class object this process offers for the class, or null.
IUnknown* OfferedFactory(REFCLSID clsid) {
  Offers& offers = TheOffers();
  std::lock_guard<std::mutex> guard(offers.lock);
  // Searching from the back returns the newest offer for a class.
  for (auto it = offers.list.rbegin(); it != offers.list.rend(); ++it) {
    if (it->clsid == clsid) {
      it->factory->AddRef();
      return it->factory;
    }
  }
  return nullptr;
}

HRESULT ServerPath(REFCLSID clsid, std::string* path) {
  RegistryKey key;
  if (RegistryKey::Open(Hive::ClassesRoot, u"CLSID\\" + clsid.ToString() + u"\\InprocServer32", &key) !=
      ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  std::u16string text;
  if (key.QueryString(u"", &text) != ERROR_SUCCESS || text.empty()) return REGDB_E_CLASSNOTREG;
  *path = QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
  return S_OK;
}

}  // namespace

HRESULT ComRuntime::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Adopt takes over the reference OfferedFactory added. It is released when this branch returns,
  // after QueryInterface has taken its own.
  if (ComPtr<IUnknown> offered = ComPtr<IUnknown>::Adopt(OfferedFactory(clsid)))
    return offered->QueryInterface(iid, object);
  std::string path;
  HRESULT hr = ServerPath(clsid, &path);
  if (FAILED(hr)) return hr;
  InprocServer server;
  hr = InprocServer::Load(path, &server);
  if (FAILED(hr)) return hr;
  // A library that loads but lacks DllGetClassObject cannot make the class.
  if (!server.getClassObject) return CO_E_ERRORINDLL;
  return server.getClassObject(clsid, iid, object);
}

HRESULT ComRuntime::CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = GetClassObject(clsid, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, object);
}

HRESULT ComRuntime::ClsidFromProgId(std::u16string_view progId, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  RegistryKey key;
  std::u16string text;
  if (progId.empty() ||
      RegistryKey::Open(Hive::ClassesRoot, std::u16string(progId) + u"\\CLSID", &key) != ERROR_SUCCESS ||
      key.QueryString(u"", &text) != ERROR_SUCCESS || !GUID::Parse(text, clsid))
    return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT ComRuntime::ClsidFromString(std::u16string_view text, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  // Text starting with a brace must be a whole GUID; anything else is looked up as a ProgID.
  if (!text.empty() && text.front() == u'{') return GUID::Parse(text, clsid) ? S_OK : CO_E_CLASSSTRING;
  return ClsidFromProgId(text, clsid);
}

HRESULT ComRuntime::RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD* cookie) {
  if (!factory || !cookie) return E_POINTER;
  Offers& offers = TheOffers();
  std::lock_guard<std::mutex> guard(offers.lock);
  factory->AddRef();
  *cookie = offers.nextCookie++;
  offers.list.push_back({*cookie, clsid, factory});
  return S_OK;
}

HRESULT ComRuntime::RevokeClassObject(DWORD cookie) {
  IUnknown* factory = nullptr;
  {
    Offers& offers = TheOffers();
    std::lock_guard<std::mutex> guard(offers.lock);
    for (auto it = offers.list.begin(); it != offers.list.end(); ++it) {
      if (it->cookie == cookie) {
        factory = it->factory;
        offers.list.erase(it);
        break;
      }
    }
  }
  // An unknown or already revoked cookie gives E_INVALIDARG.
  if (!factory) return E_INVALIDARG;
  factory->Release();  // outside the lock: the last release may run any code
  return S_OK;
}

}  // namespace platform
