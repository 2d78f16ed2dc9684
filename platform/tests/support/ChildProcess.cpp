/*
 * Runs a program as a child process with stdout and stderr written to a temporary file and stdin
 * read from /dev/null, then waits for it within a time limit by polling waitpid every 10 ms. Once
 * the child is reaped its exit code is kept, so later Wait calls return at once. The destructor
 * kills a child that is still running and deletes the output file. Run wraps start, wait and
 * output for a single call, and WaitUntil polls any condition in the same way.
 */
#include "platform/tests/support/ChildProcess.h"

#include "platform/tests/support/IsolatedEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

ChildProcess::~ChildProcess() {
  if (IsRunning()) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (!outputPath_.empty()) unlink(outputPath_.c_str());
}

void ChildProcess::Start() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/child-output-XXXXXX";
  // mkstemp replaces the XXXXXX in pattern in place and opens the file it names.
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  outputPath_ = pattern;
  // argv points into program_ and args_, which outlive the exec; the trailing nullptr ends the
  // list.
  std::vector<char*> argv;
  argv.push_back(program_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(program_.c_str(), argv.data());
    // Reached only if execv fails; _exit skips the parent's exit handlers and buffered output
    // copied into the child.
    _exit(127);
  }
  // The parent closes its copy; the child keeps the file open through its dup2'd descriptors.
  close(fd);
}

bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  if (exitCode_ != -1) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal is reported as 128 plus the signal number; SIGKILL (9) gives
      // 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    // Any error other than EINTR, such as no child to wait for, ends the wait as finished while
    // exitCode_ stays -1.
    if (r < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Wait with a zero limit makes exactly one waitpid poll.
bool ChildProcess::IsRunning() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

void ChildProcess::Kill(int signal) {
  if (pid_ > 0 && exitCode_ == -1) kill(pid_, signal);
}

std::string ChildProcess::Output() const { return ReadFileText(outputPath_); }

int ChildProcess::Run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, std::string* output) {
  ChildProcess child(program, args);
  child.Start();
  const bool exited = child.Wait(limit);
  if (output) *output = child.Output();
  // -1 means the limit passed; the child's destructor then kills it.
  return exited ? child.ExitCode() : -1;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
