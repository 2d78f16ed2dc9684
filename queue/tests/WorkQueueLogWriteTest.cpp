// When the history log reaches the disk: items still waiting for the service are in it,
// and a disk that refuses the write loses nothing and says so.
#include "queue/KeloWorkQueue.h"

#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/tests/support/WorkQueueTestHost.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// Failed retries the full disk sees before it is freed.
constexpr int kFailedRetries = 3;

std::string KeloFolder() { return std::string(getenv("XDG_DATA_HOME")) + "/Kelo"; }
std::string LogPath() { return KeloFolder() + "/datak1"; }
bool LogHolds(const std::string& text) { return ReadFileText(LogPath()).find(text) != std::string::npos; }

// A service that takes the connection and never answers: requests stay out.
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~StalledListener() { ::close(fd_); }
  std::u16string Endpoint() const { return u"http://127.0.0.1:" + Strings::FromInt(port_) + u"/api/http/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::u16string MessageOf(CKeloWorkItem* item) {
  std::unique_ptr<CKeloData> data;
  auto* fields = dynamic_cast<CKeloWorkItemFields*>(item);
  if (!fields || FAILED(fields->GetData(&data))) return u"(no data)";
  return std::u16string(Strings::View(data->GetValue(u"message")));
}

TEST(WorkQueueLogWrite, ItemsWaitingForAStalledServiceAreLoggedAndComeBackCancelled) {
  IsolatedEnvironment env;
  WorkQueueTestHost host;
  StalledListener service;  // closed first: the request out fails at once when the test ends
  host.UseServer(service.Endpoint());
  ASSERT_EQ(host.StartQueue(), S_OK);
  const int32_t first = host.Send({{u"item-type", u"text"}, {u"message", u"first"}});
  host.Send({{u"item-type", u"text"}, {u"message", u"second"}});
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([] { return LogHolds("first") && LogHolds("second"); }, 10s))
      << "queued items reach the log before their answer";
  // Queued within a second of the last write: the write is put off, not dropped.
  host.Send({{u"item-type", u"text"}, {u"message", u"third"}});
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([] { return LogHolds("third"); }, 10s));
  EXPECT_EQ(host.StatusOf(first), CKeloWorkItem::kWorking) << "the service never answered";
  EXPECT_TRUE(host.postProcessed.empty());

  // What a restart after a crash finds, while the first run still has the items out.
  WorkQueueTestHost restarted;
  ASSERT_EQ(restarted.StartQueue(), S_OK);
  ASSERT_EQ(restarted.Queue()->GetWorkItemCount(), 3);
  const char16_t* expected[] = {u"first", u"second", u"third"};
  for (int i = 0; i < 3; ++i) {
    CKeloWorkItem* item = nullptr;
    ASSERT_EQ(restarted.Queue()->GetWorkItem(i, &item), S_OK);
    EXPECT_EQ(item->GetStatus(), CKeloWorkItem::kCancelled) << i;
    EXPECT_EQ(Utf8(MessageOf(item)), Utf8(expected[i])) << "its fields are there to send again";
  }
}

// Takes the disk's space away and gives it back.
class FullDisk {
 public:
  virtual ~FullDisk() = default;
  virtual std::string Prepare() { return {}; }  // before the first write; a reason to skip
  virtual void Fill(size_t logSize) = 0;
  virtual void Free() = 0;
};

