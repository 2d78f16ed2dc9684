#pragma once
// Another account on the same machine, for tests of what one user can do to another. When
// the tests run as root it is "nobody", reached through setpriv; otherwise there is none, and
// tests that need one skip (those that only need a second process may run as this user).
#include <sys/types.h>
#include <string>
#include <vector>

class IsolatedEnvironment;

class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;

  // Whether a real other account is at hand; *why says what is missing when not.
  static bool Available(std::string* why);
  // The program and arguments that run the command line as the other account (or as this
  // user when none is available).
  static std::vector<std::string> Command(const std::vector<std::string>& command);
  // Runs a shell command as the other account; its exit code, -1 when it did not end in time.
  static int Shell(const std::string& script);
  // Lets the other account reach the environment's shared temporary folder, as /tmp.
  static void ShareTemp(const IsolatedEnvironment& env);
};
