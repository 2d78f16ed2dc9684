// KeloCentral as real processes beside another account of the same machine: what that
// account leaves in the shared temporary folder must neither hang a start, redirect the
// files it opens, nor let a start take itself for the only running instance.
#include "platform/ipc/WindowEndpoint.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "platform/tests/support/OtherUser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKeloCentral = std::string(KELO_BIN_DIR) + "/KeloCentral";

// A process has published its endpoint when the endpoint folder holds a file whose name starts
// with its pid and a dash.
bool HasEndpoint(pid_t pid) {
  const std::string folder = platform::WindowEndpoint::Folder();
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(std::to_string(pid) + "-", 0) == 0) return true;
  }
  return false;
}

// One process that takes a lock on the file "$0" and keeps it until it is killed.
constexpr char kHoldLock[] = "exec 9<\"$0\" && flock -x 9 && exec sleep 600";

// Whether another process holds a lock on the file; a lock taken to find out is let go.
bool HeldByAnother(int fd) {
  // A shared non-blocking lock fails only while another process holds an exclusive one; a lock
  // that succeeds is undone at once.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return true;
  flock(fd, LOCK_UN);
  return false;
}

class OtherAccountTest : public ::testing::Test {
 protected:
  // Shares the temporary folder with another account of the machine, so that account can write
  // into it too.
  OtherAccountTest() { OtherUser::ShareTemp(env_); }
  IsolatedEnvironment env_;
};

TEST_F(OtherAccountTest, AStartThatCannotTellWhetherAnInstanceRunsDoesNotStart) {
  std::string noOtherUser;
  // The other account may not exist on this machine; its case is then skipped with the reason
  // printed, and the other case still runs.
  const bool otherUser = OtherUser::Available(&noOtherUser);
  // Without a runtime directory variable, the program's runtime folder is the one under the shared
  // temporary folder named by the effective uid.
  unsetenv("XDG_RUNTIME_DIR");
  const std::string folder = env_.Path("tmp/kelo-" + std::to_string(geteuid()));
  const struct {
    const char* what;
    bool byOtherUser;
  } cases[] = {
      {"another account made the runtime folder", true},
      {"our runtime folder is open to all", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.byOtherUser && !otherUser) {
      std::cout << "skipped \"" << c.what << "\": " << noOtherUser << "\n";
      continue;
    }
    // Each case starts from a fresh, world-writable folder: made by the other account, or made by
    // us and then opened to all.
    fs::remove_all(folder);
    if (c.byOtherUser) {
      ASSERT_EQ(OtherUser::Shell("mkdir -m 0777 " + folder), 0);
    } else {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    }
    std::string output;
    // The start must exit with code 2, name the folder in its message and leave the folder empty.
    EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-hid"}, 20s, &output), 2) << output;
    EXPECT_NE(output.find("cannot tell whether KeloCentral already runs"), std::string::npos) << output;
    EXPECT_NE(output.find(folder), std::string::npos) << output;
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing of ours may be put in it";
  }
}

TEST_F(OtherAccountTest, TheSharedFolderCanNeitherHangAStartNorRedirectItsFiles) {
  const std::string global = env_.Path("tmp/kelo-global");
  const std::string victim = env_.Path("user/data/masterkey");
  const std::string missing = env_.Path("user/data/made-through-a-link");
  WriteFileText(victim, "the key");
  // Making a global named mutex creates the shared lock folder the way the program does, before
  // the other account puts anything in it.
  ASSERT_TRUE(platform::NamedMutex::Create(u"Global\\warm-up", false));  // the folder, as we make it
  enum class Attack { PlantLinks, HoldTheGuard };
  for (const Attack attack : {Attack::PlantLinks, Attack::HoldTheGuard}) {
    SCOPED_TRACE(attack == Attack::PlantLinks ? "links planted under our lock names" : "the guard held");
    std::unique_ptr<ChildProcess> holder;
    if (attack == Attack::PlantLinks) {
      // Links named like the program's two lock files point at an existing file and at a path that
      // does not exist; a start that followed them would write the one or create the other.
      ASSERT_EQ(OtherUser::Shell("ln -s " + victim + " " + global + "/Kelo.KeloCentral.lock && ln -s " +
                                 missing + " " + global + "/Kelo.SkimmerActivator.lock"),
                0);
    } else {
      const std::string guard = global + "/.guard";
      // The other account takes the guard file's lock inside the shared folder and keeps it for up
      // to 600 seconds.
      const std::vector<std::string> command = OtherUser::Command({"/bin/sh", "-c", kHoldLock, guard});
      holder = std::make_unique<ChildProcess>(command.front(),
                                              std::vector<std::string>(command.begin() + 1, command.end()));
      holder->Start();
      const int probe = open(guard.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(probe, 0);
      // Waits until the lock can be seen from here, or the holder has died, so that the start
      // below really runs against a held guard.
      ASSERT_TRUE(WaitUntil([&] { return HeldByAnother(probe) || !holder->IsRunning(); }, 20s));
      close(probe);
      ASSERT_TRUE(holder->IsRunning()) << holder->Output();
    }

    ChildProcess running(kKeloCentral, {"-hid"});
    running.Start();
    // A published endpoint shows the start got past the shared folder; a process that died also
    // ends the wait and is reported with its output.
    EXPECT_TRUE(WaitUntil([&] { return HasEndpoint(running.Pid()) || !running.IsRunning(); }, 30s))
        << "the start hung";
    ASSERT_TRUE(running.IsRunning()) << running.Output();
    // A second start with "-ext" must reach the running one and make it exit with code 0.
    EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-ext"}, 30s), 0);
    EXPECT_TRUE(running.Wait(30s)) << running.Output();
    EXPECT_EQ(running.ExitCode(), 0) << running.Output();

    // The file behind the first link is unchanged and nothing was made through the second; the
    // planted names are removed so the next case starts without them.
    EXPECT_EQ(ReadFileText(victim), "the key");
    EXPECT_FALSE(fs::exists(missing)) << "a file was made through a planted link";
    for (const char* name : {"Kelo.KeloCentral.lock", "Kelo.SkimmerActivator.lock"})
      fs::remove(global + "/" + name);
  }
}

}  // namespace
