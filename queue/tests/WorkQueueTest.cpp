/*
 * Tests the work queue's history log and the queue's item handling without a live service. The log
 * is a per-user file named from the user key under the Kelo data folder; it is read at StartQueue,
 * written on Persist, on Shutdown and after an item ends, and must survive failed writes, damage
 * and an older shared log. The second half covers finding and creating items and, in
 * QueueWithoutService, requests to a closed loopback port, including cancels, deletes and stray
 * answers arriving between an item's two steps. Helpers build log text by hand (ItemXml, LogText)
 * or add already finished items through the queue (AddFinished) and read back the queue as
 * "id:text" strings (Messages).
 */
#include "queue/KeloWorkQueue.h"

#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/KeloWorkItemFields.h"
#include "platform/tests/support/Loopback.h"
#include "queue/tests/support/WorkQueueTestHost.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <csignal>

namespace {

using namespace std::chrono_literals;

// The queue's data folder inside the isolated XDG data home.
std::string KeloFolder() { return std::string(getenv("XDG_DATA_HOME")) + "/Kelo"; }

// The user's log file is "data" followed by the user key, "datak1" for the host's default key.
std::string LogPath(const IsolatedEnvironment&, const std::string& key = "k1") {
  return KeloFolder() + "/data" + key;
}

// Returns the folder's entries sorted, without "." and ".."; a missing folder gives an empty list.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Adds an item that has already ended, as history.
int32_t AddFinished(WorkQueueTestHost& host, const std::u16string& message, int32_t status,
                    bool keep = true) {
  // The item is built and given its status and keep flag before it is added, so the queue receives
  // it already ended; an item added with keep false is left out of the log.
  std::unique_ptr<CKeloWorkItem> item;
  EXPECT_EQ(host.Queue()->CreateWorkItem(CKeloWorkItem::Type::kFields, &item), S_OK);
  CKeloData bag;
  bag.Add(u"item-type", u"text");
  bag.Add(u"message", message);
  static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
  item->SetStatus(status);
  item->SetKeep(keep);
  // The id is read before the item is moved into the queue, after which the pointer is empty.
  const int32_t id = item->GetId();
  EXPECT_EQ(host.Queue()->AddWorkItem(std::move(item)), S_OK);
  return id;
}

// Lists the queue in index order as "id:data text", e.g. "2:first".
std::vector<std::string> Messages(CKeloWorkQueue* queue) {
  std::vector<std::string> messages;
  for (int i = 0; i < queue->GetWorkItemCount(); ++i) {
    CKeloWorkItem* item = nullptr;
    queue->GetWorkItem(i, &item);
    std::u16string text;
    item->GetDataText(&text);
    messages.push_back(std::to_string(item->GetId()) + ":" + Utf8(text));
  }
  return messages;
}

// Status and type are raw text so callers can write garbage; the message goes into the fields
// block unescaped, so callers pass it already escaped, as in "from%20before".
std::string ItemXml(const std::string& status, const std::string& type, const std::string& message) {
  return "<workitem><status>" + status + "</status><type>" + type +
         "</type><timestamp>2007-03-05 14:07</timestamp><lastresult>1</lastresult>"
         "<fields>item-type:0:text\nmessage:0:" +
         message + "\n</fields></workitem>";
}

// Wraps entries in the same declaration, root and workitems element the queue writes.
std::string LogText(const std::string& items) {
  return "<?xml version=\"1.0\"?>\n<kelo-workitem-log><workitems>" + items +
         "</workitems></kelo-workitem-log>\n";
}

// Ids start at 2 and are given again on load in log order: "first" (2) and "last" (5 before) come
// back as 2 and 3, the deleted and the hidden items are gone, and the next new item gets 4.
TEST(WorkQueueLog, HistorySurvivesARestartWithoutDeletedOrHiddenItems) {
  IsolatedEnvironment env;
  {
    WorkQueueTestHost host;
    ASSERT_EQ(host.StartQueue(), S_OK);
    EXPECT_EQ(AddFinished(host, u"first", CKeloWorkItem::kDone), 2);
    const int32_t gone = AddFinished(host, u"deleted", CKeloWorkItem::kError);
    AddFinished(host, u"hidden", CKeloWorkItem::kDone, false);
    AddFinished(host, u"last", CKeloWorkItem::kCancelled);
    ASSERT_EQ(host.Queue()->DeleteWorkItem(gone), S_OK);
    EXPECT_EQ(host.Queue()->GetWorkItemCount(), 4) << "a deleted item stays until the next start";
    ASSERT_EQ(host.Queue()->Shutdown(), S_OK);
  }
  ASSERT_TRUE(FileExists(LogPath(env)));
  WorkQueueTestHost host;
  ASSERT_EQ(host.StartQueue(), S_OK);
  EXPECT_EQ(Messages(host.Queue()), (std::vector<std::string>{"2:first", "3:last"}));
  EXPECT_EQ(host.StatusOf(3), CKeloWorkItem::kCancelled);
  EXPECT_EQ(host.noLogFound, 0);
  EXPECT_EQ(AddFinished(host, u"new", CKeloWorkItem::kDone), 4) << "new ids follow the restored ones";
  ASSERT_TRUE(host.Settle());
  EXPECT_TRUE(host.preProcessed.empty()) << "restored items are never sent again";
  EXPECT_TRUE(host.postProcessed.empty());
}

// With no user log, the older kelocentral.log is read, reported as no log found, then removed once
// its items are in the user's own log; the second start reads that log and finds it.
TEST(WorkQueueLog, TheOlderSingleLogMovesIntoTheUsersLogOnce) {
  IsolatedEnvironment env;
  const std::string older = KeloFolder() + "/kelocentral.log";
  platform::KnownFolders::CreateFolders(KeloFolder());
  WriteFileText(older,
                LogText(ItemXml("4", "5", "from%20before") +
                        "<workitem><status>4</status><type>1</type><message>oldest</message></workitem>"));
  {
    WorkQueueTestHost host;
    ASSERT_EQ(host.StartQueue(), S_OK);
    EXPECT_EQ(Messages(host.Queue()), (std::vector<std::string>{"2:from before", "3:oldest"}));
    EXPECT_EQ(host.noLogFound, 1);
  }
  EXPECT_FALSE(FileExists(older));
  ASSERT_TRUE(FileExists(LogPath(env)));
  WorkQueueTestHost host;
  ASSERT_EQ(host.StartQueue(), S_OK);
  EXPECT_EQ(Messages(host.Queue()), (std::vector<std::string>{"2:from before", "3:oldest"}));
  EXPECT_EQ(host.noLogFound, 0);
}

// When the user already has a log, only that log is read and the older shared file is left in
// place.
TEST(WorkQueueLog, AnotherUsersOlderLogStaysWhenTheUserHasALog) {
  IsolatedEnvironment env;
  platform::KnownFolders::CreateFolders(KeloFolder());
  const std::string older = KeloFolder() + "/kelocentral.log";
  WriteFileText(older, LogText(ItemXml("4", "5", "older")));
  WriteFileText(LogPath(env), LogText(ItemXml("4", "5", "mine")));
  WorkQueueTestHost host;
  ASSERT_EQ(host.StartQueue(), S_OK);
  EXPECT_EQ(Messages(host.Queue()), (std::vector<std::string>{"2:mine"}));
  EXPECT_TRUE(FileExists(older));
}

TEST(WorkQueueLog, NoLogAtAllGivesAnEmptyQueue) {
  IsolatedEnvironment env;
  WorkQueueTestHost host;
  ASSERT_EQ(host.StartQueue(), S_OK);
  EXPECT_EQ(host.Queue()->GetWorkItemCount(), 0);
  EXPECT_EQ(host.noLogFound, 1);
}

// With an item still pending, Shutdown answers S_FALSE and writes nothing; only after
// CancelAllWorkItems has ended it (one post-process) does Shutdown succeed and write it to the
// log.
TEST(WorkQueueLog, ShutdownWithAnUnfinishedItemChangesNothing) {
  IsolatedEnvironment env;
  platform::KnownFolders::CreateFolders(KeloFolder());
  const std::string before = LogText(ItemXml("4", "5", "kept"));
  WriteFileText(LogPath(env), before);
  WorkQueueTestHost host;
  host.UseApiWithoutServer();
  ASSERT_EQ(host.StartQueue(), S_OK);
  const int32_t id = host.Send({{u"item-type", u"text"}, {u"message", u"waiting"}});
  EXPECT_EQ(host.StatusOf(id), CKeloWorkItem::kPending);
  EXPECT_EQ(host.Queue()->Shutdown(), S_FALSE);
  EXPECT_EQ(host.Queue()->GetWorkItemCount(), 2);
  EXPECT_EQ(ReadFileText(LogPath(env)), before);
  EXPECT_EQ(host.Queue()->CancelAllWorkItems(), S_OK);
  EXPECT_EQ(host.postProcessed, std::vector<int32_t>{id});
  EXPECT_EQ(host.Queue()->Shutdown(), S_OK);
  EXPECT_NE(ReadFileText(LogPath(env)).find("waiting"), std::string::npos);
}

// Lowering the file size limit to the old log's size plus 100 bytes makes the write fail partway;
// SIGXFSZ is ignored so the write returns an error instead of the signal ending the process.
TEST(WorkQueueLog, AFailedSaveLeavesTheOldLogWhole) {
  IsolatedEnvironment env;
  WorkQueueTestHost host;
  ASSERT_EQ(host.StartQueue(), S_OK);
  AddFinished(host, u"safe", CKeloWorkItem::kDone);
  ASSERT_EQ(host.Queue()->Persist(), S_OK);
  const std::string before = ReadFileText(LogPath(env));
  for (int i = 0; i < 50; ++i)
    AddFinished(host, u"more history that will not fit on the disk", CKeloWorkItem::kDone);

  // A disk that fills up in the middle of the write.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = before.size() + 100;
  setrlimit(RLIMIT_FSIZE, &small);
  const HRESULT hr = host.Queue()->Persist();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  // The failed Persist leaves the old log byte for byte and no other file in the folder; once the
  // limit is restored the next Persist writes everything, with spaces stored as %20.
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(ReadFileText(LogPath(env)), before);
  EXPECT_EQ(FolderEntries(KeloFolder()), std::vector<std::string>{"datak1"}) << "no leftovers";
  ASSERT_EQ(host.Queue()->Persist(), S_OK);
  EXPECT_NE(ReadFileText(LogPath(env)).find("will%20not%20fit"), std::string::npos);
}

// Each case writes one log and starts a fresh queue: whatever entries parse are restored, every
// restored item is already done, and nothing is sent.
TEST(WorkQueueLog, DamagedLogsGiveBackWhatTheyCan) {
  const std::string three = ItemXml("4", "5", "one") + ItemXml("5", "5", "two") + ItemXml("3", "5", "three");
  const std::string full = LogText(three);
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> restored;
    bool keptAside;
  } cases[] = {
      {"cut in the third item", full.substr(0, full.find("three") - 3), {"2:one", "3:two"}, true},
      {"cut after the last item",
       full.substr(0, full.find("</workitems>")),
       {"2:one", "3:two", "4:three"},
       true},
      {"not XML", "this is not a log at all\n", {}, true},
      {"empty", "", {}, true},
      {"binary", std::string("\x00\xff\xfe<\x01\x02", 6), {}, true},
      {"another root", "<other><workitems>" + three + "</workitems></other>", {}, false},
      {"unknown types and garbage",
       LogText(ItemXml("4", "77", "strange") + ItemXml("4", "abc", "nan") +
               "<workitem><status>4</status></workitem>" + ItemXml("zz", "5", "no status") +
               ItemXml("2", "1", "was working") + ItemXml("4", "4", "update") + "<note>x</note>" +
               ItemXml("4", "-2147483648", "min") + ItemXml("1", "5", "was pending")),
       // An entry of a type that cannot be made still uses up its id.
       {"3:no status", "4:was working", "7:was pending"},
       false},
  };
  // Text that is cut off, not XML, empty or binary is kept aside as a .damaged file; well-formed
  // XML with the wrong root or with bad entries is not.
  for (const auto& c : cases) {
    IsolatedEnvironment env;
    platform::KnownFolders::CreateFolders(KeloFolder());
    WriteFileText(LogPath(env), c.content);
    WorkQueueTestHost host;
    ASSERT_EQ(host.StartQueue(), S_OK) << c.name;
    // In the garbage case ids run from 2: only one of the three entries before "no status" takes
    // an id, "update" and "min" take one each, and "was pending" lands on 7.
    EXPECT_EQ(Messages(host.Queue()), c.restored) << c.name;
    for (int i = 0; i < host.Queue()->GetWorkItemCount(); ++i) {
      CKeloWorkItem* item = nullptr;
      host.Queue()->GetWorkItem(i, &item);
      EXPECT_TRUE(item->IsDone()) << c.name << ": a restored item never sends";
    }
    EXPECT_EQ(FileExists(LogPath(env) + ".damaged"), c.keptAside) << c.name;
    ASSERT_TRUE(host.Settle()) << c.name;
    EXPECT_TRUE(host.preProcessed.empty()) << c.name;
  }
}

