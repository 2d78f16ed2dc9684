/*
 * Maps the Windows special folders onto XDG environment variables with fixed fallbacks, and makes
 * the runtime folders that locks and sockets live in. Each path getter reads the environment on
 * every call, so changing a variable redirects later calls; only the program-folder override is
 * kept, under a mutex. The runtime getters create their folder, then check it through a descriptor
 * opened without following links, and return an empty string with the last error set when it
 * cannot be relied on. Failures are reported through SetLastError, never by exceptions.
 */
#include "platform/folders/KnownFolders.h"

#include "platform/kernel/LastError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Guards the override below, which a test may set while other threads ask for the program folder.
std::mutex g_programFolderLock;
// Empty means no override, and ProgramFolder then reads /proc/self/exe.
std::string g_programFolderOverride;

// An unset variable and one set to an empty string both give an empty string, which callers treat
// alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// So a variable that is set but empty falls back just as an unset one does.
std::string EnvOr(const char* name, const std::string& fallback) {
  std::string v = Env(name);
  return v.empty() ? fallback : v;
}

// Everything before the last slash: "/a/b" gives "/a", "/a" gives "/", "b" gives "."; a trailing
// slash is kept in the input, so "/a/" gives "/a".
std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An existing folder opened without following a link, so that what is checked is what is
// used; -1 with the last error set.
int OpenFolder(const std::string& path, struct stat* st) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link (ELOOP under O_NOFOLLOW) or a non-folder at the path is reported as access
    // denied, not as a missing path.
    if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
    SetLastErrorFromErrno();
    return -1;
  }
  if (fstat(fd, st) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return -1;
  }
  return fd;
}

// A folder that only this user may enter: created 0700, refused when another account owns
// it or could have written in it (it could hold links or sockets planted as ours); one of
// ours that others could only read is tightened.
bool EnsurePrivateFolder(const std::string& path) {
  // Missing parents are made 0700 as well; parents that already exist keep their modes.
  if (!KnownFolders::CreateFolders(DirName(path), 0700)) return false;
  // EEXIST is accepted because the folder, or something else under that name, may already be
  // there; the checks below tell which.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st {};
  const int fd = OpenFolder(path, &st);
  if (fd < 0) return false;
  // The 022 bits are group and other write: 0755 owned by us passes and is tightened to 0700
  // below, while 0775 is refused.
  bool usable = st.st_uid == geteuid() && (st.st_mode & 022) == 0;
  if (!usable) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    SetLastErrorFromErrno();
    usable = false;
  }
  close(fd);
  return usable;
}

// A shared folder is trusted when root or this user owns it and nobody else may remove or
// rename what lies in it: not writable by others, or sticky.
bool IsTrustedSharedFolder(const struct stat& st) {
  const bool trustedOwner = st.st_uid == geteuid() || st.st_uid == 0;
  // A 01777 folder passes thanks to the sticky bit; 0777 without it does not.
  const bool othersMayReplace = (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
  return trustedOwner && !othersMayReplace;
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
std::string DocumentsFromUserDirs() {
  // A missing file leaves the stream failed, so the loop never runs and the result is empty.
  std::ifstream in(KnownFolders::ConfigHome() + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    // rfind at position 0 matches only lines that start with the key, so commented or indented
    // lines are skipped.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Only a leading $HOME is expanded, e.g. "$HOME/Docs" becomes Home() + "/Docs"; any other
    // variable stays literal. The first matching line wins.
    if (value.rfind("$HOME", 0) == 0) value = KnownFolders::Home() + value.substr(5);
    return value;
  }
  return {};
}

}  // namespace

// HOME wins even over the password entry, which lets tests redirect it; "/" is the last resort
// when both are missing.
std::string KnownFolders::Home() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(geteuid())) return pw->pw_dir;
  return "/";
}

