#include "platform/kernel/NamedMutex.h"

#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"

#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::u16string_view kGlobalPrefix = u"Global\\";
constexpr std::u16string_view kLocalPrefix = u"Local\\";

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

// Folder and file of a name; false with the last error set when the name is unusable.
bool PathOf(std::u16string_view name, std::string* folder, std::string* file) {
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
  *folder = global ? KnownFolders::GlobalRuntime() : KnownFolders::UserRuntime();
  if (folder->empty()) return false;
  const std::string fileName = FileNameOf(name);
  if (fileName.size() > 255) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  *file = *folder + "/" + fileName;
  return true;
}

// Opens (creating when asked) a lock file. Files in the shared folder may belong to
// another account; reading is enough to hold a lock on them.
int OpenLockFile(const std::string& path, bool create) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

int LockRetrying(int fd, int operation) {
  int r;
  do {
    r = flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Serialises create and open within one folder: turning the exclusive lock that proves
// "nobody holds it" into a shared one is not atomic, and nobody may look in between.
class FolderGuard {
 public:
  explicit FolderGuard(const std::string& folder) {
    fd_ = OpenLockFile(folder + "/.guard", true);
    if (fd_ >= 0 && LockRetrying(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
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
// *guard left empty, and the last error set, when the name or the folder is unusable).
int OpenGuarded(std::u16string_view name, bool create, std::unique_ptr<FolderGuard>* guard) {
  std::string folder, file;
  if (!PathOf(name, &folder, &file)) return -1;
  auto held = std::make_unique<FolderGuard>(folder);
  if (!held->Held()) {
    SetLastErrorFromErrno();
    return -1;
  }
  *guard = std::move(held);
  return OpenLockFile(file, create);
}

}  // namespace

NamedMutex::~NamedMutex() { close(fd_); }

std::unique_ptr<NamedMutex> NamedMutex::Create(std::u16string_view name, bool initialOwner) {
  std::unique_ptr<FolderGuard> guard;
  const int fd = OpenGuarded(name, true, &guard);
  if (fd < 0) {
    if (guard) SetLastErrorFromErrno();  // otherwise the name or the folder set it
    return nullptr;
  }
  const bool existed = HeldByOthers(fd);
  if (LockRetrying(fd, LOCK_SH) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd, initialOwner && !existed));
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::u16string_view name) {
  std::unique_ptr<FolderGuard> guard;
  const int fd = OpenGuarded(name, false, &guard);
  if (fd < 0) {
    if (guard) SetLastError(ERROR_FILE_NOT_FOUND);  // the folder is fine: the name is not held
    return nullptr;
  }
  if (!HeldByOthers(fd)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (LockRetrying(fd, LOCK_SH) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd, false));
}

bool NamedMutex::Exists(std::u16string_view name) { return Open(name) != nullptr; }

}  // namespace platform
