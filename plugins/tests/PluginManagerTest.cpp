// The plugin manager with real plugin libraries built for the tests.
#include "plugins/PluginManager.h"

#include "core/KeloMessages.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/TickCount.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "plugins/tests/support/LoggingPluginForTest.h"
#include "queue/tests/support/WorkQueueTestHost.h"

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lets the extern hook reach the fixture's manager. The constructor sets it after creating the
// manager, and the destructor clears it before destroying it, so a hook call outside a test does
// nothing.
CPluginManager* g_manager = nullptr;
// How long the manager's thread may take to answer the test.
constexpr UINT kAnswerLimitMs = 30000;

}  // namespace

// Called by the "delta" test plugin from inside its Thunk: a sign-out in mid-pass.
extern "C" void KeloTestUnloadHook() {
  // Shutdown runs here from inside delta's Thunk, while that pass is still on the stack.
  if (g_manager) g_manager->Shutdown();
}

namespace {

// The hub's side for the manager: a real work queue and the user's data.
class Site : public IPluginManagerSite {
 public:
  // Wraps whatever queue a test stored. It stays null unless a test sets queue, as only the
  // Process test does.
  RefPtr<CKeloWorkQueue> GetWorkQueue() override { return RefPtr<CKeloWorkQueue>(queue); }
  // Adds the site's user data into the caller's bag, which is how GetUserPrefs returns the
  // username the fixture set.
  HRESULT CopyUserData(IKeloData* into) override { return into->Add(&user); }
  // The SetUserPrefs check reads the result back from user.
  HRESULT SetUserData(const IKeloData* prefs) override { return user.Set(prefs); }
  CKeloWorkQueue* queue = nullptr;
  CKeloData user;
};

class PluginManagerTest : public ::testing::Test {
 protected:
  // The program folder points at the isolated root before the manager exists, and Plugins is made
  // there for Install. The log variable makes every test library write to events.log. The schedule
  // variable is cleared so LoggingPlugin::Thunk asks for no further pass.
  PluginManagerTest() {
    KeloMessages::Register();
    platform::KnownFolders::SetProgramFolderForTesting(env_.Root());
    fs::create_directories(env_.Path("Plugins"));
    setenv("KELO_TEST_PLUGIN_LOG", env_.Path("events.log").c_str(), 1);
    unsetenv("KELO_TEST_SCHEDULE_MS");
    site_.user.Set(u"username", u"ann", 0);
    manager_ = CKeloWorkerWindow<CPluginManager>::CreateWorkerWindow(true);
    g_manager = manager_;
  }
  // g_manager is cleared before the manager goes, so the hook cannot reach a destroyed object. The
  // folder, thunk interval and tick source overrides are reset for the next test.
  ~PluginManagerTest() override {
    g_manager = nullptr;
    if (manager_) CKeloWorkerWindow<CPluginManager>::DestroyWorkerWindow(manager_);
    platform::KnownFolders::SetProgramFolderForTesting("");
    CPluginManager::SetThunkIntervalForTesting(0);
    platform::TickCount::SetSourceForTesting(nullptr);
  }
  // Copies a built test library into Plugins, renamed to as when given. copy_file throws if the
  // target already exists.
  void Install(const std::string& name, const std::string& as = "") {
    fs::copy_file(std::string(KELO_TEST_PLUGIN_DIR) + "/" + name + ".so",
                  env_.Path("Plugins/" + (as.empty() ? name : as) + ".so"));
  }
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(env_.Path("events.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Runs a step on the manager's thread and waits until it has been handled.
  void Settle() {
    bool completed = false;
    // completed stays false when the manager's thread gives no answer within kAnswerLimitMs, and
    // the test then fails here instead of hanging.
    platform::SendMessageTimeout(manager_->Handle(), WM_NULL, 0, 0, kAnswerLimitMs, &completed);
    EXPECT_TRUE(completed) << "the manager's thread did not answer";
  }
  // Whether the thunk timer is set, asked on the manager's own thread.
  bool ThunkTimerSet() {
    // The promise is shared with the posted call so it stays alive if the wait below gives up
    // first. The timer state is read by a call run on the manager's thread.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> set = answer->get_future();
    CPluginManager* manager = manager_;
    const bool posted = platform::PostCall(manager->Handle(), [answer, manager] {
      answer->set_value(manager->IsTimerSetForTesting(CPluginManager::kThunkTimer));
    });
    // A failed post or no answer in time fails the test and reports the timer as not set.
    if (!posted || set.wait_for(std::chrono::milliseconds(kAnswerLimitMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the manager's thread did not answer";
      return false;
    }
    return set.get();
  }

  IsolatedEnvironment env_;
  Site site_;
  CPluginManager* manager_ = nullptr;
};

// Of six files only alpha and bravo load. charlie starts but fails and is dropped. echo throws out
// of Startup, foxtrot lacks the create export and garbage is no library, so none of those three
// log anything.
TEST_F(PluginManagerTest, LoadsGoodPluginsInOrderAndSkipsBrokenOnes) {
  Install("alpha");
  Install("bravo_nodelete");
  Install("charlie_failstart");
  Install("echo_throws");
  Install("foxtrot_nocreate");
  WriteFileText(env_.Path("Plugins/garbage.so"), "not a library at all");
  ASSERT_EQ(manager_->Startup(&site_), S_OK);
  Settle();
  EXPECT_EQ(manager_->GetPluginCount(), 2);
  manager_->PostThunk();  // the first pass calls every plugin
  manager_->PostThunk();  // later passes only those whose time has come
  Settle();
  manager_->BeginShutdown();
  manager_->Shutdown();
  // Each plugin thunks once because no schedule was set. bravo gets no delete line because its
  // library has no delete export, and charlie gets neither shutdown nor delete after its failed
  // start.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "alpha startup", "bravo startup", "charlie startup-failed", "alpha thunk", "bravo thunk",
                          "alpha notify 2", "bravo notify 2", "alpha shutdown", "alpha delete", "bravo shutdown"}));
  EXPECT_EQ(manager_->GetPluginCount(), 0);
}

// Each case signs in and out again with a fresh built-in plugin. With loading on, alpha joins it
// for a count of 2 and the thunk timer is set. With loading off, only the built-in one is there
// and no timer runs, though the pass still reaches it.
TEST_F(PluginManagerTest, TheThunkTimerRunsOnlyWhilePluginLibrariesAreLoaded) {
  Install("alpha");
  const struct {
    bool loadPlugins;
    int plugins;
    bool timerSet;
  } cases[] = {{true, 2, true}, {false, 1, false}};
  for (const auto& c : cases) {
    CUserSettings().SetLoadPlugins(c.loadPlugins);
    LoggingPluginForTest builtIn;
    ASSERT_EQ(manager_->AddPlugin(&builtIn), S_OK);
    manager_->Startup(&site_);
    manager_->PostThunk();
    Settle();
    EXPECT_EQ(builtIn.thunks, 1) << c.loadPlugins;
    EXPECT_EQ(manager_->GetPluginCount(), c.plugins) << c.loadPlugins;
    EXPECT_EQ(ThunkTimerSet(), c.timerSet) << c.loadPlugins;
    manager_->Shutdown();
    EXPECT_EQ(builtIn.shutdowns, 1) << c.loadPlugins;
    // After Shutdown the timer must be gone in both cases.
    EXPECT_FALSE(ThunkTimerSet()) << c.loadPlugins << ": signed out";
  }
}

TEST_F(PluginManagerTest, ScheduledThunksComeAtTheFirstPassAfterTheirTimeAcrossTheWrap) {
  std::atomic<DWORD> now{0xFFFFFF00u};  // just before the tick count wraps
  platform::TickCount::SetSourceForTesting([&] { return now.load(); });
  LoggingPluginForTest plugin;
  manager_->AddPlugin(&plugin);
  manager_->Startup(&site_);
  manager_->PostThunk();  // first pass
  Settle();
  ASSERT_EQ(plugin.thunks, 1);
  // 0xFFFFFF00 + 0x200 wraps to 0x100, a due time below the starting tick.
  ASSERT_EQ(manager_->ScheduleThunk(&plugin, 0x200), S_OK);  // due at 0x100, after the wrap
  const struct {
    DWORD tick;
    int thunks;
  } steps[] = {{0xFFFFFFF0u, 1}, {0x00000050u, 1}, {0x00000100u, 2}, {0x00000400u, 2}};
  for (const auto& s : steps) {
    now = s.tick;
    manager_->PostThunk();
    Settle();
    EXPECT_EQ(plugin.thunks, s.thunks) << std::hex << s.tick;
  }
  LoggingPluginForTest stranger;
  // A plugin the manager was never given cannot be scheduled.
  EXPECT_EQ(manager_->ScheduleThunk(&stranger, 10), E_INVALIDARG);
  manager_->Shutdown();
}

// delta logs thunk-end before any shutdown line, so the Shutdown asked for inside its Thunk
// unloaded the plugins only after the pass returned, with no further call.
TEST_F(PluginManagerTest, AnUnloadAskedForInsideAThunkWaitsForThePassToEnd) {
  Install("alpha");
  Install("delta_unloader");
  manager_->Startup(&site_);
  manager_->PostThunk();
  Settle();
  EXPECT_EQ(Events(), (std::vector<std::string>{"alpha startup", "delta startup", "alpha thunk", "delta thunk",
                                                "delta thunk-end", "alpha shutdown", "alpha delete",
                                                "delta shutdown", "delta delete"}));
  EXPECT_EQ(manager_->GetPluginCount(), 0);
}

TEST_F(PluginManagerTest, CompletionsAndPreferencesReachTheRightPlugin) {
  Install("alpha");
  manager_->Startup(&site_);
  Settle();
  ASSERT_EQ(manager_->GetPluginCount(), 1);
  // Record ids are unique in the process, so this test's plugin has the one that is found.
  int32_t id = -1;
  for (int32_t candidate = 1; candidate < 1000 && id < 0; ++candidate) {
    if (manager_->GetPluginSocket(candidate)) id = candidate;
  }
  ASSERT_GT(id, 0);
  CKeloData result;
  result.Set(u"result", u"1", 0);
  // The logged line "alpha complete 17 42 1 1" holds the item id, the context as a number, the
  // last result and the first digit of the result field.
  manager_->PostProcessComplete(17, id, reinterpret_cast<void*>(42), 1, &result);
  manager_->PostProcessComplete(18, id + 999, nullptr, 1, &result);  // unloaded meanwhile: dropped
  CKeloData prefs;
  prefs.Set(u"send-no-reminders", u"1", 0);
  manager_->PrefsChange(&prefs);
  Settle();
  const auto events = Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "alpha complete 17 42 1 1"), events.end());
  // The " 1" after the type is added only for a prefs-changed notify with a bag, so alpha got
  // PrefsChange with send-no-reminders set.
  EXPECT_NE(std::find(events.begin(), events.end(), "alpha notify 1 1"), events.end());
  // A single completion line shows the call for the unknown id never reached alpha.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.find("complete") != e.npos; }), 1);
  manager_->Shutdown();
}

