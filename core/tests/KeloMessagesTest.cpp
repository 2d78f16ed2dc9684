/*
 * Checks the registered message numbers: All must list distinct numbers of at least 0xC000, and
 * Register must fill each number, QueryServer with a fixed value.
 */
#include "core/KeloMessages.h"

#include <gtest/gtest.h>
#include <map>

TEST(KeloMessages, NoTwoNamesShareANumber) {
  std::map<UINT, std::u16string_view> seen;
  for (const auto& [name, number] : KeloMessages::All()) {
    EXPECT_GE(number, 0xC000u);
    const auto [it, inserted] = seen.emplace(number, name);
    EXPECT_TRUE(inserted) << "collision at " << std::hex << number;
  }
}

TEST(KeloMessages, RegisterFillsEveryNumber) {
  KeloMessages::Register();
  EXPECT_NE(KeloMessages::QueryServer, 0u);
  EXPECT_NE(KeloMessages::CommandLine, KeloMessages::QueryServer);
  EXPECT_EQ(KeloMessages::QueryServer, 0xC2B4u);  // the number other processes expect
}
