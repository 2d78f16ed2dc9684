#include "platform/kernel/NamedMutex.h"

#include "platform/kernel/LastError.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "platform/tests/support/OtherUser.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// ---- Another account on the same machine

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One process that takes a lock on the file "$0" and keeps it until it is killed.
constexpr char kHoldLock[] = "exec 9<\"$0\" && flock -x 9 && exec sleep 600";

// Whether another process holds a lock on the file; a lock taken to find out is let go.
bool HeldByAnother(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return true;
  flock(fd, LOCK_UN);
  return false;
}

class SharedFolderTest : public NamedMutexTest {
 protected:
  SharedFolderTest() { OtherUser::ShareTemp(env_); }
  std::string Global() const { return env_.Path("tmp/kelo-global"); }
  // Makes the shared folder as the named account would, with the given mode.
  void MakeGlobal(bool byOtherUser, mode_t mode) {
    fs::remove_all(Global());
    ASSERT_EQ(mkdir(Global().c_str(), 0700), 0);
    ASSERT_EQ(chmod(Global().c_str(), mode), 0);
    if (byOtherUser) {
      ASSERT_EQ(chown(Global().c_str(), OtherUser::kUid, OtherUser::kUid), 0);
    }
  }
  // Creates a global name in a child process, so that a create that blocks is told and
  // ended instead of hanging the test. The child's answer: 0 created, else the last error.
  int CreateInChild(std::u16string_view name) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto mutex = NamedMutex::Create(name, false);
      _exit(mutex ? 0 : static_cast<int>(platform::GetLastError() & 0xFF));
    }
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
};

TEST_F(SharedFolderTest, FolderIsUsedOnlyWhenNobodyElseCanReplaceItsFiles) {
  std::string noOtherUser;
  const bool otherUser = OtherUser::Available(&noOtherUser);
  const struct {
    const char* what;
    bool byOtherUser;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"ours, sticky and open to all", false, 01777, true},
      {"ours, closed to others", false, 0755, true},
      {"ours, writable by all without the sticky bit", false, 0777, false},
      {"ours, writable by the group without the sticky bit", false, 0775, false},
      {"another account's, sticky", true, 01777, false},
      {"another account's, closed", true, 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.byOtherUser && !otherUser) {
      std::cout << "skipped \"" << c.what << "\": " << noOtherUser << "\n";
      continue;
    }
    MakeGlobal(c.byOtherUser, c.mode);
    auto mutex = NamedMutex::Create(u"Global\\Kelo.KeloCentral", false);
    EXPECT_EQ(mutex != nullptr, c.usable);
    if (!c.usable) {
      EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
      EXPECT_TRUE(fs::is_empty(Global())) << "nothing may be made in a folder others control";
    }
  }

  // A link in place of the folder is refused; a folder we make is sticky and open to all.
  fs::remove_all(Global());
  fs::create_directory(env_.Path("elsewhere"));
  fs::create_directory_symlink(env_.Path("elsewhere"), Global());
  EXPECT_FALSE(NamedMutex::Create(u"Global\\Kelo.KeloCentral", false));
  EXPECT_TRUE(fs::is_empty(env_.Path("elsewhere")));
  fs::remove(Global());
  auto mutex = NamedMutex::Create(u"Global\\Kelo.KeloCentral", false);
  ASSERT_TRUE(mutex);
  struct stat st {};
  ASSERT_EQ(lstat(Global().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(lstat((Global() + "/Kelo.KeloCentral.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u) << "nobody else may write our lock files";
}

// Another account plants things under the names of our lock files in the shared folder:
// our start must neither follow, create nor truncate anything through them, nor hang.
TEST_F(SharedFolderTest, NothingPlantedUnderALockNameIsFollowedTruncatedOrWaitedOn) {
  const std::string victim = env_.Path("user/data/masterkey");
  const std::string missing = env_.Path("user/data/made-through-a-link");
  WriteFileText(victim, "the key");
  chmod(env_.Path("user").c_str(), 0755);                      // so that the other account can link to it
  ASSERT_TRUE(NamedMutex::Create(u"Global\\warm-up", false));  // the folder, made by us
  const struct {
    const char* what;
    std::string file;
    std::string plant;
  } cases[] = {
      {"a link to a file", "Kelo.KeloCentral.lock", "ln -s " + victim + " $F"},
      {"a link to a missing file", "Kelo.KeloCentral.lock", "ln -s " + missing + " $F"},
      {"a link as the guard", ".guard", "ln -s " + victim + " $F"},
      {"a pipe", "Kelo.KeloCentral.lock", "mkfifo -m 0666 $F"},
      {"a hard link to our file", "Kelo.KeloCentral.lock", "ln " + victim + " $F"},
      {"a file of another account", "Kelo.KeloCentral.lock", "touch $F && chmod 0666 $F"},
  };
  std::string noOtherUser;
  const bool otherUser = OtherUser::Available(&noOtherUser);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Global() + "/" + c.file;
    fs::remove(file);
    // Hard links to another account's file are for its owner to make.
    const bool asOtherUser = otherUser && c.plant.rfind("ln " + victim, 0) != 0;
    const std::string script = "F='" + file + "'; " + c.plant;
    ASSERT_EQ(asOtherUser ? OtherUser::Shell(script) : ChildProcess::Run("/bin/sh", {"-c", script}, 20s), 0);
    if (std::string(c.what) == "a file of another account" && !asOtherUser) {
      fs::remove(file);
      continue;
    }
    EXPECT_EQ(CreateInChild(u"Global\\Kelo.KeloCentral"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadFileText(victim), "the key");
    EXPECT_FALSE(fs::exists(missing));
    fs::remove(file);
  }
  EXPECT_EQ(CreateInChild(u"Global\\Kelo.KeloCentral"), 0);
}

TEST_F(SharedFolderTest, ALockHeldElsewhereNeverBlocksACreate) {
  ASSERT_TRUE(NamedMutex::Create(u"Global\\Kelo.KeloCentral", false));  // folder, guard and lock file
  for (const char* file : {".guard", "Kelo.KeloCentral.lock"}) {
    SCOPED_TRACE(file);
    const std::string path = Global() + "/" + file;
    // Root's files may be read by everyone, so the other account can lock them; a user's
    // are private, so then a process of the user's own plays the holder.
    const std::vector<std::string> holder = OtherUser::Command({"/bin/sh", "-c", kHoldLock, path});
    ChildProcess hold(holder.front(), {holder.begin() + 1, holder.end()});
    hold.Start();
    const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(WaitUntil([&] { return HeldByAnother(probe) || !hold.IsRunning(); }, 20s));
    close(probe);
    ASSERT_TRUE(hold.IsRunning()) << hold.Output();
    EXPECT_EQ(CreateInChild(u"Global\\Kelo.KeloCentral"), ERROR_TIMEOUT & 0xFF);
    hold.Kill(SIGKILL);
    hold.Wait(20s);
  }
  EXPECT_EQ(CreateInChild(u"Global\\Kelo.KeloCentral"), 0);
}

}  // namespace