std::string KnownFolders::ConfigHome() { return EnvOr("XDG_CONFIG_HOME", Home() + "/.config"); }
std::string KnownFolders::UserAppData() { return EnvOr("XDG_DATA_HOME", Home() + "/.local/share"); }
std::string KnownFolders::KeloUserFolder() { return UserAppData() + "/Kelo"; }
std::string KnownFolders::MachineDir() { return EnvOr("KELO_MACHINE_DIR", "/var/lib/kelo"); }
std::string KnownFolders::CommonAppData() { return MachineDir() + "/appdata"; }
std::string KnownFolders::Temp() { return EnvOr("TMPDIR", "/tmp"); }
std::string KnownFolders::TraceLogFile() { return KeloUserFolder() + "/kelo.log"; }

std::string KnownFolders::CacheDownloads() {
  return EnvOr("XDG_CACHE_HOME", Home() + "/.cache") + "/kelo/downloads";
}

// Tried in order: the environment variable, then user-dirs.dirs, then ~/Documents.
std::string KnownFolders::Documents() {
  std::string dir = Env("XDG_DOCUMENTS_DIR");
  if (dir.empty()) dir = DocumentsFromUserDirs();
  return dir.empty() ? Home() + "/Documents" : dir;
}

std::string KnownFolders::UserRuntimeLocation() {
  const std::string runtime = Env("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR the effective user id goes into the name, e.g. 1000 gives a name
  // ending in "-1000", so users sharing one temporary folder get separate folders.
  return runtime.empty() ? Temp() + "/kelo-" + std::to_string(geteuid()) : runtime + "/kelo";
}

std::string KnownFolders::UserRuntime() {
  const std::string path = UserRuntimeLocation();
  // A path is handed out only after EnsurePrivateFolder has created or checked it; empty means
  // failure.
  return EnsurePrivateFolder(path) ? path : std::string();
}

std::string KnownFolders::GlobalRuntime() {
  const std::string path = Temp() + "/kelo-global";
  // 01777 is world-writable with the sticky bit, so each account can add entries but remove only
  // its own.
  const bool made = mkdir(path.c_str(), 01777) == 0;
  if (!made && errno != EEXIST) {
    SetLastErrorFromErrno();
    return {};
  }
  struct stat st {};
  const int fd = OpenFolder(path, &st);
  if (fd < 0) return {};
  // mkdir honours the umask; every account must be able to add its names.
  if (made && fchmod(fd, 01777) == 0) st.st_mode = S_IFDIR | 01777;
  close(fd);
  // A folder that already existed is judged by the mode fstat reported, not by the mode asked for.
  if (!IsTrustedSharedFolder(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return path;
}

std::string KnownFolders::ProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_programFolderLock);
    // The lock is released before readlink, so the slower path runs without it.
    if (!g_programFolderOverride.empty()) return g_programFolderOverride;
  }
  char buffer[PATH_MAX];
  // One byte is kept back for the terminator, which readlink does not write.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  return DirName(buffer);
}

void KnownFolders::SetProgramFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_programFolderLock);
  g_programFolderOverride = folder;
}

std::string KnownFolders::LibraryFolder(const void* addressInLibrary) {
  Dl_info info{};
  // An address that lies in no loaded object falls back to the program's folder.
  if (dladdr(addressInLibrary, &info) == 0 || !info.dli_fname) return ProgramFolder();
  char resolved[PATH_MAX];
  // When the library's path cannot be resolved, its folder is taken from the name the loader
  // recorded.
  if (!realpath(info.dli_fname, resolved)) return DirName(info.dli_fname);
  return DirName(resolved);
}

bool KnownFolders::CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  // An existing path counts only if it is a folder; stat follows links, so a link to a folder
  // counts.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = DirName(path);
  // The recursion stops at "/" or ".", where DirName returns the path itself, and a failed parent
  // stops the whole chain.
  if (parent != path && !CreateFolders(parent, mode)) return false;
  // EEXIST covers another thread or process creating the folder between stat and mkdir.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

std::string KnownFolders::CreateTempFile(const std::string& dir, const std::string& prefix) {
  // mkstemp replaces the six X's in place, so pattern ends up holding the real file name.
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  const int fd = mkstemp(pattern.data());  // mkstemp creates the file with mode 0600
  if (fd < 0) {
    SetLastErrorFromErrno();
    return {};
  }
  // Only the name is returned; the empty file stays on disk for the caller to reopen.
  close(fd);
  return pattern;
}

}  // namespace platform
