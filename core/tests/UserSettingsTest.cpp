/*
 * Tests CUserSettings against the isolated registry store. Each getter reads a value under
 * Software\Kelo\<section> in the current-user hive and falls back to its default when the value is
 * missing or of a type it does not take. Setters return S_OK, or E_FAIL when the store refuses.
 * Some settings fall back to older values. A MachineInstall flag in the user hive moves reads and
 * writes to the machine hive, and a saved password is stored sealed.
 */
#include "core/UserSettings.h"

#include "platform/protect/DataProtection.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

// Creates the key under Software\Kelo\<section> if needed; an ASSERT failure ends only this
// helper.
void Write(Hive hive, const char16_t* section, const char16_t* name, const RegValue& v) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(hive, std::u16string(u"Software\\Kelo\\") + section, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(name, v), ERROR_SUCCESS);
}

// Failures to open or query are ignored, so a missing value reads as a default-constructed
// RegValue.
RegValue Read(Hive hive, const char16_t* section, const char16_t* name) {
  RegistryKey key;
  RegValue v;
  RegistryKey::Open(hive, std::u16string(u"Software\\Kelo\\") + section, &key);
  key.QueryValue(name, &v);
  return v;
}

TEST(UserSettings, FlagsHaveTheirDefaultsAndOnlyExactlyOneIsOn) {
  using Getter = std::function<bool(const CUserSettings&)>;
  const struct {
    const char16_t* section;
    const char16_t* name;
    Getter get;
    bool byDefault;
  } flags[] = {
      {u"Skimmer", u"Enabled", &CUserSettings::GetSkimmerEnabled, true},
      {u"Reminders", u"Enabled", &CUserSettings::GetRemindersEnabled, true},
      {u"Central", u"PasteToPhone", &CUserSettings::GetPasteToPhone, false},
      {u"Central", u"HotTips", &CUserSettings::GetHotTips, true},
      {u"Central", u"SysTray", &CUserSettings::GetSysTray, true},
      {u"Central", u"RunAtStartup", &CUserSettings::GetRunAtStartup, true},
      {u"Central", u"AskForPremiumSend", &CUserSettings::GetAskForPremiumSend, true},
      {u"Central", u"CheckForUpdates", &CUserSettings::GetCheckForUpdates, true},
      {u"Central", u"ShowWizard", &CUserSettings::GetShowWizard, true},
      {u"Central", u"InstallSigFiles", &CUserSettings::GetInstallSigFiles, false},
      {u"Central", u"LoadPlugins", &CUserSettings::GetLoadPlugins, true},
      {u"Account", u"SavePassword", &CUserSettings::GetSavePassword, false},
  };
  // Only a DWORD of exactly 1 turns a flag on, and any other DWORD turns it off. A text or QWORD
  // is ignored in favour of the flag's own default.
  const struct {
    const char* what;
    std::optional<RegValue> stored;
    std::optional<bool> expected;  // empty: the default
  } values[] = {
      {"missing", std::nullopt, std::nullopt},       {"1", RegValue::Dword(1), true},
      {"0", RegValue::Dword(0), false},              {"2", RegValue::Dword(2), false},
      {"text 1", RegValue::String(u"1"), std::nullopt}, {"qword 1", RegValue::Qword(1), std::nullopt},
  };
  // Each stored kind gets a fresh environment, so the previous kind's values are gone, and each
  // flag is read through a new CUserSettings.
  for (const auto& v : values) {
    IsolatedEnvironment env;
    for (const auto& f : flags) {
      if (v.stored) Write(Hive::CurrentUser, f.section, f.name, *v.stored);
      EXPECT_EQ(f.get(CUserSettings()), v.expected.value_or(f.byDefault))
          << v.what << " " << std::string(f.name, f.name + std::char_traits<char16_t>::length(f.name));
    }
  }
}

