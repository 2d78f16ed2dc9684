// KeloCentral as real processes: one running instance per user, later starts hand their
// command lines over and leave.
#include "core/KeloMessages.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"
#include "platform/ipc/WindowEndpoint.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string kKeloCentral = std::string(KELO_BIN_DIR) + "/KeloCentral";
const std::string kKeloReg = std::string(KELO_BIN_DIR) + "/kelo-reg";

bool HasEndpoint(pid_t pid) {
  const std::string folder = platform::WindowEndpoint::Folder();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(std::to_string(pid) + "-", 0) == 0) return true;
  }
  return false;
}

// Starts a running instance and waits until later starts can find it.
std::unique_ptr<ChildProcess> StartRunningInstance(const std::string& args = "-hid") {
  auto child = std::make_unique<ChildProcess>(kKeloCentral, std::vector<std::string>{args});
  child->Start();
  EXPECT_TRUE(WaitUntil([&] { return HasEndpoint(child->Pid()) || !child->IsRunning(); }, 20s))
      << child->Output();
  EXPECT_TRUE(child->IsRunning()) << child->Output();
  return child;
}

// Runs a later start and returns its exit code, -1 when it did not leave in time.
int Messenger(const std::vector<std::string>& args, std::string* output = nullptr) {
  return ChildProcess::Run(kKeloCentral, args, 20s, output);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    ChildProcess::Run(kKeloReg, {"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_DWORD", "/d", "1"}, 20s);
  }
  std::string Log() const { return ReadFileText(env_.Path("user/data/Kelo/kelo.log")); }
  IsolatedEnvironment env_;
};

TEST_F(SingleInstanceTest, LaterStartsHandOverAndExtEndsTheRunningInstance) {
  auto first = StartRunningInstance();
  EXPECT_EQ(Messenger({"-sho"}), 0);
  EXPECT_EQ(Messenger({}), 0);
  EXPECT_TRUE(first->IsRunning());
  EXPECT_TRUE(platform::NamedMutex::Exists(u"Kelo.KeloCentral"));
  EXPECT_TRUE(platform::NamedMutex::Exists(u"Global\\Kelo.KeloCentral"));

  EXPECT_EQ(Messenger({"-ext"}), 0);
  ASSERT_TRUE(first->Wait(20s)) << "the running instance did not end on -ext";
  EXPECT_EQ(first->ExitCode(), 0) << first->Output();
  EXPECT_FALSE(platform::NamedMutex::Exists(u"Kelo.KeloCentral"));
  EXPECT_FALSE(HasEndpoint(first->Pid()));

  // Each process opens with its command line and closes with the exit line.
  const std::string log = Log();
  const std::string firstPid = std::to_string(first->Pid());
  const auto start = log.find(firstPid + "  ");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find("KeloCentral::Run: cmd line -hid\n"), std::string::npos) << log;
  EXPECT_NE(log.find("KeloCentral::Run: cmd line -sho\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CCentralHub::Startup: launched"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("KeloCentral::Run: exit\n"), log.size() - std::string("KeloCentral::Run: exit\n").size());
}

TEST_F(SingleInstanceTest, ExtWithNoInstanceLeavesWithoutStarting) {
  EXPECT_EQ(Messenger({"-ext"}), 0);
  EXPECT_EQ(Log().find("CCentralHub::Startup: launched"), std::string::npos);
  const std::string folder = platform::WindowEndpoint::Folder();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // Not holding anything either: the next start becomes the running instance.
  auto next = StartRunningInstance();
  EXPECT_EQ(Messenger({"-ext"}), 0);
  EXPECT_TRUE(next->Wait(20s));
}

TEST_F(SingleInstanceTest, EachUserGetsTheirOwnRunningInstance) {
  auto first = StartRunningInstance();
  env_.SwitchToUser("second");
  setenv("USERDOMAIN", "OTHER", 1);
  auto second = StartRunningInstance();
  EXPECT_TRUE(first->IsRunning());
  EXPECT_TRUE(second->IsRunning());
  EXPECT_EQ(Messenger({"-ext"}), 0);  // reaches the second user's instance only
  EXPECT_TRUE(second->Wait(20s));
  EXPECT_TRUE(first->IsRunning());
  env_.SwitchToUser("user");
  unsetenv("USERDOMAIN");
  EXPECT_EQ(Messenger({"-ext"}), 0);
  EXPECT_TRUE(first->Wait(20s));
}

TEST_F(SingleInstanceTest, AHungWindowIsSkippedAndTheRunningInstanceStillFound) {
  auto first = StartRunningInstance();
  // A window of this test process that listens and never answers.
  const std::string path = platform::WindowEndpoint::Folder() + "/" + std::to_string(getpid()) + "-1.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), a.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(Messenger({"-ext"}), 0);
  EXPECT_TRUE(first->Wait(20s)) << "the hung window hid the running instance";
  close(fd);
}

TEST_F(SingleInstanceTest, AKilledInstanceLeavesNothingThatBlocksTheNext) {
  auto first = StartRunningInstance();
  first->Kill(SIGKILL);
  ASSERT_TRUE(first->Wait(10s));
  auto second = StartRunningInstance();  // becomes the running instance, not a messenger
  EXPECT_TRUE(second->IsRunning());
  EXPECT_EQ(Messenger({"-ext"}), 0);
  EXPECT_TRUE(second->Wait(20s));
}

// The command line is lost then: the start says so and fails instead of reporting success.
TEST_F(SingleInstanceTest, AStartFacingAHungInstanceLeavesInsteadOfHanging) {
  std::string out;
  auto first = StartRunningInstance();
  first->Kill(SIGSTOP);  // hung: holds the mutex, answers nothing
  EXPECT_EQ(Messenger({"-sho"}, &out), 1) << out;
  EXPECT_NE(out.find("the running instance did not confirm that it took the command line"), std::string::npos)
      << out;
  first->Kill(SIGCONT);
  EXPECT_EQ(Messenger({"-ext"}), 0);
  EXPECT_TRUE(first->Wait(20s));
}

// The running instance here is this test's own hub, and this thread (the hub's) stays busy
// until the later start has left: the endpoint answers and takes the line meanwhile.
TEST_F(SingleInstanceTest, ABusyRunningInstanceStillTakesTheHandOver) {
  KeloMessages::Register();
  CUserSettings settings;
  settings.SetShowWizard(false);
  settings.SetCheckForUpdates(false);
  CCentralHub hub(nullptr);
  bool running = true;
  ASSERT_EQ(hub.ClientServer().CheckAlreadyRunning(&running), S_OK);
  ASSERT_FALSE(running);
  ASSERT_EQ(hub.Startup(), S_OK);
  std::string out;
  EXPECT_EQ(Messenger({"-req", "kelo://text?Zm9v"}, &out), 0) << out;  // no events served meanwhile
  // Not signed in: the request waits for the sign-in once the hub's thread gets to it.
  EXPECT_TRUE(WaitUntil(
      [&] {
        QCoreApplication::processEvents();
        return hub.PendingRequestCount() == 1;
      },
      20s));
  hub.Shutdown();
}

}  // namespace
