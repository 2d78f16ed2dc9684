#pragma once
// Points every folder the platform derives (XDG folders, TMPDIR, KELO_MACHINE_DIR, HOME)
// at fresh folders under one temporary root, and removes the root afterwards. Create one
// per test before anything reads those folders.
#include <string>
#include <vector>

class IsolatedEnvironment {
 public:
  IsolatedEnvironment();
  ~IsolatedEnvironment();
  IsolatedEnvironment(const IsolatedEnvironment&) = delete;
  IsolatedEnvironment& operator=(const IsolatedEnvironment&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // A second user's set of folders under the same root (its own config, data and
  // runtime folders), for tests that play two accounts on one machine.
  void SwitchToUser(const std::string& name);

 private:
  void SetFolders(const std::string& user);
  std::string root_;
  std::vector<std::string> savedEnvironment_;  // restored whole: tests change more than folders
};

// Reads a whole file; empty when missing.
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