TEST(UserSettings, NumbersTextsAndTimesHaveTheirDefaults) {
  IsolatedEnvironment env;
  CUserSettings s;
  EXPECT_EQ(s.GetMinScoreVCard(), 60u);
  EXPECT_EQ(s.GetRegions(), u"us");
  EXPECT_EQ(s.GetNextHotTip(), 0u);
  EXPECT_EQ(s.GetCreditsFree(), -1);
  EXPECT_EQ(s.GetCreditsPaid(), -1);
  EXPECT_EQ(s.GetLastUpdateCheck(), 0u);
  EXPECT_EQ(s.GetUpdateCheckInterval(), 1209600u);
  EXPECT_EQ(s.GetPluginDir(), u"");
  EXPECT_EQ(s.GetDemo(), u"");
  const std::u16string server = s.GetServer();
  EXPECT_EQ(server.rfind(u"https://", 0), 0u);
  EXPECT_EQ(server.substr(server.size() - 10), u"/api/http/");
  EXPECT_NE(s.GetWebsite().find(u".example"), std::u16string::npos);

  // A QWORD reads only as eight bytes of REG_QWORD; credits keep their sign.
  Write(Hive::CurrentUser, u"Central", u"UpdateCheckInterval", RegValue::Dword(60));
  Write(Hive::CurrentUser, u"Central", u"LastUpdateCheck", RegValue::Qword(0x1122334455667788ull));
  // Paid is set to -1 and free to 12, so both a negative and a positive count must read back as
  // written.
  ASSERT_EQ(s.SetCreditsPaid(-1), S_OK);
  ASSERT_EQ(s.SetCreditsFree(12), S_OK);
  EXPECT_EQ(s.GetUpdateCheckInterval(), 1209600u);
  EXPECT_EQ(s.GetLastUpdateCheck(), 0x1122334455667788ull);
  EXPECT_EQ(s.GetCreditsPaid(), -1);
  EXPECT_EQ(s.GetCreditsFree(), 12);
  // A text of the expanding kind is a text too; a number is not.
  Write(Hive::CurrentUser, u"API", u"Server", RegValue::String(u"http://127.0.0.1:1/api/http/", platform::REG_EXPAND_SZ));
  // A DWORD under Website is a type the getter does not take, so the default constant is returned.
  // The REG_EXPAND_SZ server text is returned as written.
  Write(Hive::CurrentUser, u"Central", u"Website", RegValue::Dword(1));
  EXPECT_EQ(s.GetServer(), u"http://127.0.0.1:1/api/http/");
  EXPECT_EQ(s.GetWebsite(), CUserSettings::kDefaultWebsite);
}

// A nonzero EditContactBeforeSend or EditMessageBeforeSend is used as the mode. When it is 0 or
// missing, the older values decide. AskForEmptyContactName being on (1 or missing) gives 2.
// Otherwise, ModifyContactBeforeSend being on (1 or missing) gives 3, and anything else gives 1.
// For example, ask 2 and modify 5 are both off, giving 1.
TEST(UserSettings, SendEditModeFallsBackToTheOlderContactSettings) {
  const struct {
    std::optional<DWORD> mode, askForEmptyName, modifyBeforeSend;
    int expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 2},
      {3u, std::nullopt, std::nullopt, 3},
      {1u, 0u, 1u, 1},
      {0u, std::nullopt, std::nullopt, 2},
      {0u, 1u, 0u, 2},
      {0u, 0u, std::nullopt, 3},
      {0u, 0u, 1u, 3},
      {0u, 0u, 0u, 1},
      {std::nullopt, 2u, 5u, 1},
  };
  for (const auto& c : cases) {
    IsolatedEnvironment env;
    if (c.mode) Write(Hive::CurrentUser, u"Central", u"EditContactBeforeSend", RegValue::Dword(*c.mode));
    if (c.mode) Write(Hive::CurrentUser, u"Central", u"EditMessageBeforeSend", RegValue::Dword(*c.mode));
    if (c.askForEmptyName) Write(Hive::CurrentUser, u"Central", u"AskForEmptyContactName", RegValue::Dword(*c.askForEmptyName));
    if (c.modifyBeforeSend) Write(Hive::CurrentUser, u"Central", u"ModifyContactBeforeSend", RegValue::Dword(*c.modifyBeforeSend));
    EXPECT_EQ(CUserSettings().GetEditContactBeforeSend(), c.expected);
    EXPECT_EQ(CUserSettings().GetEditMessageBeforeSend(), c.expected);
  }
}

// RunInBackground decides when present and is true only for 1. When it is missing, SysTray
// decides: true for 1 or missing, false for 0 or 2.
TEST(UserSettings, RunInBackgroundFallsBackToSysTray) {
  const struct {
    std::optional<DWORD> sysTray, runInBackground;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {0u, std::nullopt, false}, {1u, std::nullopt, true},
      {0u, 1u, true},                     {1u, 0u, false},           {2u, std::nullopt, false},
      {std::nullopt, 2u, false},
  };
  for (const auto& c : cases) {
    IsolatedEnvironment env;
    if (c.sysTray) Write(Hive::CurrentUser, u"Central", u"SysTray", RegValue::Dword(*c.sysTray));
    if (c.runInBackground) Write(Hive::CurrentUser, u"Central", u"RunInBackground", RegValue::Dword(*c.runInBackground));
    EXPECT_EQ(CUserSettings().GetRunInBackground(), c.expected);
  }
}