// A user key of 1 to 64 ASCII letters, digits, '-' or '_' names the log; empty, too long, path
// separators, dots, accents and spaces make StartQueue return E_INVALIDARG.
TEST(WorkQueueLog, OnlyAPlainUserKeyNamesTheLog) {
  const struct {
    std::u16string key;
    HRESULT result;
  } cases[] = {
      {u"k1", S_OK},
      {u"A-z_09", S_OK},
      {std::u16string(64, u'k'), S_OK},
      {std::u16string(65, u'k'), E_INVALIDARG},
      {u"", E_INVALIDARG},
      {u"../x", E_INVALIDARG},
      {u"a/b", E_INVALIDARG},
      {u"a.b", E_INVALIDARG},
      {u"k\u00e9", E_INVALIDARG},
      {u"k 1", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    IsolatedEnvironment env;
    WorkQueueTestHost host;
    host.User().Set(u"userkey", c.key);
    EXPECT_EQ(host.StartQueue(), c.result) << Utf8(c.key);
    if (c.result == S_OK) {
      AddFinished(host, u"x", CKeloWorkItem::kDone);
      EXPECT_EQ(host.Queue()->Shutdown(), S_OK);
      EXPECT_TRUE(FileExists(LogPath(env, Utf8(c.key)))) << Utf8(c.key);
    } else {
      // A queue that refused to start answers Persist with E_UNEXPECTED and leaves the data folder
      // empty.
      EXPECT_EQ(host.Queue()->Persist(), E_UNEXPECTED) << "a queue that did not start writes nothing";
      EXPECT_EQ(FolderEntries(KeloFolder()).size(), 0u) << Utf8(c.key);
    }
  }
}

// Of 40 created items every third (i = 0, 3, 6, ...) is never added, so the ids added have gaps,
// yet each is found at its position in the order added.
TEST(WorkQueue, FindWorkItemFindsEveryIdWhereverItStands) {
  IsolatedEnvironment env;
  WorkQueueTestHost host;
  ASSERT_EQ(host.StartQueue(), S_OK);
  std::vector<int32_t> ids;
  for (int i = 0; i < 40; ++i) {
    std::unique_ptr<CKeloWorkItem> item;
    host.Queue()->CreateWorkItem(CKeloWorkItem::Type::kFields, &item);
    if (i % 3 == 0) continue;  // made but never added: ids have gaps
    item->SetStatus(CKeloWorkItem::kDone);
    ids.push_back(item->GetId());
    host.Queue()->AddWorkItem(std::move(item));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    CKeloWorkItem* item = nullptr;
    int index = -1;
    ASSERT_EQ(host.Queue()->FindWorkItem(ids[i], &item, &index), S_OK) << ids[i];
    EXPECT_EQ(item->GetId(), ids[i]);
    EXPECT_EQ(index, static_cast<int>(i));
  }
  CKeloWorkItem* item = nullptr;
  // Id 2 was the first one created (i = 0) and was never added, so it is not found; 1000 was never
  // given out.
  EXPECT_EQ(host.Queue()->FindWorkItem(2, &item), E_FAIL);
  EXPECT_EQ(host.Queue()->FindWorkItem(1000, &item), E_FAIL);
  EXPECT_EQ(host.Queue()->GetWorkItem(static_cast<int>(ids.size()), &item), E_INVALIDARG);
}

// Only types 1, 3 and 5 make an item; 4 gives E_NOTIMPL, every other number E_INVALIDARG with no
// item, and creating never adds to the queue.
TEST(WorkQueue, CreateWorkItemRefusesNumbersThatNameNoType) {
  IsolatedEnvironment env;
  WorkQueueTestHost host;
  ASSERT_EQ(host.StartQueue(), S_OK);
  const struct {
    int32_t type;
    HRESULT expected;
  } cases[] = {
      {0, E_INVALIDARG}, {6, E_INVALIDARG}, {9, E_INVALIDARG}, {-1, E_INVALIDARG}, {1, S_OK},
      {3, S_OK},         {5, S_OK},         {4, E_NOTIMPL},  // this hub makes no update items
  };
  for (const auto& c : cases) {
    std::unique_ptr<CKeloWorkItem> item;
    EXPECT_EQ(host.Queue()->CreateWorkItem(static_cast<CKeloWorkItem::Type>(c.type), &item), c.expected)
        << c.type;
    EXPECT_EQ(item != nullptr, c.expected == S_OK) << c.type;
  }
  EXPECT_EQ(host.Queue()->GetWorkItemCount(), 0);
}

// Points the queue at a loopback port with nothing listening, so each request fails at once with
// "Unable to contact server".
class QueueWithoutService : public ::testing::Test {
 protected:
  QueueWithoutService() {
    host_.UseServer(u"http://127.0.0.1:" + Strings::FromInt(ClosedLoopbackPort()) + u"/api/http/");
    EXPECT_EQ(host_.StartQueue(), S_OK);
  }
  // Hands the queue its first step as the hub does on ProcessWorkItem, without running the
  // event loop: the closed port answers at once, and a pass of the loop could already hand
  // that answer back to the queue, which these tests must catch unhandled.
  bool SendFirstRequest() {
    // Calls ProcessWorkItems directly, at most four times, until the first item's step has run.
    for (int pass = 0; pass < 4 && host_.preProcessed.empty(); ++pass) host_.Queue()->ProcessWorkItems();
    return !host_.preProcessed.empty();
  }
  // Waits, without running the hub's messages, until the item's answer has arrived.
  bool WaitForAnswer(int32_t id) {
    // The item's status returning to Pending is taken as its answer having arrived; the status is
    // read between Lock and Unlock, and the wait gives up after 30 seconds.
    return WaitUntil(
        [&] {
          host_.Queue()->Lock();
          const bool arrived = host_.StatusOf(id) == CKeloWorkItem::kPending;
          host_.Queue()->Unlock();
          return arrived;
        },
        30s);
  }
  IsolatedEnvironment env_;
  WorkQueueTestHost host_;
};

// The failure ends the item once with status Error and last result -10001, and the log is written
// when it ends, before any shutdown.
TEST_F(QueueWithoutService, AClosedPortEndsTheItemWithAnErrorAndWritesTheLog) {
  const int32_t id = host_.Send({{u"item-type", u"text"}, {u"message", u"unreachable"}});
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return host_.StatusOf(id) == CKeloWorkItem::kError; }));
  std::u16string text;
  host_.Item(id)->GetLongStatusText(&text);
  EXPECT_EQ(Utf8(text), "Error: Unable to contact server.  Try again later.");
  EXPECT_EQ(host_.Item(id)->GetLastResult(), -10001);
  EXPECT_EQ(host_.postProcessed, std::vector<int32_t>{id});
  // Written as soon as the item ended, not only at shutdown.
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil(
      [&] { return ReadFileText(LogPath(env_)).find("unreachable") != std::string::npos; }));
}

