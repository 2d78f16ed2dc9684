#include "platform/kernel/NamedMutex.h"

#include "platform/kernel/LastError.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::NamedMutex;

namespace {

class NamedMutexTest : public ::testing::Test {
 protected:
  IsolatedEnvironment env_;
};

TEST_F(NamedMutexTest, CreateReportsAlreadyExistsAndOwnershipLikeWindows) {
  auto first = NamedMutex::Create(u"Kelo.KeloCentral", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(first->IsOwned());

  auto second = NamedMutex::Create(u"Kelo.KeloCentral", true);
  ASSERT_TRUE(second);
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(second->IsOwned());  // the owner request is ignored for an existing mutex

  first.reset();
  EXPECT_TRUE(NamedMutex::Exists(u"Kelo.KeloCentral"));  // still held by the second handle
  second.reset();
  EXPECT_FALSE(NamedMutex::Exists(u"Kelo.KeloCentral"));
  EXPECT_FALSE(NamedMutex::Open(u"Kelo.KeloCentral"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedMutexTest, NamesAreDistinctEvenWhenTheyLookLikePaths) {
  const std::u16string names[] = {u"a/b", u"a%2Fb", u"a\\b", u"..", u".hidden", u"Global\\a/b",
                                  u"Kelo.SkimmerActivator", u"kelo.skimmeractivator"};
  std::vector<std::unique_ptr<NamedMutex>> held;
  for (const auto& name : names) {
    held.push_back(NamedMutex::Create(name, false));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  }
  EXPECT_FALSE(NamedMutex::Create(u"", false));
  EXPECT_FALSE(NamedMutex::Create(std::u16string(300, u'x'), false));
}

TEST_F(NamedMutexTest, GlobalNamesAreSharedAcrossUsersAndPlainNamesAreNot) {
  auto global = NamedMutex::Create(u"Global\\Kelo.KeloCentral", false);
  auto local = NamedMutex::Create(u"Kelo.KeloCentral", false);
  ASSERT_TRUE(global && local);
  env_.SwitchToUser("other");  // another runtime folder, the same machine
  EXPECT_TRUE(NamedMutex::Exists(u"Global\\Kelo.KeloCentral"));
  EXPECT_FALSE(NamedMutex::Exists(u"Kelo.KeloCentral"));
}

TEST_F(NamedMutexTest, VanishesWhenTheHoldingProcessDies) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto m = NamedMutex::Create(u"KeloCentral-test", true);
    char c = m ? 'y' : 'n';
    if (write(pipeFds[1], &c, 1) != 1) _exit(1);
    pause();  // killed below, never closes the mutex itself
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(NamedMutex::Exists(u"KeloCentral-test"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(NamedMutex::Exists(u"KeloCentral-test"));
  auto again = NamedMutex::Create(u"KeloCentral-test", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(again->IsOwned());
}

TEST_F(NamedMutexTest, RacingCreatorsNeverBothSeeCreated) {
  constexpr int kRounds = 30;
  constexpr int kProcesses = 4;
  // Per round, how many processes saw "created"; then two barriers: all started, all done.
  constexpr size_t kSlots = kRounds + 2;
  auto* created = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>) * kSlots,
                                                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(created, MAP_FAILED);
  for (size_t i = 0; i < kSlots; ++i) new (&created[i]) std::atomic<int>(0);
  auto barrier = [&](int slot) {
    created[slot]++;
    while (created[slot].load() < kProcesses) usleep(100);
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::unique_ptr<NamedMutex>> held;  // kept until all are done
      barrier(kRounds);
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "race-" + std::to_string(i);
        held.push_back(NamedMutex::Create(std::u16string(name.begin(), name.end()), true));
        if (held.back() && platform::GetLastError() == ERROR_SUCCESS) created[i]++;
      }
      barrier(kRounds + 1);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  for (int i = 0; i < kRounds; ++i) EXPECT_LE(created[i].load(), 1) << "round " << i;
  munmap(created, sizeof(std::atomic<int>) * kSlots);
}

}  // namespace