// MachineInstall set in the user hive sends the settings to the machine hive. The user's SysTray 0
// is skipped in favour of the default, the setter writes LocalMachine, and the log folder lies
// under the machine appdata folder.
TEST(UserSettings, MachineInstallReadsAndWritesTheMachineHive) {
  IsolatedEnvironment env;
  Write(Hive::CurrentUser, u"Common", u"MachineInstall", RegValue::Dword(1));
  Write(Hive::CurrentUser, u"Central", u"SysTray", RegValue::Dword(0));  // not consulted
  CUserSettings settings;
  EXPECT_TRUE(settings.IsMachineInstall());
  EXPECT_TRUE(settings.GetSysTray());
  ASSERT_EQ(settings.SetSysTray(false), S_OK);
  EXPECT_EQ(Read(Hive::LocalMachine, u"Central", u"SysTray").data, RegValue::Dword(0).data);
  EXPECT_FALSE(CUserSettings().GetSysTray());
  std::u16string folder, file;
  ASSERT_EQ(settings.GetLogFilePath(&folder), S_OK);
  const std::string machineFolder = env.Path("machine/appdata/Kelo");
  EXPECT_EQ(folder, std::u16string(machineFolder.begin(), machineFolder.end()));
  // The machine hive holds MachineInstall itself only as an ordinary value: it is read from the user's.
  Write(Hive::LocalMachine, u"Common", u"MachineInstall", RegValue::Dword(0));
  EXPECT_TRUE(CUserSettings().IsMachineInstall());
}

// With no stored value, the default path is made under the user data folder, that folder is
// created, and the path is written back to Log\filename. Once stored, any path there is returned
// as it is.
TEST(UserSettings, LogFilenameDefaultsBesideTheUserDataAndIsWrittenBack) {
  IsolatedEnvironment env;
  std::u16string path;
  ASSERT_EQ(CUserSettings().GetLogFilename(&path), S_OK);
  const std::string expected = env.Path("user/data/Kelo/kelocentral.log");
  EXPECT_EQ(path, std::u16string(expected.begin(), expected.end()));
  EXPECT_TRUE(FileExists(env.Path("user/data/Kelo")));
  std::u16string stored;
  EXPECT_TRUE(Read(Hive::CurrentUser, u"Log", u"filename").AsString(&stored));
  EXPECT_EQ(stored, path);
  Write(Hive::CurrentUser, u"Log", u"filename", RegValue::String(u"/elsewhere/old.log"));
  ASSERT_EQ(CUserSettings().GetLogFilename(&path), S_OK);
  EXPECT_EQ(path, u"/elsewhere/old.log");
}

// Pointing XDG_CONFIG_HOME below a regular file makes the store impossible to create. Setters then
// return E_FAIL, and SysTray still reads its default of true.
TEST(UserSettings, SettersReportAStoreThatRefuses) {
  IsolatedEnvironment env;
  WriteFileText(env.Path("not-a-folder"), "");
  setenv("XDG_CONFIG_HOME", env.Path("not-a-folder/config").c_str(), 1);
  CUserSettings s;
  EXPECT_EQ(s.SetSysTray(true), E_FAIL);
  EXPECT_EQ(s.SetWebsite(u"x"), E_FAIL);
  EXPECT_TRUE(s.GetSysTray());  // and reads fall back to the defaults
}

class SavedPasswordTest : public ::testing::Test {
 protected:
  IsolatedEnvironment env_;
  CUserSettings settings_;
  // Starts from garbage so a test can see the getter overwrite the password, even with an empty
  // one. It reads through a fresh CUserSettings each time.
  std::u16string Password(bool* unavailable = nullptr) {
    std::u16string user, password = u"garbage";
    EXPECT_EQ(CUserSettings().GetAccount(&user, &password, unavailable), S_OK);
    return password;
  }
};

