/*
 * Reads the identity from the environment, the host name, the password database and procfs,
 * turning each narrow string into UTF-16 through QString.
 */
#include "platform/kernel/UserIdentity.h"

#include <QString>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

std::u16string Wide(const std::string& text) { return QString::fromStdString(text).toStdU16String(); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::u16string UserIdentity::DomainName() {
  std::string domain = Env("USERDOMAIN");
  if (domain.empty()) {
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
    // truncated.
    if (gethostname(host, sizeof host - 1) == 0) domain = host;
  }
  return Wide(domain);
}

std::u16string UserIdentity::LoginName() {
  const passwd* pw = getpwuid(geteuid());
  return pw && pw->pw_name ? Wide(pw->pw_name) : std::u16string();
}

bool UserIdentity::LogonSessionId(uint64_t* id) {
  std::ifstream in("/proc/self/sessionid");
  uint64_t value = 0;
  // A missing file or an unreadable number returns false and leaves *id untouched.
  if (!(in >> value)) return false;
  *id = value;
  return true;
}

std::u16string UserIdentity::DesktopName() {
  std::string name = Env("WAYLAND_DISPLAY");
  if (name.empty()) name = Env("DISPLAY");
  return Wide(name);
}

}  // namespace platform
