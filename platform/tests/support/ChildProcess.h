#pragma once
// Runs a program as a real child process with the current environment, for tests that
// exercise several processes. Output goes to files so a chatty child never blocks.
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
 public:
  ChildProcess(std::string program, std::vector<std::string> args);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Start();
  // Waits for the exit; false when the time ran out (the child keeps running).
  bool Wait(std::chrono::milliseconds limit);
  bool IsRunning();
  void Kill(int signal);
  int ExitCode() const { return exitCode_; }  // -1 until exited, 128+n after signal n
  pid_t Pid() const { return pid_; }
  std::string Output() const;  // stdout and stderr together

  // Starts, waits and returns the exit code (-1 on time-out).
  static int Run(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit, std::string* output = nullptr);

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::string outputPath_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// Polls a condition until it holds or the time runs out.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
