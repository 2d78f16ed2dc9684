/*
 * Gives each test a private temporary root and points the process's folder variables at per-user
 * folders inside it. The constructor snapshots environ before changing anything, creates the root
 * with mkdtemp and sets up the user "user". SwitchToUser runs the same setup for another name
 * under the same root. The destructor deletes the root and puts back the whole saved environment.
 */
#include "platform/tests/support/IsolatedEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

extern char** environ;

IsolatedEnvironment::IsolatedEnvironment() {
  for (char** entry = environ; entry && *entry; ++entry) savedEnvironment_.emplace_back(*entry);
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is read before SetFolders replaces it, so the root lands in the real temporary folder.
  std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/kelo-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  SetFolders("user");
}

IsolatedEnvironment::~IsolatedEnvironment() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  // Clearing first drops variables the test added, not only those it changed. Each saved entry is
  // split at its first '=', so values that contain '=' come back whole.
  clearenv();
  for (const std::string& entry : savedEnvironment_) {
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

void IsolatedEnvironment::SwitchToUser(const std::string& name) { SetFolders(name); }

void IsolatedEnvironment::SetFolders(const std::string& user) {
  const std::string home = root_ + "/" + user;
  const struct {
    const char* variable;
    std::string path;
  } folders[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"XDG_DATA_HOME", home + "/data"},
      {"XDG_CACHE_HOME", home + "/cache"},
      {"XDG_RUNTIME_DIR", home + "/runtime"},
      {"XDG_DOCUMENTS_DIR", home + "/Documents"},
      // Shared by every user of the machine, like /tmp and /var/lib.
      {"TMPDIR", root_ + "/tmp"},
      {"KELO_MACHINE_DIR", root_ + "/machine"},
  };
  for (const auto& f : folders) {
    fs::create_directories(f.path);
    setenv(f.variable, f.path.c_str(), 1);
  }
  // The runtime folder is made owner-only.
  chmod((home + "/runtime").c_str(), 0700);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("USER", user.c_str(), 1);
  setenv("LOGNAME", user.c_str(), 1);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) { return fs::exists(path); }
