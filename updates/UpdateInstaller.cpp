/*
 * Puts downloaded files at paths inside the program folder or the per-user folder. RelativeOf
 * turns a destination into a normalized relative path or a refusal, and RootFor picks the folder.
 * OpenParent walks the path one folder at a time through open descriptors, making missing folders
 * and refusing links that resolve outside the root. Install then renames the source into that open
 * folder; when the two are on different file systems, it copies the file beside the destination
 * and renames the copy instead.
 */
#include "updates/UpdateInstaller.h"

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

namespace {

// The codes RelativeOf reports: kRefused for a path that would land outside the root, kBadName for
// one that is not a file name at all.
const HRESULT kRefused = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
const HRESULT kBadName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr size_t kCopyBlock = 64 * 1024;
constexpr int kTempNameTries = 16;

// Copies errno into the last error, so call it straight after the failing call, before anything
// else can change errno.
HRESULT FromErrno() {
  platform::SetLastErrorFromErrno();
  return platform::HResultFromLastError();
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(-1); }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; this object then closes nothing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Resolves every link and ".." in the path. It returns empty for a path that does not exist or
// cannot be resolved, and callers treat that as a refusal.
std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// A plain prefix test would count "/opt/appdata" as inside "/opt/app". Requiring '/' next
// (root.size() is 8, and path[8] is 'd') keeps sibling names out.
bool IsInside(const std::string& path, const std::string& root) {
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The destination as a clean relative path; empty when it is not one.
std::string RelativeOf(std::u16string_view destination, HRESULT* refusal) {
  std::string text = Strings::ToUtf8(destination);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  *refusal = kBadName;
  // refusal is set before each group of checks, so an empty result carries the matching code;
  // callers read it only then.
  if (text.empty() || text.back() == '/' || text.find('\0') != std::string::npos) return {};
  *refusal = kRefused;
  // An absolute path, here or in the form a Windows pack writes it ("C:/...").
  if (text[0] == '/' || (text.size() > 1 && text[1] == ':')) return {};
  // Normalizing first catches climbs hidden in the middle: "a/../../b" becomes "../b" and is
  // refused, while "a/./b/../c" becomes "a/c" and is accepted.
  const std::filesystem::path normal = std::filesystem::path(text).lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") return {};
  return normal.string();
}

// A fresh file beside the destination in the open folder, for a copy that is renamed over it.
int CreateTempBeside(int folder, const std::string& name, std::string* tempName) {
  // O_EXCL with O_NOFOLLOW makes open fail rather than reuse an existing file or link of that
  // name. Only that clash (EEXIST) is retried with a new random suffix, up to kTempNameTries
  // times; any other error returns at once with errno as open left it.
  std::random_device random;
  for (int i = 0; i < kTempNameTries; ++i) {
    *tempName = "." + name + ".kelo-" + std::to_string(random());
    const int fd =
        openat(folder, tempName->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Returns true at end of file. Calls interrupted by a signal are retried, and a short write
// continues where it stopped, so every byte read is written.
bool CopyAll(int from, int to) {
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const ssize_t got = read(from, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, block.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

// The copy across file systems: written beside the destination, flushed, then renamed.
HRESULT CopyOnto(const std::string& source, int folder, const std::string& name) {
  Descriptor from(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.Get() < 0) return FromErrno();
  std::string tempName;
  Descriptor to(CreateTempBeside(folder, name, &tempName));
  if (to.Get() < 0) return FromErrno();
  HRESULT hr = S_OK;
  // fsync runs before the rename so the renamed file already holds its data. close is checked as
  // well, since a failed write can first be reported there.
  if (!CopyAll(from.Get(), to.Get()) || fsync(to.Get()) != 0) hr = FromErrno();
  if (close(to.Release()) != 0 && SUCCEEDED(hr)) hr = FromErrno();
  if (SUCCEEDED(hr) && renameat(folder, tempName.c_str(), folder, name.c_str()) != 0) hr = FromErrno();
  if (FAILED(hr)) {
    unlinkat(folder, tempName.c_str(), 0);
    return hr;
  }
  // The source is removed only after the rename succeeds, so it ends as a rename would leave it;
  // on failure the temporary file is removed and the destination is untouched.
  unlink(source.c_str());
  return S_OK;
}

}  // namespace

// Deletes only when the copy's folder resolves inside the per-user folder, so a link among the
// folders cannot send the delete elsewhere. unlink removes a final link itself, not its target.
void CUpdateInstaller::RemoveUserCopy(const std::string& relative) const {
  const std::string copy = userFolder_ + "/" + relative;
  const std::string realUser = RealPath(userFolder_);
  const std::string parent = RealPath(std::filesystem::path(copy).parent_path().string());
  if (!realUser.empty() && !parent.empty() && IsInside(parent, realUser)) unlink(copy.c_str());
}

CUpdateInstaller::CUpdateInstaller(std::string programFolder, std::string userFolder)
    : programFolder_(std::move(programFolder)), userFolder_(std::move(userFolder)) {}

CUpdateInstaller::ProgramFolderAccess CUpdateInstaller::GetProgramFolderAccess() const {
  // access() also says no for a read-only mount, where even root cannot write.
  return access(programFolder_.c_str(), W_OK) == 0 ? ProgramFolderAccess::kWritable
                                                   : ProgramFolderAccess::kReadOnly;
}

std::string CUpdateInstaller::RootFor(bool inProgramFolder) const {
  return inProgramFolder && GetProgramFolderAccess() == ProgramFolderAccess::kWritable ? programFolder_
                                                                                       : userFolder_;
}

// Runs only the name checks Install runs first; it neither makes nor inspects folders, so links on
// the way are not checked here.
HRESULT CUpdateInstaller::ResolveDestination(std::u16string_view destination, bool inProgramFolder,
                                             std::string* path) const {
  if (!path) return E_POINTER;
  HRESULT refusal = S_OK;
  const std::string relative = RelativeOf(destination, &refusal);
  if (relative.empty()) return refusal;
  *path = RootFor(inProgramFolder) + "/" + relative;
  return S_OK;
}

// Opens each folder of relative except the last part. That part is returned in name, with an open
// descriptor of its folder that the caller must close; for "lang/de/strings.xml" it opens lang,
// then de, and returns "strings.xml".
HRESULT CUpdateInstaller::OpenParent(const std::string& root, const std::string& relative, int* folder,
                                     std::string* name) const {
  if (!platform::KnownFolders::CreateFolders(root, kFolderMode)) return FromErrno();
  const std::string realRoot = RealPath(root);
  if (realRoot.empty()) return FromErrno();
  Descriptor current(open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.Get() < 0) return FromErrno();
  std::string currentPath = realRoot;
  const std::filesystem::path parts(relative);
  std::vector<std::string> names;
  for (const auto& part : parts) names.push_back(part.string());
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& part = names[i];
    struct stat info;
    if (fstatat(current.Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing folder is made here. EEXIST from mkdirat means it appeared in the meantime, and
      // the second fstatat reads whatever is there now.
      if (errno != ENOENT || (mkdirat(current.Get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST)) {
        return FromErrno();
      }
      if (fstatat(current.Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno();
    }
    int next = -1;
    if (S_ISLNK(info.st_mode)) {
      // A link may stay inside the folder; one that leads out is where a hostile pack would
      // reach the user's other files.
      const std::string target = RealPath(currentPath + "/" + part);
      if (target.empty() || !IsInside(target, realRoot)) {
        TraceMessage(1, "CUpdateInstaller::OpenParent: a link on the way leads out of %s", realRoot.c_str());
        return kRefused;
      }
      next = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      currentPath = target;
    } else {
      // O_NOFOLLOW makes this open fail if the folder was swapped for a link after the fstatat
      // above.
      next = openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      currentPath += "/" + part;
    }
    if (next < 0) return FromErrno();
    current.Reset(next);
  }
  *name = names.back();
  *folder = current.Release();
  return S_OK;
}

HRESULT CUpdateInstaller::Install(const std::string& source, std::u16string_view destination,
                                  bool inProgramFolder) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  HRESULT refusal = S_OK;
  const std::string relative = RelativeOf(destination, &refusal);
  if (relative.empty()) return hr = refusal;
  const std::string root = RootFor(inProgramFolder);
  int raw = -1;
  std::string name;
  if (FAILED(hr = OpenParent(root, relative, &raw, &name))) return hr;
  Descriptor folder(raw);
  {
    // What lands in the program folder is read by every user of it; flushed before the
    // rename so that a crash cannot leave a renamed but empty file.
    Descriptor file(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return hr = FromErrno();
    // fchmod changes the file's mode, not its contents, so the read-only descriptor is enough.
    if (fchmod(file.Get(), kFileMode) != 0 || fsync(file.Get()) != 0) return hr = FromErrno();
  }
  // renameat replaces whatever is at name, a link included, without following it. Only EXDEV
  // (source and folder on different file systems) falls back to the copy.
  if (renameat(AT_FDCWD, source.c_str(), folder.Get(), name.c_str()) != 0) {
    if (errno != EXDEV) return hr = FromErrno();
    if (FAILED(hr = CopyOnto(source, folder.Get(), name))) return hr;
  }
  // Flushing the folder makes the rename itself survive a crash; the result is not checked.
  fsync(folder.Get());
  // A per-user copy left from a read-only time would hide the file just installed.
  if (inProgramFolder && root == programFolder_) RemoveUserCopy(relative);
  return hr;
}
