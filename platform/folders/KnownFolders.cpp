#include "platform/folders/KnownFolders.h"

#include "platform/kernel/LastError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex g_programFolderLock;
std::string g_programFolderOverride;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string EnvOr(const char* name, const std::string& fallback) {
  std::string v = Env(name);
  return v.empty() ? fallback : v;
}

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder that only this user may enter: created 0700, refused when another account owns
// it (someone could otherwise read the sockets and locks of ours placed in it).
bool EnsurePrivateFolder(const std::string& path) {
  if (!KnownFolders::CreateFolders(DirName(path), 0700)) return false;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
std::string DocumentsFromUserDirs() {
  std::ifstream in(KnownFolders::ConfigHome() + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.rfind("$HOME", 0) == 0) value = KnownFolders::Home() + value.substr(5);
    return value;
  }
  return {};
}

}  // namespace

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

std::string KnownFolders::Documents() {
  std::string dir = Env("XDG_DOCUMENTS_DIR");
  if (dir.empty()) dir = DocumentsFromUserDirs();
  return dir.empty() ? Home() + "/Documents" : dir;
}

std::string KnownFolders::UserRuntime() {
  const std::string runtime = Env("XDG_RUNTIME_DIR");
  const std::string path = runtime.empty()
                               ? Temp() + "/kelo-" + std::to_string(geteuid())
                               : runtime + "/kelo";
  return EnsurePrivateFolder(path) ? path : std::string();
}

std::string KnownFolders::GlobalRuntime() {
  const std::string path = Temp() + "/kelo-global";
  if (mkdir(path.c_str(), 01777) == 0) {
    chmod(path.c_str(), 01777);  // mkdir honours the umask
  } else if (errno != EEXIST) {
    SetLastErrorFromErrno();
    return {};
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return path;
}

std::string KnownFolders::ProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_programFolderLock);
    if (!g_programFolderOverride.empty()) return g_programFolderOverride;
  }
  char buffer[PATH_MAX];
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
  if (dladdr(addressInLibrary, &info) == 0 || !info.dli_fname) return ProgramFolder();
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return DirName(info.dli_fname);
  return DirName(resolved);
}

bool KnownFolders::CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = DirName(path);
  if (parent != path && !CreateFolders(parent, mode)) return false;
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

std::string KnownFolders::CreateTempFile(const std::string& dir, const std::string& prefix) {
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  const int fd = mkstemp(pattern.data());  // mkstemp creates the file with mode 0600
  if (fd < 0) {
    SetLastErrorFromErrno();
    return {};
  }
  close(fd);
  return pattern;
}

}  // namespace platform