// Walks the life cycle. Before Startup, host calls answer E_UNEXPECTED. While running, null, empty
// and unknown arguments are refused. After BeginShutdown they answer E_ABORT, and after Shutdown
// E_UNEXPECTED again.
TEST_F(PluginManagerTest, HostOperationsRefuseWhenNotRunning) {
  LoggingPluginForTest plugin;
  CKeloData data;
  IKeloData* bag = nullptr;
  EXPECT_EQ(manager_->Process(u"add-data", &data, 6, &plugin, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(manager_->GetUserPrefs(&bag), E_UNEXPECTED);
  manager_->AddPlugin(&plugin);
  manager_->Startup(&site_);
  EXPECT_EQ(manager_->Process(nullptr, &data, 6, &plugin, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(manager_->Process(u"add-data", nullptr, 6, &plugin, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(manager_->Process(u"", &data, 6, &plugin, nullptr, nullptr), E_INVALIDARG);
  LoggingPluginForTest stranger;
  EXPECT_EQ(manager_->Process(u"add-data", &data, 6, &stranger, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(manager_->Process(u"add-data", &data, 6, &plugin, nullptr, nullptr), E_FAIL);  // signed out
  EXPECT_EQ(manager_->GetPluginData(nullptr), E_NOTIMPL);
  EXPECT_EQ(manager_->SetPluginData(nullptr), E_NOTIMPL);
  ASSERT_EQ(manager_->GetUserPrefs(&bag), S_OK);
  // The bag is a copy of the site's user data, so it carries the fixture's username.
  EXPECT_EQ(std::u16string(bag->GetValue(u"username", 0, nullptr)), u"ann");
  bag->Set(u"send-no-reminders", u"1", 0);
  EXPECT_EQ(manager_->SetUserPrefs(bag), S_OK);
  // SetUserPrefs passed the bag through the site into its user data.
  EXPECT_EQ(site_.user.CompareValue(u"send-no-reminders", u"1"), 0);
  manager_->FreeData(bag);
  manager_->BeginShutdown();
  EXPECT_EQ(manager_->Process(u"add-data", &data, 6, &plugin, nullptr, nullptr), E_ABORT);
  EXPECT_EQ(manager_->GetUserPrefs(&bag), E_ABORT);
  manager_->Shutdown();
  EXPECT_EQ(manager_->SetUserPrefs(&data), E_UNEXPECTED);
  EXPECT_EQ(plugin.notifies, 1);
}

// By the table, flags with the 4 bit make a listed item, the 16 bit clears keep, and the options
// take the 2 or 8 bit given. Every item carries the plugin's record id and the context passed to
// Process.
TEST_F(PluginManagerTest, ProcessQueuesAnItemWithTheFlagsAndThePluginsRecord) {
  WorkQueueTestHost host;
  host.UseApiWithoutServer();
  ASSERT_EQ(host.StartQueue(), S_OK);
  // The manager's site hands out this queue, so Process puts its items where the test can find
  // them.
  site_.queue = host.Queue();
  LoggingPluginForTest plugin;
  manager_->AddPlugin(&plugin);
  manager_->Startup(&site_);
  CKeloData data;
  data.Set(u"item-type", u"appt", 0);
  data.Set(u"subject", u"Dentist", 0);
  const struct {
    int32_t flags;
    bool keep, listed;
    int32_t options;
  } cases[] = {{6, true, true, 2}, {22, false, true, 2}, {2, true, false, 2}, {8, true, false, 8}};
  for (const auto& c : cases) {
    int32_t itemId = -1;
    ASSERT_EQ(manager_->Process(u"add-data", &data, c.flags, &plugin, reinterpret_cast<void*>(7), &itemId), S_OK);
    CKeloWorkItem* item = nullptr;
    // The queue is locked while the item is read and unlocked before the next Process call.
    host.Queue()->Lock();
    ASSERT_EQ(host.Queue()->FindWorkItem(itemId, &item), S_OK);
    EXPECT_EQ(item->ShouldKeep(), c.keep) << c.flags;
    EXPECT_EQ(item->IsListed(), c.listed) << c.flags;
    EXPECT_EQ(item->GetOptions(), c.options) << c.flags;
    EXPECT_EQ(item->GetPluginRecordId(), manager_->GetPluginSocket(&plugin)->GetId());
    EXPECT_EQ(item->GetPluginContext(), reinterpret_cast<void*>(7));
    host.Queue()->Unlock();
  }
  EXPECT_EQ(data.GetFieldCount(), 2);  // the plugin's bag stays as it was
  // Queued items are cancelled before sign-out so none is left to run after the test.
  host.Queue()->CancelAllWorkItems();
  manager_->Shutdown();
}

}  // namespace
