#include "platform/kernel/NamedMutex.h"

#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"

#include <QString>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::u16string_view kGlobalPrefix = u"Global\\";
constexpr std::u16string_view kLocalPrefix = u"Local\\";

// Our own processes hold a lock for a few system calls. In the shared folder another
// account may hold one for ever, so waiting there ends soon; the private folder's limit
// only guards against the unforeseen.
constexpr std::chrono::milliseconds kSharedLockLimit = 1s;
constexpr std::chrono::milliseconds kPrivateLockLimit = 10s;
constexpr std::chrono::milliseconds kLockRetryLongest = 10ms;

// Where a name's lock file lies.
struct LockPath {
  std::string folder;
  std::string file;
  std::chrono::milliseconds lockLimit;
};

// The lock file's name: the mutex name in UTF-8 with "/", "%" and a leading "." escaped,
// so every name maps to one file inside the folder and no two names share one.
std::string FileNameOf(std::u16string_view name) {
  const std::string utf8 = QString::fromUtf16(name.data(), qsizetype(name.size())).toStdString();
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c == '/' || c == '%' || c == '\\' || (i == 0 && c == '.')) {
      static const char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out + ".lock";
}

// Folder and file of a name; false with the last error set when the name or its folder is
// unusable.
bool PathOf(std::u16string_view name, LockPath* path) {
  bool global = false;
  if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    global = true;
    name.remove_prefix(kGlobalPrefix.size());
  } else if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    name.remove_prefix(kLocalPrefix.size());
  }
  if (name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const std::string fileName = FileNameOf(name);
  if (fileName.size() > 255) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  path->folder = global ? KnownFolders::GlobalRuntime() : KnownFolders::UserRuntime();
  if (path->folder.empty()) return false;
  path->file = path->folder + "/" + fileName;
  path->lockLimit = global ? kSharedLockLimit : kPrivateLockLimit;
  return true;
}

// Root's files may be opened by everyone (to see a name held), a user's only by the user.
mode_t LockFileMode() { return geteuid() == 0 ? 0644 : 0600; }

// Opens (creating when asked) a lock file; -1 with errno set otherwise. In the shared
// folder another account may have put anything under the name: a link is never followed,
// and whatever is not a plain file of this user or root is refused. Nothing is truncated.
// Reading is enough to hold a lock on a file of root's.
int OpenLockFile(const std::string& path, bool create) {
  constexpr int kSafely = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;  // a planted pipe must not hang
  int fd = open(path.c_str(), O_RDWR | kSafely | (create ? O_CREAT : 0), LockFileMode());
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | kSafely);
  if (fd < 0) {
    if (errno == ELOOP) errno = EACCES;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// flock without waiting beyond the limit; -1 with errno ETIMEDOUT when it ran out.
int LockWithin(int fd, int operation, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = 1ms;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    usleep(static_cast<useconds_t>(std::chrono::microseconds(pause).count()));
    pause = std::min(pause * 2, kLockRetryLongest);
  }
}

// Serialises create and open within one folder: turning the exclusive lock that proves
// "nobody holds it" into a shared one is not atomic, and nobody may look in between.
class FolderGuard {
 public:
  explicit FolderGuard(const LockPath& path) {
    fd_ = OpenLockFile(path.folder + "/.guard", true);
    if (fd_ >= 0 && LockWithin(fd_, LOCK_EX, path.lockLimit) != 0) {
      const int error = errno;
      close(fd_);
      fd_ = -1;
      errno = error;
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when some other open file description holds a lock on the file.
bool HeldByOthers(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
  return true;
}

// Takes the folder's guard and opens the name's lock file; -1 when either fails (with
// *guard left empty, and the last error set, when the name, the folder or the guard is
// unusable).
int OpenGuarded(std::u16string_view name, bool create, std::unique_ptr<FolderGuard>* guard,
                std::chrono::milliseconds* lockLimit) {
  LockPath path;
  if (!PathOf(name, &path)) return -1;
  auto held = std::make_unique<FolderGuard>(path);
  if (!held->Held()) {
    SetLastErrorFromErrno();
    return -1;
  }
  *guard = std::move(held);
  *lockLimit = path.lockLimit;
  return OpenLockFile(path.file, create);
}

}  // namespace

NamedMutex::~NamedMutex() { close(fd_); }

std::unique_ptr<NamedMutex> NamedMutex::Create(std::u16string_view name, bool initialOwner) {
  std::unique_ptr<FolderGuard> guard;
  std::chrono::milliseconds lockLimit{};
  const int fd = OpenGuarded(name, true, &guard, &lockLimit);
  if (fd < 0) {
    if (guard) SetLastErrorFromErrno();  // otherwise the name or the folder set it
    return nullptr;
  }
  const bool existed = HeldByOthers(fd);
  if (LockWithin(fd, LOCK_SH, lockLimit) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd, initialOwner && !existed));
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::u16string_view name) {
  std::unique_ptr<FolderGuard> guard;
  std::chrono::milliseconds lockLimit{};
  const int fd = OpenGuarded(name, false, &guard, &lockLimit);
  if (fd < 0) {
    if (guard) SetLastError(ERROR_FILE_NOT_FOUND);  // the folder is fine: the name is not held
    return nullptr;
  }
  if (!HeldByOthers(fd)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (LockWithin(fd, LOCK_SH, lockLimit) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd, false));
}

bool NamedMutex::Exists(std::u16string_view name) { return Open(name) != nullptr; }

}  // namespace platform
