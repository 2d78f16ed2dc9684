// Sends still waiting for the service when the program dies are not lost: the next run
// lists them in the history, cancelled, ready to send again.
#include "core/KeloCentralAPI.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"
#include "queue/tests/support/ServiceProcess.h"
#include "queue/tests/support/WorkQueueTestHost.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <csignal>

namespace {

using namespace std::chrono_literals;

const std::string kKeloCentral = std::string(KELO_BIN_DIR) + "/KeloCentral";

std::string KeloFolder() { return std::string(getenv("XDG_DATA_HOME")) + "/Kelo"; }

// The user's history log: the one "data<key>" file of the Kelo folder; empty when none.
std::string FindHistoryLog(std::string* userKey) {
  std::string found;
  if (DIR* dir = opendir(KeloFolder().c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("data", 0) == 0 && name.find('.') == std::string::npos) {
        *userKey = name.substr(4);
        found = KeloFolder() + "/" + name;
      }
    }
    closedir(dir);
  }
  return found;
}

std::string TextRequest(const std::u16string& text) {
  std::u16string url;
  CKeloCentralAPI().EncodeSendTextRequest(text.c_str(), &url);
  return Strings::ToUtf8(url);
}

TEST(QueuedSends, AKilledProgramLeavesItsWaitingSendsInTheHistory) {
  IsolatedEnvironment env;
  if (!ServiceProcess::Available()) GTEST_SKIP() << "kelo-service is not built";
  ServiceProcess service(env.Path("service.db"));
  ASSERT_EQ(
      service.Admin({"user", "add", "ann", "pw", "--phone", "+1 555 0100", "--verified", "--free", "50"}), 0);
  std::string output;
  ASSERT_TRUE(service.Start(&output)) << output;
  {
    CUserSettings settings;
    settings.SetShowWizard(false);
    settings.SetCheckForUpdates(false);
    settings.SetServer(Strings::FromUtf8(service.Endpoint()));
    settings.SetSavePassword(true);
    settings.SetAccount(u"ann", u"pw");
  }
  // The program starts with a send that goes through: once it is in the history as done,
  // the program is signed in, idle, and takes the next requests.
  ChildProcess program(kKeloCentral, {"-req", TextRequest(u"delivered before the stall")});
  program.Start();
  std::string userKey, log;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !(log = FindHistoryLog(&userKey)).empty() &&
               ReadFileText(log).find("delivered") != std::string::npos &&
               ReadFileText(log).find("<status>4</status>") != std::string::npos;
      },
      30s))
      << program.Output();

  service.Server().Kill(SIGSTOP);  // takes the requests and never answers
  for (const char16_t* text : {u"waiting one", u"waiting two"}) {
    ASSERT_EQ(ChildProcess::Run(kKeloCentral, {"-req", TextRequest(text)}, 20s, &output), 0) << output;
  }
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(log).find("waiting%20two") != std::string::npos; }, 20s))
      << ReadFileText(log);
  program.Kill(SIGKILL);
  ASSERT_TRUE(program.Wait(10s));
  service.Server().Kill(SIGCONT);

  // The next sign-in restores the log as the program does.
  WorkQueueTestHost restarted;
  restarted.User().Set(u"userkey", Strings::FromUtf8(userKey));
  ASSERT_EQ(restarted.StartQueue(), S_OK);
  std::vector<std::string> listed;
  for (int i = 0; i < restarted.Queue()->GetWorkItemCount(); ++i) {
    CKeloWorkItem* item = nullptr;
    ASSERT_EQ(restarted.Queue()->GetWorkItem(i, &item), S_OK);
    std::u16string text, status;
    item->GetDataText(&text);
    item->GetShortStatusText(&status);
    listed.push_back(Utf8(text) + ": " + Utf8(status));
    std::unique_ptr<CKeloData> data;
    auto* fields = dynamic_cast<CKeloWorkItemFields*>(item);
    EXPECT_TRUE(fields && SUCCEEDED(fields->GetData(&data))) << "Send Again needs the item's fields";
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"delivered before the stall: Done", "waiting one: Cancelled",
                                              "waiting two: Cancelled"}));
}

}  // namespace
