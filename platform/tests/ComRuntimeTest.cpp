/*
 * Tests GUID text parsing and the COM runtime's registry-driven object creation. Each test that
 * touches the registry first creates an IsolatedEnvironment, registers the test in-process library
 * through its own export, and then inspects keys under the classes root or creates objects through
 * CoCreateInstance. Beyond the normal path, the tests map each way a class can fail to load to its
 * own HRESULT and show that a class object offered in-process takes precedence until it is
 * revoked. They also check that unregistering leaves alone a ProgID that now names another class.
 * The helpers reduce registry reads and object creation to plain values that assertions compare.
 */
#include "platform/com/ClassRegistration.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/InprocServer.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/inproc/TestServer.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>

using platform::ComRuntime;
using platform::Hive;
using platform::InprocServer;
using platform::RegistryKey;

namespace {

const std::string kTestServer = std::string(KELO_BIN_DIR) + "/libkelo_test_inproc.so";
const std::string kPlatformLibrary = std::string(KELO_BIN_DIR) + "/libkeloplatform.so";

// Copies each byte into one char16_t, so it is only correct for ASCII text such as the build
// directory path.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Returns the sentinels "<no key>" or "<no value>" instead of failing, so a test can assert
// absence with EXPECT_EQ; an empty name reads the key's default value.
std::u16string ClassesValue(const std::u16string& path, const std::u16string& name = u"") {
  RegistryKey key;
  std::u16string text;
  if (RegistryKey::Open(Hive::ClassesRoot, path, &key) != ERROR_SUCCESS) return u"<no key>";
  if (key.QueryString(name, &text) != ERROR_SUCCESS) return u"<no value>";
  return text;
}

// A library that lacks the registerServer export yields E_FAIL rather than a crash.
HRESULT RegisterTestServer() {
  InprocServer server;
  const HRESULT hr = InprocServer::Load(kTestServer, &server);
  if (FAILED(hr)) return hr;
  return server.registerServer ? server.registerServer() : E_FAIL;
}

// Failure HRESULTs from creation come back unchanged, which lets the failure cases compare them
// directly with the expected codes.
HRESULT NumberOf(REFCLSID clsid, int32_t* number) {
  ComPtr<ITestNumber> object;
  const HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestNumber, object.PutVoid());
  if (FAILED(hr)) return hr;
  return object->GetNumber(number);
}

TEST(Guid, TextFormRoundTripsAndRejectsMalformedText) {
  GUID g;
  ASSERT_TRUE(GUID::Parse(u"{79eac9e2-baf9-11ce-8c82-00aa004ba90b}", &g));
  EXPECT_EQ(g.Data1, 0x79EAC9E2u);
  EXPECT_EQ(g.Data4[7], 0x0B);
  // ToString writes uppercase hex, so lowercase input round-trips by value but not character for
  // character.
  EXPECT_EQ(g.ToString(), u"{79EAC9E2-BAF9-11CE-8C82-00AA004BA90B}");
  // Each bad form breaks one rule: empty text, missing braces, one digit short, a trailing
  // character, a wrong separator, a non-hex digit, and a dash in the wrong place.
  for (const char16_t* bad :
       {u"", u"79EAC9E2-BAF9-11CE-8C82-00AA004BA90B", u"{79EAC9E2-BAF9-11CE-8C82-00AA004BA90}",
        u"{79EAC9E2-BAF9-11CE-8C82-00AA004BA90BX}", u"{79EAC9E2XBAF9-11CE-8C82-00AA004BA90B}",
        u"{79EAC9G2-BAF9-11CE-8C82-00AA004BA90B}", u"{79EAC9E2-BAF9-11CE-8C8200-AA004BA90B}"}) {
    // The narrowing copy is only readable because every case is ASCII.
    EXPECT_FALSE(GUID::Parse(bad, &g)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  }
}

TEST(ComRuntime, RegisteredLibraryMakesObjectsByClassAndByProgId) {
  IsolatedEnvironment env;
  ASSERT_EQ(RegisterTestServer(), S_OK);
  const std::u16string key = u"CLSID\\" + CLSID_TestNumber.ToString();
  EXPECT_EQ(ClassesValue(key + u"\\InprocServer32"), Widen(kTestServer));
  EXPECT_EQ(ClassesValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(ClassesValue(u"KeloTest.Number\\CurVer"), u"KeloTest.Number.1");

  int32_t number = 0;
  ASSERT_EQ(NumberOf(CLSID_TestNumber, &number), S_OK);
  EXPECT_EQ(number, kTestNumber);
  // The versioned name, the version-independent name and a differently cased name must all resolve
  // to the same class.
  for (const char16_t* progId : {u"KeloTest.Number.1", u"KeloTest.Number", u"keloTEST.number"}) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestNumber);
  }
}

