#include "platform/protect/DataProtection.h"

#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using platform::DataProtection;
using Failure = DataProtection::Failure;

namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kSecret = {'p', 0, 'w', 0, 0, 0};
const std::vector<uint8_t> kEntropy = {'A', 0, '2', 0};

std::vector<uint8_t> Protect(const std::vector<uint8_t>& data = kSecret) {
  std::vector<uint8_t> blob;
  EXPECT_TRUE(DataProtection::Protect(data, kEntropy, &blob));
  return blob;
}

Failure Unprotect(const std::vector<uint8_t>& blob, std::vector<uint8_t>* data = nullptr,
                  const std::vector<uint8_t>& entropy = kEntropy) {
  std::vector<uint8_t> out;
  Failure failure = Failure::None;
  const bool ok = DataProtection::Unprotect(blob, entropy, &out, &failure);
  EXPECT_EQ(ok, failure == Failure::None);
  if (data) *data = out;
  return failure;
}

TEST(DataProtection, RoundTripWithTheKeyFile) {
  IsolatedEnvironment env;
  const auto blob = Protect();
  EXPECT_TRUE(FileExists(env.Path("user/config/kelo/masterkey")));
  std::vector<uint8_t> data;
  EXPECT_EQ(Unprotect(blob, &data), Failure::None);
  EXPECT_EQ(data, kSecret);
  EXPECT_NE(Protect(), blob);  // a fresh nonce every time
  EXPECT_EQ(Unprotect(Protect({})), Failure::None);
}

TEST(DataProtection, DamagedBlobsAreRefusedNeverRead) {
  IsolatedEnvironment env;
  const auto blob = Protect();
  auto flipped = blob;
  flipped.back() ^= 1;
  auto otherStore = blob;
  otherStore[4] = 9;
  const struct {
    const char* what;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"empty", {}},
      {"too short", {blob.begin(), blob.begin() + 20}},
      {"not ours", std::vector<uint8_t>(blob.size(), 'x')},
      {"altered", flipped},
      {"cut", {blob.begin(), blob.end() - 1}},
      {"unknown store", otherStore},
  };
  for (const auto& c : cases) EXPECT_EQ(Unprotect(c.blob), Failure::Damaged) << c.what;
  EXPECT_EQ(Unprotect(blob, nullptr, {'x'}), Failure::Damaged);  // other entropy
}

TEST(DataProtection, AnotherAccountOrMachineCannotOpenIt) {
  IsolatedEnvironment env;
  const auto blob = Protect();
  DataProtection::SetMachineIdForTesting("another-machine");
  EXPECT_EQ(Unprotect(blob), Failure::WrongKey);
  DataProtection::SetMachineIdForTesting("");

  env.SwitchToUser("other");  // another profile: no key of its own yet
  EXPECT_EQ(Unprotect(blob), Failure::WrongKey);
  EXPECT_FALSE(FileExists(env.Path("other/config/kelo/masterkey")));  // opening makes no key
  const auto theirs = Protect();
  EXPECT_EQ(Unprotect(blob), Failure::WrongKey);  // their key is not ours
  env.SwitchToUser("user");
  EXPECT_EQ(Unprotect(theirs), Failure::WrongKey);
  EXPECT_EQ(Unprotect(blob), Failure::None);
}

TEST(DataProtection, AKeyringBlobWaitsForTheKeyringInsteadOfFailingForGood) {
  IsolatedEnvironment env;  // no session bus: the keyring cannot be reached
  auto blob = Protect();
  blob[4] = 2;  // a blob whose key lives in the keyring
  EXPECT_EQ(Unprotect(blob), Failure::KeyUnavailable);
}

// The keyring steps run in a child process inside a session bus with a keyring daemon of
// its own; a daemon gone means its keys are gone, like another machine.
class DataProtectionKeyring : public ::testing::Test {
 protected:
  static int InKeyringSession(const std::string& step, const std::string& blobFile) {
    const std::string self = std::string(KELO_TEST_DIR) + "/platform_tests";
    const std::string script = "printf pw | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null; "
                               "KELO_KEYRING_STEP=" + step + " KELO_KEYRING_BLOB=" + blobFile + " exec " + self +
                               " --gtest_filter=DataProtectionKeyring.Step";
    std::string output;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const int code = ChildProcess::Run("/usr/bin/dbus-run-session", {"--", "sh", "-c", script}, 60s, &output);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    EXPECT_EQ(code, 0) << output;
    return code;
  }
};

TEST_F(DataProtectionKeyring, KeyLivesInTheKeyringAndOnlyThatKeyringOpensIt) {
  if (std::getenv("KELO_KEYRING_STEP")) GTEST_SKIP() << "runs only as the outer test";
  IsolatedEnvironment env;
  const std::string blobFile = env.Path("blob");
  InKeyringSession("protect", blobFile);
  EXPECT_FALSE(FileExists(env.Path("user/config/kelo/masterkey")));  // the keyring holds it
  // Without a bus the keyring is unavailable: the blob waits, no key file is made.
  const std::string text = ReadFileText(blobFile);
  const std::vector<uint8_t> blob(text.begin(), text.end());
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(Unprotect(blob), Failure::KeyUnavailable);
  EXPECT_FALSE(FileExists(env.Path("user/config/kelo/masterkey")));
  // A new keyring (its files removed) has another key: the blob is refused, not opened.
  std::filesystem::remove_all(env.Path("user/data/keyrings"));
  InKeyringSession("refused", blobFile);
}

TEST_F(DataProtectionKeyring, Step) {
  const char* step = std::getenv("KELO_KEYRING_STEP");
  if (!step) GTEST_SKIP() << "a step of the outer test";
  const std::string blobFile = std::getenv("KELO_KEYRING_BLOB");
  if (std::string(step) == "protect") {
    const auto blob = Protect();
    ASSERT_EQ(blob.at(4), 2) << "the key should live in the keyring";
    std::vector<uint8_t> data;
    ASSERT_EQ(Unprotect(blob, &data), Failure::None);
    EXPECT_EQ(data, kSecret);
    WriteFileText(blobFile, std::string(blob.begin(), blob.end()));
  } else {
    const std::string text = ReadFileText(blobFile);
    EXPECT_EQ(Unprotect({text.begin(), text.end()}), Failure::WrongKey);
  }
}

}  // namespace
