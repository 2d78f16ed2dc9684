#include "core/UserSettings.h"

#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>
#include <optional>

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

void Write(Hive hive, const char16_t* section, const char16_t* name, const RegValue& v) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(hive, std::u16string(u"Software\\Kelo\\") + section, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(name, v), ERROR_SUCCESS);
}

TEST(UserSettings, RunInBackgroundFallsBackToSysTray) {
  const struct {
    std::optional<DWORD> sysTray, runInBackground;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {0u, std::nullopt, false}, {1u, std::nullopt, true},
      {0u, 1u, true},                     {1u, 0u, false},           {2u, std::nullopt, false},
      {std::nullopt, 2u, false},  // only exactly 1 is on
  };
  for (const auto& c : cases) {
    IsolatedEnvironment env;
    if (c.sysTray) Write(Hive::CurrentUser, u"Central", u"SysTray", RegValue::Dword(*c.sysTray));
    if (c.runInBackground) Write(Hive::CurrentUser, u"Central", u"RunInBackground", RegValue::Dword(*c.runInBackground));
    EXPECT_EQ(CUserSettings().GetRunInBackground(), c.expected);
  }
}

TEST(UserSettings, MachineInstallReadsAndWritesTheMachineHive) {
  IsolatedEnvironment env;
  Write(Hive::CurrentUser, u"Common", u"MachineInstall", RegValue::Dword(1));
  Write(Hive::CurrentUser, u"Central", u"SysTray", RegValue::Dword(0));  // not consulted
  CUserSettings settings;
  EXPECT_TRUE(settings.IsMachineInstall());
  EXPECT_TRUE(settings.GetSysTray());
  ASSERT_EQ(settings.SetSysTray(false), S_OK);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software\\Kelo\\Central", &key), ERROR_SUCCESS);
  DWORD d = 9;
  EXPECT_EQ(key.QueryDword(u"SysTray", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0u);
  EXPECT_FALSE(CUserSettings().GetSysTray());
}

}  // namespace
