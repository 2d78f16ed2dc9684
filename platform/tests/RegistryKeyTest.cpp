/*
 * Exercises RegistryKey, a registry whose user hive is stored in a database file under the config
 * folder and whose machine hive is stored in machine/registry.db. Handles come from Create or Open
 * and fail with ERROR_INVALID_HANDLE when not open. The tests cover values kept byte for byte with
 * their type, typed readers that refuse mismatches, names compared without case, subtree deletion,
 * hives kept apart with ClassesRoot mapped onto Software\Classes of the user hive, concurrent
 * writers in several processes, a damaged store, and secrets that leave no copy in the database or
 * its -wal log. ParseRootedKey, which splits rooted text such as HKCU\Software into a hive and a
 * path, is checked last.
 */
#include "platform/registry/RegistryKey.h"

#include "platform/tests/support/IsolatedEnvironment.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

class RegistryKeyTest : public ::testing::Test {
 protected:
  IsolatedEnvironment env_;
  // The user hive's database file inside the isolated environment; tests check whether it exists
  // and what raw bytes it holds.
  std::string UserDb() const { return env_.Path("user/config/kelo/registry.db"); }
};

TEST_F(RegistryKeyTest, ValuesKeepTheirTypeAndBytes) {
  // Bytes 0 and 0xFF check that binary data survives without being cut at a zero or changed at the
  // byte limits.
  const uint8_t bytes[] = {0, 1, 0xFE, 0xFF};
  const struct {
    const char16_t* name;
    RegValue value;
  } cases[] = {
      {u"Text", RegValue::String(u"Grüße \U0001F4F1")},
      {u"Empty", RegValue::String(u"")},
      {u"Expand", RegValue::String(u"%HOME%/x", platform::REG_EXPAND_SZ)},
      {u"Dword", RegValue::Dword(0xFFFFFFFFu)},
      {u"Qword", RegValue::Qword(0x0123456789ABCDEFull)},
      {u"Binary", RegValue::Binary(bytes, sizeof bytes)},
      {u"EmptyBinary", RegValue::Binary(nullptr, 0)},
  };
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Types", &key), ERROR_SUCCESS);
  for (const auto& c : cases) ASSERT_EQ(key.SetValue(c.name, c.value), ERROR_SUCCESS);

  RegistryKey reader;  // a fresh handle reads what is stored, nothing cached
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo\\Types", &reader), ERROR_SUCCESS);
  for (const auto& c : cases) {
    RegValue v;
    ASSERT_EQ(reader.QueryValue(c.name, &v), ERROR_SUCCESS);
    // Type and raw bytes are compared separately, so a REG_EXPAND_SZ must not come back as a plain
    // string, and an empty binary must stay empty.
    EXPECT_EQ(v.type, c.value.type);
    EXPECT_EQ(v.data, c.value.data);
  }
  std::u16string text;
  // QueryString decodes the stored UTF-16; the text holds a character outside the Basic
  // Multilingual Plane, which needs a surrogate pair.
  EXPECT_EQ(reader.QueryString(u"Text", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Grüße \U0001F4F1");
}

TEST_F(RegistryKeyTest, TypedReadersRefuseOtherTypesAndSizes) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Log", &key), ERROR_SUCCESS);
  const uint8_t four[] = {1, 0, 0, 0};
  key.SetValue(u"TraceText", RegValue::String(u"1"));
  // A REG_QWORD built from only 4 bytes, so its type is right but its size is not.
  key.SetValue(u"ShortQword", RegValue{platform::REG_QWORD, {four, four + 4}});
  key.SetValue(u"BinaryDword", RegValue::Binary(four, 4));
  DWORD d = 7;
  uint64_t q = 7;
  // Each refusal reports ERROR_FILE_NOT_FOUND, the same as a missing value, and leaves the output
  // untouched, which the 7s checked below prove.
  EXPECT_EQ(key.QueryDword(u"TraceText", &d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.QueryDword(u"BinaryDword", &d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.QueryQword(u"ShortQword", &q), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.QueryDword(u"Missing", &d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(d, 7u);
  EXPECT_EQ(q, 7u);
}

TEST_F(RegistryKeyTest, NamesCompareWithoutRegardToCase) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Central", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"SysTray", RegValue::Dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"SYSTRAY", RegValue::Dword(0)), ERROR_SUCCESS);  // the same value

  RegistryKey other;
  // A different case in every part of the path still reaches the same key.
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"SOFTWARE\\kelo\\CENTRAL", &other), ERROR_SUCCESS);
  DWORD d = 9;
  EXPECT_EQ(other.QueryDword(u"systray", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0u);
  std::vector<std::pair<std::u16string, RegValue>> values;
  ASSERT_EQ(other.EnumValues(&values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, u"SysTray");  // the name keeps its first spelling

  RegistryKey again;
  bool created = true;
  // created starts as true, so the check shows that Create sets it to false for a key that already
  // exists.
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"software\\KELO", &again, &created), ERROR_SUCCESS);
  EXPECT_FALSE(created);
  std::vector<std::u16string> subkeys;
  ASSERT_EQ(again.EnumSubKeys(&subkeys), ERROR_SUCCESS);
  // Only Central is listed below Software\Kelo, under the spelling it was first stored with.
  EXPECT_EQ(subkeys, std::vector<std::u16string>{u"Central"});
}

TEST_F(RegistryKeyTest, MissingKeysReadAsMissingWithoutCreatingAnything) {
  RegistryKey key;
  EXPECT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo\\Log", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.IsOpen());
  RegValue v;
  // A handle whose Open failed stays closed, and any use of it reports ERROR_INVALID_HANDLE.
  EXPECT_EQ(key.QueryValue(u"Trace", &v), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FileExists(UserDb()));  // reading never creates the store

  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo", &key), ERROR_SUCCESS);
  // Create made only Software\Kelo, so its missing child still fails to open.
  EXPECT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo\\Log", &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo", &key), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryValue(u"Nothing", &v), ERROR_FILE_NOT_FOUND);
  // Deleting a missing value is reported as an error, not as success.
  EXPECT_EQ(key.DeleteValue(u"Nothing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryKeyTest, DeleteTreeTakesSubkeysButNotSiblingsSharingItsPrefix) {
  RegistryKey key;
  RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Central\\Deep", &key);
  key.SetValue(u"x", RegValue::Dword(1));
  // Kelo2 shares the text prefix Kelo, so a delete that matched paths by string prefix alone would
  // take it too.
  RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo2", &key);
  key.SetValue(u"y", RegValue::Dword(2));

  ASSERT_EQ(RegistryKey::DeleteTree(Hive::CurrentUser, u"Software\\Kelo"), ERROR_SUCCESS);
  EXPECT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo\\Central\\Deep", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo", &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo2", &key), ERROR_SUCCESS);
  DWORD d = 0;
  EXPECT_EQ(key.QueryDword(u"y", &d), ERROR_SUCCESS);
  // A second DeleteTree on the same path reports ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegistryKey::DeleteTree(Hive::CurrentUser, u"Software\\Kelo"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryKeyTest, WritingToADeletedKeyFails) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Gone", &key), ERROR_SUCCESS);
  ASSERT_EQ(RegistryKey::DeleteTree(Hive::CurrentUser, u"Software\\Kelo\\Gone"), ERROR_SUCCESS);
  // The handle outlives its key; writing through it reports ERROR_KEY_DELETED rather than bringing
  // the key back.
  EXPECT_EQ(key.SetValue(u"v", RegValue::Dword(1)), platform::ERROR_KEY_DELETED);
}

TEST_F(RegistryKeyTest, HivesAreSeparateStores) {
  RegistryKey user, machine, classes;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Common", &user), ERROR_SUCCESS);
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Kelo\\Common", &machine), ERROR_SUCCESS);
  user.SetValue(u"MachineInstall", RegValue::Dword(1));
  machine.SetValue(u"MachineInstall", RegValue::Dword(0));
  // Writing to LocalMachine creates its own store file under machine/.
  EXPECT_TRUE(FileExists(env_.Path("machine/registry.db")));

  // The classes root is the Software\Classes subtree of the user's hive.
  ASSERT_EQ(RegistryKey::Create(Hive::ClassesRoot, u"kelo\\shell\\open\\command", &classes), ERROR_SUCCESS);
  // The empty value name addresses the key's default value, where a command line is stored.
  classes.SetValue(u"", RegValue::String(u"KeloCentral -req %1"));
  RegistryKey viaUser;
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Classes\\kelo\\shell\\open\\command", &viaUser),
            ERROR_SUCCESS);
  std::u16string command;
  EXPECT_EQ(viaUser.QueryString(u"", &command), ERROR_SUCCESS);
  EXPECT_EQ(command, u"KeloCentral -req %1");

  // The user hive holds 1 and the machine hive holds 0, so reading 0 into d, which starts at 9,
  // shows the machine hive was read.
  DWORD d = 9;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software\\Kelo\\Common", &machine), ERROR_SUCCESS);
  EXPECT_EQ(machine.QueryDword(u"MachineInstall", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0u);
}

TEST_F(RegistryKeyTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  // 3 processes × 2 threads × 40 writes gives 240 distinct value names, and every one must be
  // present afterwards.
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  constexpr int kWrites = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      bool ok = true;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ok, p, t] {
          for (int i = 0; i < kWrites; ++i) {
            RegistryKey key;
            // Names are process-thread-write, for example 2-1-39, so no two writers share a name.
            const std::string name = std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i);
            if (RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Race", &key) != ERROR_SUCCESS ||
                key.SetValue(std::u16string(name.begin(), name.end()), RegValue::Dword(DWORD(i))) !=
                    ERROR_SUCCESS) {
              ok = false;
            }
          }
        });
      }
      for (auto& th : threads) th.join();
      // The exit code carries the outcome to the parent, because a gtest failure in a forked child
      // is not reported by the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo\\Race", &key), ERROR_SUCCESS);
  std::vector<std::pair<std::u16string, RegValue>> values;
  ASSERT_EQ(key.EnumValues(&values), ERROR_SUCCESS);
  EXPECT_EQ(values.size(), size_t(kProcesses * kThreads * kWrites));
}