// With saving on, the password is stored as REG_BINARY whose bytes do not contain the UTF-16LE s,
// 3, c. With saving off, the stored value is an empty text and the read password is empty.
TEST_F(SavedPasswordTest, ProtectedWhenSavedAndEmptyWhenNot) {
  ASSERT_EQ(settings_.SetSavePassword(true), S_OK);
  ASSERT_EQ(settings_.SetAccount(u"ann", u"s3cret \u00e9"), S_OK);
  const RegValue stored = Read(Hive::CurrentUser, u"Account", u"Password");
  EXPECT_EQ(stored.type, platform::REG_BINARY);
  const std::string bytes(stored.data.begin(), stored.data.end());
  EXPECT_EQ(bytes.find("s\0003\000c", 0, 5), std::string::npos);  // not in the clear
  std::u16string user, password;
  ASSERT_EQ(settings_.GetAccount(&user, &password), S_OK);
  EXPECT_EQ(user, u"ann");
  EXPECT_EQ(password, u"s3cret \u00e9");

  ASSERT_EQ(settings_.SetSavePassword(false), S_OK);
  ASSERT_EQ(settings_.SetAccount(u"ann", u"s3cret"), S_OK);
  std::u16string text = u"x";
  EXPECT_TRUE(Read(Hive::CurrentUser, u"Account", u"Password").AsString(&text));
  EXPECT_EQ(text, u"");
  EXPECT_EQ(Password(), u"");
}

// A plain text is read as it stands. A binary that does not unseal, a DWORD, or a blob sealed for
// another user gives an empty password, and the last leaves unavailable false.
TEST_F(SavedPasswordTest, OlderPlainTextIsReadAndBadBlobsGiveAnEmptyPassword) {
  settings_.SetSavePassword(true);
  Write(Hive::CurrentUser, u"Account", u"Password", RegValue::String(u"plain"));
  EXPECT_EQ(Password(), u"plain");

  const uint8_t junk[] = {1, 2, 3, 4, 5};
  Write(Hive::CurrentUser, u"Account", u"Password", RegValue::Binary(junk, sizeof junk));
  EXPECT_EQ(Password(), u"");
  Write(Hive::CurrentUser, u"Account", u"Password", RegValue::Dword(7));
  EXPECT_EQ(Password(), u"");

  // Sealed under another account's key.
  env_.SwitchToUser("other");
  CUserSettings other;
  other.SetSavePassword(true);
  other.SetAccount(u"bob", u"theirs");
  const RegValue theirs = Read(Hive::CurrentUser, u"Account", u"Password");
  env_.SwitchToUser("user");
  Write(Hive::CurrentUser, u"Account", u"Password", theirs);
  bool unavailable = true;
  EXPECT_EQ(Password(&unavailable), u"");
  EXPECT_FALSE(unavailable);
}

// A blob marked as keyring-sealed also yields an empty password but sets unavailable, which tells
// it apart from a blob that simply fails to open.
TEST_F(SavedPasswordTest, AKeyringNotYetReachableIsToldApart) {
  settings_.SetSavePassword(true);
  settings_.SetAccount(u"ann", u"pw");
  RegValue stored = Read(Hive::CurrentUser, u"Account", u"Password");
  stored.data.at(4) = 2;  // as if its key lived in the keyring, which is not running here
  Write(Hive::CurrentUser, u"Account", u"Password", stored);
  bool unavailable = false;
  EXPECT_EQ(Password(&unavailable), u"");
  EXPECT_TRUE(unavailable);
}

// A password an older version saved in plain text is sealed (or cleared) at the next sign-in;
// the store must keep no clear copy of it, neither in its pages nor in its write-ahead log.
TEST_F(SavedPasswordTest, APlainTextPasswordLeavesNoCopyOnDiskOnceSealedOrCleared) {
  // The password's UTF-16 bytes are searched for in both the database file and its -wal file. Each
  // round first asserts the plain copy is visible, then stores the password again through
  // SetAccount with saving on or off. Afterwards neither file may hold the plain copy.
  const std::u16string plain = u"Older-Plain-Password-0815";
  const std::string bytes(reinterpret_cast<const char*>(plain.data()), plain.size() * sizeof(char16_t));
  const std::string db = env_.Path("user/config/kelo/registry.db");
  auto onDisk = [&] {
    return ReadFileText(db).find(bytes) != std::string::npos ||
           ReadFileText(db + "-wal").find(bytes) != std::string::npos;
  };
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "sealed" : "cleared");
    settings_.SetSavePassword(true);
    Write(Hive::CurrentUser, u"Account", u"Password", RegValue::String(plain));
    ASSERT_EQ(Password(), plain);
    ASSERT_TRUE(onDisk()) << "the fixture must see the password that is there";

    settings_.SetSavePassword(save);
    ASSERT_EQ(settings_.SetAccount(u"ann", plain), S_OK);
    EXPECT_FALSE(onDisk());
    settings_.SetSavePassword(true);
    EXPECT_EQ(Password(), save ? plain : u"");
  }
}

}  // namespace
