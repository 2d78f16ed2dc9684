/*
 * Drives the kelo-reg tool as a child process and checks what it does through the platform
 * registry API and through the program's settings reader. Each test makes its own
 * IsolatedEnvironment, so keys written in one test are not seen by the next. Reg runs the tool
 * with a 20-second limit and returns its exit code, capturing its output when asked. The tests
 * cover typed values read back, bad commands that must fail and leave a stored value alone,
 * recursive query and delete, and hand-written settings that CUserSettings must pick up without
 * caching.
 */
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>

using platform::Hive;
using platform::RegistryKey;

namespace {

// Built from the build's binary folder macro, so the tests run the tool from the same build.
const std::string kKeloReg = std::string(KELO_BIN_DIR) + "/kelo-reg";

// Every command tested here treats exit code 0 as success and anything else as failure.
int Reg(const std::vector<std::string>& args, std::string* output = nullptr) {
  return ChildProcess::Run(kKeloReg, args, std::chrono::seconds(20), output);
}

TEST(KeloReg, AddWritesTypedValuesThatTheProgramReads) {
  IsolatedEnvironment env;
  // Each case pairs the tool's type and data text with the RegValue the key must then hold; for
  // example "0xffffffff" must be read as hex into the full 32-bit DWORD.
  const struct {
    std::string type, data;
    platform::RegValue expected;
  } cases[] = {
      {"REG_DWORD", "1", platform::RegValue::Dword(1)},
      {"REG_DWORD", "0xffffffff", platform::RegValue::Dword(0xFFFFFFFF)},
      {"REG_QWORD", "1209600", platform::RegValue::Qword(1209600)},
      {"REG_SZ", "http://127.0.0.1:8080", platform::RegValue::String(u"http://127.0.0.1:8080")},
      {"REG_BINARY", "00ff10", platform::RegValue{platform::REG_BINARY, {0x00, 0xFF, 0x10}}},
  };
  for (const auto& c : cases) {
    // "/f" lets each case overwrite the value left by the case before it under the same name.
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kelo\\Test", "/v", "V", "/t", c.type, "/d", c.data, "/f"}), 0)
        << c.type << " " << c.data;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo\\Test", &key), ERROR_SUCCESS);
    platform::RegValue v;
    // Written as "V" but read as "v": the test relies on value names matching without regard to
    // case.
    ASSERT_EQ(key.QueryValue(u"v", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, c.expected.type) << c.type;
    EXPECT_EQ(v.data, c.expected.data) << c.type;
  }
}

TEST(KeloReg, RefusesBadInputAndKeepsTheStoredValue) {
  IsolatedEnvironment env;
  // A stored value of 1 that every bad command below must leave in place.
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_DWORD", "/d", "1"}), 0);
  // The first entry lacks /f, so an existing value must not be overwritten; the rest are
  // non-numeric data, 0x100000000 which does not fit 32 bits, three hex digits for binary, an
  // unknown type, an unknown hive, a missing key, a missing value and an unknown command.
  const std::vector<std::vector<std::string>> bad = {
      {"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_DWORD", "/d", "2"},  // no /f
      {"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_DWORD", "/d", "x", "/f"},
      {"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_DWORD", "/d", "0x100000000", "/f"},
      {"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_BINARY", "/d", "abc", "/f"},
      {"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_WHATEVER", "/f"},
      {"add", "HKXX\\Software", "/v", "Trace", "/f"},
      {"query", "HKCU\\Software\\Kelo\\Missing"},
      {"delete", "HKCU\\Software\\Kelo\\Log", "/v", "Missing", "/f"},
      {"frobnicate", "HKCU\\Software"},
  };
  for (const auto& args : bad) EXPECT_NE(Reg(args), 0) << args[0] << " " << args.back();
  std::string out;
  // Lower-case "trace" again relies on case-free lookup; the expected line shows a DWORD printed
  // in hex.
  ASSERT_EQ(Reg({"query", "HKCU\\Software\\Kelo\\Log", "/v", "trace"}, &out), 0);
  EXPECT_NE(out.find("Trace    REG_DWORD    0x1"), std::string::npos) << out;
}

TEST(KeloReg, QueryListsValuesAndSubkeysAndDeleteRemovesThem) {
  IsolatedEnvironment env;
  // Without /t the value is expected back as REG_SZ.
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kelo\\Central", "/v", "Website", "/d", "http://x"}), 0);
  // /ve writes the key's unnamed value, which the query lists as "(Default)".
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kelo\\Account", "/ve", "/d", "default"}), 0);
  std::string out;
  // /s recurses, so each subkey's path is printed on its own line with its values indented beneath
  // it.
  ASSERT_EQ(Reg({"query", "HKCU\\Software\\Kelo", "/s"}, &out), 0);
  EXPECT_NE(out.find("HKCU\\Software\\Kelo\\Central\n    Website    REG_SZ    http://x"), std::string::npos) << out;
  EXPECT_NE(out.find("(Default)    REG_SZ    default"), std::string::npos) << out;
  // Deleting the parent with /f must take its subkeys too, so querying it afterwards fails.
  ASSERT_EQ(Reg({"delete", "HKCU\\Software\\Kelo", "/f"}), 0);
  EXPECT_NE(Reg({"query", "HKCU\\Software\\Kelo"}), 0);
}

}  // namespace

#include "core/UserSettings.h"

namespace {

TEST(KeloReg, ASettingChangedByHandIsWhatTheNextReaderSees) {
  IsolatedEnvironment env;
  // Made before the tool changes anything, and starts out with the tray setting on.
  CUserSettings before;
  EXPECT_TRUE(before.GetSysTray());
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kelo\\Central", "/v", "SysTray", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kelo\\API", "/v", "Server", "/d", "http://127.0.0.1:8080/api/http/", "/f"}), 0);
  EXPECT_FALSE(before.GetSysTray());  // nothing cached, even in an object made earlier
  EXPECT_FALSE(CUserSettings().GetRunInBackground());
  EXPECT_EQ(CUserSettings().GetServer(), u"http://127.0.0.1:8080/api/http/");
}

}  // namespace
