/*
 * Runs the kelo-regsvr tool on a test in-process library and checks the class registration it
 * leaves under the classes root. Regsvr starts the tool as a child process with a 20-second limit
 * and returns its exit code, and ClassKeyExists reports whether the test class's CLSID key can be
 * opened. One test registers and then unregisters; the other checks that each failure exits
 * non-zero with its result code or usage text on standard error, and that a failed register leaves
 * no class key.
 */
#include "platform/registry/RegistryKey.h"
#include "platform/tests/inproc/TestServer.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>
#include <cstdlib>

using platform::Hive;
using platform::RegistryKey;

namespace {

const std::string kRegsvr = std::string(KELO_BIN_DIR) + "/kelo-regsvr";
const std::string kTestServer = std::string(KELO_BIN_DIR) + "/libkelo_test_inproc.so";

int Regsvr(const std::vector<std::string>& args, std::string* output = nullptr) {
  return ChildProcess::Run(kRegsvr, args, std::chrono::seconds(20), output);
}

// Presence is judged only by whether the key opens.
bool ClassKeyExists() {
  RegistryKey key;
  return RegistryKey::Open(Hive::ClassesRoot, u"CLSID\\" + CLSID_TestNumber.ToString(), &key) ==
         ERROR_SUCCESS;
}

TEST(KeloRegsvr, RegistersAndUnregistersALibrary) {
  IsolatedEnvironment env;
  ASSERT_EQ(Regsvr({kTestServer}), 0);
  RegistryKey key;
  std::u16string path;
  ASSERT_EQ(RegistryKey::Open(Hive::ClassesRoot,
                              u"CLSID\\" + CLSID_TestNumber.ToString() + u"\\InprocServer32", &key),
            ERROR_SUCCESS);
  // The empty name reads the key's unnamed value, which must hold the library path exactly as
  // given on the command line.
  ASSERT_EQ(key.QueryString(u"", &path), ERROR_SUCCESS);
  // Widens each byte to a char16_t, which matches only while the path is ASCII.
  EXPECT_EQ(path, std::u16string(kTestServer.begin(), kTestServer.end()));
  ASSERT_EQ(Regsvr({"-u", kTestServer}), 0);
  EXPECT_FALSE(ClassKeyExists());
}

TEST(KeloRegsvr, FailuresExitNonZeroWithTheResultOnStandardError) {
  IsolatedEnvironment env;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // on standard error
  } cases[] = {
      {"missing library", {"/nonexistent/lib.so"}, "0x800401F8"},
      {"not a library", {KELO_SOURCE_DIR "/README.md"}, "0x800401F8"},
      {"no exports", {std::string(KELO_BIN_DIR) + "/libkeloplatform.so"}, "0x800401F9"},
      {"usage", {}, "usage"},
      {"usage, two libraries", {kTestServer, kTestServer}, "usage"},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_NE(Regsvr(c.args, &output), 0) << c.what;
    EXPECT_NE(output.find(c.expected), std::string::npos) << c.what << ": " << output;
  }
  // Inherited by the child; the test expects the library's register call to fail with the code
  // checked below while it is set.
  setenv("KELO_TEST_REGISTER_FAIL", "1", 1);
  std::string output;
  EXPECT_EQ(Regsvr({kTestServer}, &output), 1);
  // Cleared straight after the run so it cannot reach later tests.
  unsetenv("KELO_TEST_REGISTER_FAIL");
  EXPECT_NE(output.find("DllRegisterServer failed: 0x80070005"), std::string::npos) << output;
  // A failed register must not leave a partial class key behind.
  EXPECT_FALSE(ClassKeyExists());
}

}  // namespace
