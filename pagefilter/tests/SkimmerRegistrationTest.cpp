/*
 * Checks that the kelo-regsvr tool writes the filter library's COM and menu entries and removes
 * them again, and that a loader it registered can be made by ProgID and attaches the filter. Each
 * test builds an IsolatedEnvironment before it touches the registry or the session. Registry reads
 * go through Value, which turns a missing key or value into a marker string, so one comparison
 * covers both a present entry and an absent one. The round trip runs twice: once per user, and
 * once with the machine-install flag set, which moves the menu entry from the current user's hive
 * to the local machine's.
 */
#include "core/Strings.h"
#include "pagefilter/SkimmerInterfaces.h"
#include "pagefilter/SkimmerModule.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ComRuntime.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "platform/urlmon/InternetSession.h"

#include <gtest/gtest.h>

using platform::Hive;
using platform::RegistryKey;

namespace {

// Both paths are built from KELO_BIN_DIR, so the tests run the tool and library from the build's
// own output directory.
const std::string kRegsvr = std::string(KELO_BIN_DIR) + "/kelo-regsvr";
const std::string kLibrary = std::string(KELO_BIN_DIR) + "/libSkimmer_IE.so";

// A non-zero exit is reported together with the tool's output, but EXPECT_EQ does not stop the
// test; callers wrap the call in ASSERT_EQ to stop there.
int Regsvr(const std::vector<std::string>& args) {
  std::string output;
  const int code = ChildProcess::Run(kRegsvr, args, std::chrono::seconds(30), &output);
  EXPECT_EQ(code, 0) << output;
  return code;
}

// The value, "<no key>" or "<no value>".
std::u16string Value(Hive hive, const std::u16string& path, const std::u16string& name = u"") {
  RegistryKey key;
  // Any failure to open the key reads as "<no key>", not only a missing key.
  if (RegistryKey::Open(hive, path, &key) != ERROR_SUCCESS) return u"<no key>";
  std::u16string text;
  DWORD number = 0;
  // A string value is tried first and a DWORD second; the DWORD comes back as decimal text, so
  // both kinds compare against one u16string.
  if (key.QueryString(name, &text) == ERROR_SUCCESS) return text;
  if (key.QueryDword(name, &number) == ERROR_SUCCESS) return Strings::FromUtf8(std::to_string(number));
  return u"<no value>";
}

TEST(SkimmerRegistration, RegsvrRoundTripWritesEveryEntryAndRemovesThemAll) {
  const std::u16string library = Strings::FromUtf8(kLibrary);
  const std::u16string helper =
      std::u16string(CSkimmerModule::kHelperObjectsKey) + u"\\" + CLSID_Skimmer_IELDR.ToString();
  for (const bool machine : {false, true}) {
    // A fresh environment for each pass, so the machine pass does not see what the per-user pass
    // wrote or removed.
    IsolatedEnvironment env;
    if (machine) {
      RegistryKey common;
      // The flag is written under the current user before the tool runs, so the tool has to read
      // it from there when it picks the menu's hive.
      ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Common", &common), ERROR_SUCCESS);
      ASSERT_EQ(common.SetValue(u"MachineInstall", platform::RegValue::Dword(1)), ERROR_SUCCESS);
    }
    const Hive menuHive = machine ? Hive::LocalMachine : Hive::CurrentUser;
    const Hive otherHive = machine ? Hive::CurrentUser : Hive::LocalMachine;
    ASSERT_EQ(Regsvr({kLibrary}), 0);

    // The otherHive row expects no key at all: registration writes the menu entry into one hive
    // only.
    const struct {
      Hive hive;
      std::u16string key, name, expected;
    } entries[] = {
        {menuHive, CSkimmerModule::kMenuKey, u"",
         Strings::FromUtf8(std::string(KELO_BIN_DIR) + "/sendtext.htm")},
        {menuHive, CSkimmerModule::kMenuKey, u"Contexts", u"56"},
        {otherHive, CSkimmerModule::kMenuKey, u"", u"<no key>"},
        {Hive::LocalMachine, helper, u"NoExplorer", u""},
        {Hive::ClassesRoot, u"CLSID\\" + CLSID_Skimmer_IE.ToString(), u"", u"Skimmer_IE Class"},
        {Hive::ClassesRoot, u"CLSID\\" + CLSID_Skimmer_IE.ToString() + u"\\InprocServer32", u"", library},
        {Hive::ClassesRoot, u"CLSID\\" + CLSID_Skimmer_IELDR.ToString() + u"\\InprocServer32",
         u"ThreadingModel", u"Apartment"},
        {Hive::ClassesRoot, u"CLSID\\" + CLSID_Skimmer_IELDR.ToString() + u"\\TypeLib", u"",
         LIBID_Skimmer_IELib.ToString()},
        {Hive::ClassesRoot, u"Skimmer_IEDll.Skimmer_IE.1\\CLSID", u"", CLSID_Skimmer_IE.ToString()},
        {Hive::ClassesRoot, u"Skimmer_IELDRDll.Skimmer_IELDR\\CLSID", u"", CLSID_Skimmer_IELDR.ToString()},
        {Hive::ClassesRoot, u"TypeLib\\" + LIBID_Skimmer_IELib.ToString() + u"\\1.0", u"",
         u"Skimmer_IE 1.0 Type Library"},
    };
    for (const auto& e : entries)
      EXPECT_EQ(Value(e.hive, e.key, e.name), e.expected) << Strings::ToUtf8(e.key) << " machine=" << machine;

    // After unregistering, every row must read "<no key>", including the value-only rows, so
    // removal has to delete the keys themselves, not just their values.
    ASSERT_EQ(Regsvr({"-u", kLibrary}), 0);
    for (const auto& e : entries)
      EXPECT_EQ(Value(e.hive, e.key, e.name), u"<no key>")
          << Strings::ToUtf8(e.key) << " machine=" << machine;
  }
}

TEST(SkimmerRegistration, RegisteredLoaderMadeByProgIdPutsTheFilterInFrontOfHttp) {
  IsolatedEnvironment env;
  ASSERT_EQ(Regsvr({kLibrary}), 0);
  CLSID clsid;
  // The ProgID resolves only through the entries that Regsvr wrote in this environment.
  ASSERT_EQ(CLSIDFromProgID(u"Skimmer_IELDRDll.Skimmer_IELDR", &clsid), S_OK);
  ComPtr<IObjectWithSite> loader;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IObjectWithSite, loader.PutVoid()),
            S_OK);
  // Loading the library attached it: other programs can tell it is loaded.
  EXPECT_TRUE(platform::NamedMutex::Exists(u"Kelo.Skimmer_IE"));
  EXPECT_TRUE(platform::NamedMutex::Exists(u"Global\\Kelo.Skimmer_IE"));
  EXPECT_EQ(platform::InternetSession::Instance().HandlerCount(u"http"), 1u);
  // The count is checked only after both SetSite(nullptr) and Reset, so this test does not tell
  // which of the two withdraws the handler.
  EXPECT_EQ(loader->SetSite(nullptr), S_OK);
  loader.Reset();
  EXPECT_EQ(platform::InternetSession::Instance().HandlerCount(u"http"), 0u);
}

}  // namespace