// A small tmpfs over the log folder, filled to the last byte.
class TmpfsDisk : public FullDisk {
 public:
  ~TmpfsDisk() override {
    if (mounted_) ::umount2(KeloFolder().c_str(), MNT_DETACH);
  }
  std::string Prepare() override {
    if (geteuid() != 0) return "mounting a tmpfs needs root";
    platform::KnownFolders::CreateFolders(KeloFolder());
    if (::mount("tmpfs", KeloFolder().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
      return std::string("mount failed: ") + strerror(errno);
    mounted_ = true;
    return {};
  }
  void Fill(size_t) override {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() override { ::unlink(Filler().c_str()); }

 private:
  static std::string Filler() { return KeloFolder() + "/filler"; }
  bool mounted_ = false;
};

// The process may write no file beyond the old log's size (as a quota would refuse it).
class FileSizeLimitDisk : public FullDisk {
 public:
  ~FileSizeLimitDisk() override { Free(); }
  void Fill(size_t logSize) override {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = logSize + 100;
    setrlimit(RLIMIT_FSIZE, &small);
    limited_ = true;
  }
  void Free() override {
    if (!limited_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
    limited_ = false;
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
  bool limited_ = false;
};

enum class DiskKind { kTmpfs, kFileSizeLimit };

class WorkQueueFullDisk : public ::testing::TestWithParam<DiskKind> {
 protected:
  WorkQueueFullDisk() {
    if (GetParam() == DiskKind::kTmpfs) {
      disk_ = std::make_unique<TmpfsDisk>();
    } else {
      disk_ = std::make_unique<FileSizeLimitDisk>();
    }
    CKeloWorkQueue::SetLogRetryDelayForTesting(100);
  }
  ~WorkQueueFullDisk() override { CKeloWorkQueue::SetLogRetryDelayForTesting(CKeloWorkQueue::kLogRetryMs); }

  int32_t AddDone(const std::u16string& message) {
    std::unique_ptr<CKeloWorkItem> item;
    EXPECT_EQ(host_.Queue()->CreateWorkItem(CKeloWorkItem::Type::kFields, &item), S_OK);
    CKeloData bag;
    bag.Add(u"item-type", u"text");
    bag.Add(u"message", message);
    static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
    item->SetStatus(CKeloWorkItem::kDone);
    const int32_t id = item->GetId();
    EXPECT_EQ(host_.Queue()->AddWorkItem(std::move(item)), S_OK);
    return id;
  }

  IsolatedEnvironment env_;
  std::unique_ptr<FullDisk> disk_;  // after env_: unmounted before the folders go
  WorkQueueTestHost host_;
};

TEST_P(WorkQueueFullDisk, KeepsTheOldLogAndTheItemsTellsTheUserAndWritesOnceSpaceReturns) {
  const std::string skip = disk_->Prepare();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(host_.StartQueue(), S_OK);
  AddDone(u"safe");
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([] { return LogHolds("safe"); }, 10s));
  const std::string before = ReadFileText(LogPath());

  disk_->Fill(before.size());
  for (int i = 0; i < 50; ++i) AddDone(u"more history than the disk holds");
  const int32_t last = AddDone(u"the last one");
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return !host_.notices.empty(); }, 10s));
  EXPECT_EQ(Utf8(host_.notices[0].title), "History not saved");
  EXPECT_NE(Utf8(host_.notices[0].message).find("not enough space"), std::string::npos)
      << Utf8(host_.notices[0].message);
  EXPECT_EQ(ReadFileText(LogPath()), before) << "never replaced by a short log";

  // Signing out cannot free what is not saved.
  EXPECT_TRUE(FAILED(host_.Queue()->Shutdown()));
  EXPECT_EQ(host_.Queue()->GetWorkItemCount(), 52);
  const int runsBefore = host_.logTimerRuns;
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return host_.logTimerRuns >= runsBefore + kFailedRetries; }))
      << "a failed write is tried again";
  EXPECT_EQ(host_.notices.size(), 1u) << "told once, not at every retry";
  EXPECT_EQ(ReadFileText(LogPath()), before);

  disk_->Free();
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([] { return LogHolds("the%20last%20one"); }, 10s))
      << "the retry writes without any new change";
  EXPECT_GE(host_.logTimerRuns, 1);
  EXPECT_NE(host_.Item(last), nullptr);
  EXPECT_EQ(host_.Queue()->Shutdown(), S_OK);
  EXPECT_EQ(host_.notices.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Disks, WorkQueueFullDisk,
                         ::testing::Values(DiskKind::kTmpfs, DiskKind::kFileSizeLimit), [](const auto& info) {
                           return std::string(info.param == DiskKind::kTmpfs ? "Tmpfs" : "FileSizeLimit");
                         });

}  // namespace