TEST(ComRuntime, ClassesThatCannotBeMadeGiveTheirOwnResult) {
  IsolatedEnvironment env;
  // {00000000-0000-0000-0000-0000000000AA}, a class with a key that names various libraries.
  const CLSID other{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xAA}};
  const struct {
    const char* what;
    std::u16string server;  // empty: no class key at all
    HRESULT expected;
  } cases[] = {
      {"not registered", u"", REGDB_E_CLASSNOTREG},
      {"library missing", u"/nonexistent/libnothing.so", CO_E_DLLNOTFOUND},
      {"relative path", u"libkelo_test_inproc.so", CO_E_DLLNOTFOUND},
      {"no exports", Widen(kPlatformLibrary), CO_E_ERRORINDLL},
      {"library lacks the class", Widen(kTestServer), CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const auto& c : cases) {
    // Clearing the whole CLSID tree before each case keeps a server path written by the previous
    // case from leaking in; the "not registered" case depends on it.
    RegistryKey::DeleteTree(Hive::ClassesRoot, u"CLSID");
    if (!c.server.empty()) {
      RegistryKey key;
      ASSERT_EQ(
          RegistryKey::Create(Hive::ClassesRoot, u"CLSID\\" + other.ToString() + u"\\InprocServer32", &key),
          ERROR_SUCCESS);
      ASSERT_EQ(key.SetValue(u"", platform::RegValue::String(c.server)), ERROR_SUCCESS);
    }
    int32_t number = 0;
    // A bare file name is expected to fail as not found even though that file exists in the build
    // directory.
    EXPECT_EQ(NumberOf(other, &number), c.expected) << c.what;
  }
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"KeloTest.Missing", &clsid), CO_E_CLASSSTRING);
  // An unknown ProgID and text that is not a GUID both give CO_E_CLASSSTRING.
  EXPECT_EQ(CLSIDFromString(u"{not a guid}", &clsid), CO_E_CLASSSTRING);
}

// A class object this process offers stands in front of the registered library until it
// is revoked.
class OfferedFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Never deletes, because the object lives on the test's stack; the count only lets the test
  // check that the runtime's AddRef and Release calls balance.
  ULONG Release() override { return --refs; }
  // E_ABORT is a result the registered library never gives, so seeing it proves that this object,
  // and not the library, served the request.
  HRESULT CreateInstance(IUnknown*, REFIID, void** object) override {
    *object = nullptr;
    ++made;
    return E_ABORT;
  }
  HRESULT LockServer(int32_t) override { return S_OK; }
  // Starts at 1 for the stack owner, so a value of 2 after registration means the runtime holds
  // exactly one reference.
  ULONG refs = 1;
  int made = 0;
};

TEST(ComRuntime, OfferedClassObjectComesFirstUntilRevoked) {
  IsolatedEnvironment env;
  ASSERT_EQ(RegisterTestServer(), S_OK);
  OfferedFactory offered;
  DWORD cookie = 0;
  ASSERT_EQ(ComRuntime::RegisterClassObject(CLSID_TestNumber, &offered, &cookie), S_OK);
  EXPECT_EQ(offered.refs, 2u);
  int32_t number = 0;
  EXPECT_EQ(NumberOf(CLSID_TestNumber, &number), E_ABORT);
  EXPECT_EQ(offered.made, 1);
  // Revoking must drop the runtime's reference, and a reused cookie is then unknown and gets
  // E_INVALIDARG.
  ASSERT_EQ(ComRuntime::RevokeClassObject(cookie), S_OK);
  EXPECT_EQ(offered.refs, 1u);
  EXPECT_EQ(ComRuntime::RevokeClassObject(cookie), E_INVALIDARG);
  // With the offer gone, creation falls back to the registered library and succeeds.
  EXPECT_EQ(NumberOf(CLSID_TestNumber, &number), S_OK);
}

TEST(ClassRegistration, UnregisterRemovesItsKeysButNotAProgIdAnotherClassTookOver) {
  IsolatedEnvironment env;
  ASSERT_EQ(RegisterTestServer(), S_OK);
  // Another class now answers to the versioned ProgID.
  RegistryKey key;
  // Points the versioned ProgID at a different class before unregistering.
  ASSERT_EQ(RegistryKey::Create(Hive::ClassesRoot, u"KeloTest.Number.1\\CLSID", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"", platform::RegValue::String(u"{00000000-0000-0000-0000-0000000000BB}")),
            ERROR_SUCCESS);

  InprocServer server;
  ASSERT_EQ(InprocServer::Load(kTestServer, &server), S_OK);
  ASSERT_EQ(server.unregisterServer(), S_OK);
  EXPECT_EQ(ClassesValue(u"CLSID\\" + CLSID_TestNumber.ToString()), u"<no key>");
  EXPECT_EQ(ClassesValue(u"KeloTest.Number"), u"<no key>");
  // Unregistration removes the ProgID only while it still names this class, so the taken-over key
  // survives.
  EXPECT_EQ(ClassesValue(u"KeloTest.Number.1\\CLSID"), u"{00000000-0000-0000-0000-0000000000BB}");
  EXPECT_EQ(server.unregisterServer(), S_OK);  // a second time finds nothing to remove
  int32_t number = 0;
  EXPECT_EQ(NumberOf(CLSID_TestNumber, &number), REGDB_E_CLASSNOTREG);
}

}  // namespace