TEST_F(RegistryKeyTest, DamagedStoreGivesErrorsNotCrashes) {
  std::filesystem::create_directories(env_.Path("user/config/kelo"));
  // 4096 bytes of 'x' take the place of the database file.
  WriteFileText(UserDb(), std::string(4096, 'x'));
  RegistryKey key;
  EXPECT_NE(RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo", &key), ERROR_SUCCESS);
  // Create fails as well, instead of replacing the damaged file with a new store.
  EXPECT_NE(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo", &key), ERROR_SUCCESS);
  EXPECT_TRUE(ReadFileText(UserDb()) == std::string(4096, 'x'));  // left as it was
}

// Whether the store's files hold the text, as the UTF-16 bytes a REG_SZ value stores.
bool OnDisk(const std::string& db, std::u16string_view text) {
  // The UTF-16 code units are taken as raw bytes in host byte order, as a stored REG_SZ would hold
  // them.
  const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  // The -wal file is the write-ahead log beside the database, and a copy left there counts as on
  // disk.
  return ReadFileText(db).find(bytes) != std::string::npos ||
         ReadFileText(db + "-wal").find(bytes) != std::string::npos;
}

TEST_F(RegistryKeyTest, ASecretReplacedOrDeletedLeavesNoCopyInTheStoreOrItsLog) {
  const std::u16string secret = u"Clear-Text-Secret-4711";
  const struct {
    const char* what;
    std::function<LONG(RegistryKey&)> change;
  } cases[] = {
      {"replaced",
       [](RegistryKey& key) {
         // Secret::Yes marks the old data as a secret to be left nowhere in the store; the
         // replacement is 6 binary bytes.
         return key.SetValue(u"Password", RegValue::Binary("sealed", 6), platform::Secret::Yes);
       }},
      {"deleted", [](RegistryKey& key) { return key.DeleteValue(u"Password", platform::Secret::Yes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryKey key;
    // Each case gets its own key, Software\Kelo\replaced or Software\Kelo\deleted, so the two
    // cases share no values.
    const std::u16string path = u"Software\\Kelo\\" + std::u16string(c.what, c.what + std::strlen(c.what));
    ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, path, &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"Username", RegValue::String(u"ann")), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"Password", RegValue::String(secret)), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"Server", RegValue::String(u"https://example.test/")), ERROR_SUCCESS);
    ASSERT_TRUE(OnDisk(UserDb(), secret)) << "the fixture must see a secret that is there";

    ASSERT_EQ(c.change(key), ERROR_SUCCESS);
    // Both the database and its log are searched after the change.
    EXPECT_FALSE(OnDisk(UserDb(), secret));
    std::u16string user;
    // The other values of the same key must survive the change.
    EXPECT_EQ(key.QueryString(u"Username", &user), ERROR_SUCCESS);
    EXPECT_EQ(user, u"ann");
  }
}

TEST(RegistryPaths, RootedKeysParseLikeRegExe) {
  const struct {
    std::u16string text;
    bool ok;
    Hive hive;
    std::u16string path;
  } cases[] = {
      {u"HKCU\\Software\\Kelo\\Log", true, Hive::CurrentUser, u"Software\\Kelo\\Log"},
      {u"hkey_local_machine\\Software", true, Hive::LocalMachine, u"Software"},
      {u"HKCR", true, Hive::ClassesRoot, u""},
      {u"HKXX\\Software", false, Hive::CurrentUser, u""},
      {u"", false, Hive::CurrentUser, u""},
  };
  for (const auto& c : cases) {
    // hive and path are reset before each parse, and they are only compared when the parse is
    // expected to succeed.
    Hive hive = Hive::CurrentUser;
    std::u16string path;
    EXPECT_EQ(platform::ParseRootedKey(c.text, &hive, &path), c.ok);
    if (c.ok) {
      EXPECT_EQ(hive, c.hive);
      EXPECT_EQ(path, c.path);
    }
  }
}

}  // namespace
