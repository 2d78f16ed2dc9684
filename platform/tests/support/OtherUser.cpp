/*
 * Builds command lines that run as uid 65534 through setpriv when the tests run as root and
 * setpriv is executable. Otherwise it returns the command unchanged, so it runs as the current
 * user.
 */
#include "platform/tests/support/OtherUser.h"

#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kSetpriv[] = "/usr/bin/setpriv";

}  // namespace

bool OtherUser::Available(std::string* why) {
  if (geteuid() != 0) {
    *why = "playing another account needs the tests to run as root";
    return false;
  }
  if (access(kSetpriv, X_OK) != 0) {
    *why = "playing another account needs setpriv";
    return false;
  }
  return true;
}

std::vector<std::string> OtherUser::Command(const std::vector<std::string>& command) {
  std::string why;
  if (!Available(&why)) return command;
  // The same number serves as uid and gid, and --clear-groups drops root's supplementary groups.
  // "--" keeps setpriv from reading the command's own arguments as options.
  std::vector<std::string> out = {kSetpriv, "--reuid=" + std::to_string(kUid),
                                  "--regid=" + std::to_string(kUid), "--clear-groups", "--"};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

int OtherUser::Shell(const std::string& script) {
  const std::vector<std::string> command = Command({"/bin/sh", "-c", script});
  std::string output;
  return ChildProcess::Run(command.front(), {command.begin() + 1, command.end()}, std::chrono::seconds(20),
                           &output);
}

void OtherUser::ShareTemp(const IsolatedEnvironment& env) {
  // The root becomes traversable by others, and tmp becomes world-writable with the sticky bit,
  // like /tmp.
  chmod(env.Root().c_str(), 0755);
  chmod(env.Path("tmp").c_str(), 01777);
}