// Cancelling while the first item's answer waits unhandled must not stop the second item: it still
// runs to its own error, and each item is post-processed exactly once.
TEST_F(QueueWithoutService, AnItemCancelledBetweenTwoStepsDoesNotStallTheQueue) {
  const int32_t first = host_.Send({{u"item-type", u"text"}, {u"message", u"first"}});
  const int32_t second = host_.Send({{u"item-type", u"text"}, {u"message", u"second"}});
  // Run until the first request is out, then let its answer arrive unprocessed.
  ASSERT_TRUE(SendFirstRequest());
  ASSERT_TRUE(WaitForAnswer(first));
  EXPECT_EQ(host_.StatusOf(second), CKeloWorkItem::kPending);
  ASSERT_EQ(host_.Queue()->CancelWorkItem(first), S_OK);
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return host_.StatusOf(second) == CKeloWorkItem::kError; }));
  EXPECT_EQ(host_.StatusOf(first), CKeloWorkItem::kCancelled);
  EXPECT_EQ(host_.Item(first)->GetLastResult(), -1);
  ASSERT_TRUE(host_.Settle());
  EXPECT_EQ(host_.postProcessed, (std::vector<int32_t>{first, second})) << "each item ends exactly once";
}

// A delete in the same gap leaves the item at status Deleted, and the log written at shutdown
// leaves it out while keeping the second item.
TEST_F(QueueWithoutService, AnItemDeletedBetweenTwoStepsStaysDeleted) {
  const int32_t first = host_.Send({{u"item-type", u"text"}, {u"message", u"first"}});
  const int32_t second = host_.Send({{u"item-type", u"text"}, {u"message", u"second"}});
  ASSERT_TRUE(SendFirstRequest());
  ASSERT_TRUE(WaitForAnswer(first));
  ASSERT_EQ(host_.Queue()->DeleteWorkItem(first), S_OK);
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return host_.StatusOf(second) == CKeloWorkItem::kError; }));
  EXPECT_EQ(host_.StatusOf(first), CKeloWorkItem::kDeleted);
  EXPECT_EQ(host_.Queue()->Shutdown(), S_OK);
  const std::string log = ReadFileText(LogPath(env_));
  EXPECT_EQ(log.find("first"), std::string::npos);
  EXPECT_NE(log.find("second"), std::string::npos);
}

// A response for an id the queue does not know and one for an item not yet sent are both accepted
// with S_OK and ignored; the item stays Pending and later fails normally against the closed port.
TEST_F(QueueWithoutService, AForeignCookieIsDroppedAndMovesNothing) {
  const int32_t id = host_.Send({{u"item-type", u"text"}, {u"message", u"mine"}});
  auto stray = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
  stray->AddResponsePair(u"result", u"1");
  EXPECT_EQ(host_.Queue()->OnKeloResponse(id + 100, stray.get()), S_OK);
  EXPECT_EQ(host_.Queue()->OnKeloResponse(id, stray.get()), S_OK)
      << "not sent yet: not waiting for an answer";
  EXPECT_EQ(host_.StatusOf(id), CKeloWorkItem::kPending);
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return host_.StatusOf(id) == CKeloWorkItem::kError; }));
  EXPECT_EQ(host_.Item(id)->GetLastResult(), -10001);
}

}  // namespace
