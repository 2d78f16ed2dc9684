// A small in-process server for the class loader's and kelo-regsvr's tests: one class
// whose objects hand out a number, registered under a test ProgID. KELO_TEST_REGISTER_FAIL
// in the environment makes registration fail, for the error path.
#include "platform/tests/inproc/TestServer.h"
#include "platform/com/ClassRegistration.h"
#include "platform/com/InprocServer.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Counts TestNumber objects that are alive; DllCanUnloadNow reports S_OK only when it reaches
// zero.
std::atomic<int> liveObjects{0};

class TestNumber final : public ITestNumber {
 public:
  TestNumber() { ++liveObjects; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // *object is cleared first, so a caller asking for any other interface gets null along with
    // E_NOINTERFACE.
    if (!(iid == IID_IUnknown) && !(iid == IID_ITestNumber)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<ITestNumber*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    // The destructor is private, so the last Release is the only way an object is deleted, and
    // that deletion also lowers liveObjects.
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetNumber(int32_t* number) override {
    if (!number) return E_POINTER;
    *number = kTestNumber;
    return S_OK;
  }

 private:
  ~TestNumber() { --liveObjects; }
  std::atomic<ULONG> refs_{1};
};

class TestFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The factory is a static object: counting is not needed.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Aggregation is refused; only plain objects are made.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* number = new (std::nothrow) TestNumber;
    if (!number) return E_OUTOFMEMORY;
    // The object starts with one reference; a successful QueryInterface raises it to 2, and the
    // Release below drops it back to 1, which the caller now owns. If QueryInterface fails, the
    // count goes from 1 to 0, the object is deleted and liveObjects is restored.
    const HRESULT hr = number->QueryInterface(iid, object);
    number->Release();
    return hr;
  }
  HRESULT LockServer(int32_t) override { return S_OK; }
};

TestFactory factory;

platform::ClassInfo TestClass() {
  // Shared by registration and unregistration, so both name the same class.
  return {CLSID_TestNumber, u"Kelo Test Number", u"KeloTest.Number.1", u"KeloTest.Number", GUID_NULL};
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Any other class id is refused before the factory is consulted.
  if (!(clsid == CLSID_TestNumber)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return liveObjects == 0 ? S_OK : S_FALSE; }

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  // Only whether the variable is set matters, not its value.
  if (std::getenv("KELO_TEST_REGISTER_FAIL")) return static_cast<HRESULT>(0x80070005);
  // ModulePath is given the address of a function in this library and resolves the module's path
  // from it.
  return platform::ClassRegistration::RegisterClass(
      TestClass(), platform::InprocServer::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return platform::ClassRegistration::UnregisterClass(TestClass());
}
}
