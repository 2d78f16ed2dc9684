/*
 * Tests Shell::Execute. It finds the open command under ClassesRoot for the target's scheme,
 * splits it with SplitCommandLine, puts the target in place of %1 and starts the handler, while
 * URLs with no registered handler go to the program named by KELO_URL_OPENER. The handlers are
 * shell scripts made by WriteRecorder, which record their arguments, parent pid and open
 * descriptors in one output file that WaitForOutput polls for. A result above 32 means success,
 * and smaller values are SE_ERR codes with the cause left in the last error. ScopedEnv saves and
 * restores the environment variables the tests change.
 */
#include "platform/shell/ShellExecute.h"

#include "platform/kernel/LastError.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <optional>

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;
using platform::Shell;

namespace {

// Converts UTF-8 text to UTF-16 through QString.
std::u16string U16(const std::string& text) { return QString::fromStdString(text).toStdU16String(); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // old_ stays empty when the variable was unset, so the destructor unsets it again instead of
    // setting an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer, not a copy; every caller here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

class ShellExecuteTest : public ::testing::Test {
 protected:
  // A handler that records its arguments one per line, its parent's pid and its open
  // descriptors, renaming the record into place so a reader never sees half of it.
  std::string WriteRecorder(const std::string& path) {
    // Parent folders are created first, so paths with blanks such as My Programs/kelo handler can
    // be made.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // ls /proc/$$/fd lists the script's own descriptors joined by spaces, which the descriptor
    // test searches for a leaked number.
    WriteFileText(path,
                  "#!/bin/sh\n"
                  "out=\"" +
                      Output() +
                      "\"\n"
                      "{ printf '%s\\n' \"$@\"; echo \"ppid=$PPID\"; echo \"fds=$(ls /proc/$$/fd | tr '\\n' "
                      "' ')\"; } > \"$out.part\"\n"
                      "mv \"$out.part\" \"$out\"\n");
    // Mode 0755 lets exec run the script directly through its #! line.
    chmod(path.c_str(), 0755);
    return path;
  }
  void RegisterCommand(const std::u16string& scheme, const std::string& command) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(Hive::ClassesRoot, scheme + u"\\shell\\open\\command", &key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"", RegValue::String(U16(command))), ERROR_SUCCESS);
  }
  std::string Output() const { return env_.Path("handler-output.txt"); }
  std::string WaitForOutput() {
    // Polls for up to 10 seconds; on timeout EXPECT records a failure but the read still happens.
    EXPECT_TRUE(WaitUntil([&] { return FileExists(Output()); }, std::chrono::seconds(10)));
    return ReadFileText(Output());
  }
  // The recorded arguments, without the ppid and descriptor lines.
  std::string Arguments(const std::string& record) { return record.substr(0, record.find("ppid=")); }

  IsolatedEnvironment env_;
  // Each fixture test starts with KELO_URL_OPENER unset, so a setting inherited from the
  // environment cannot redirect URLs.
  ScopedEnv noOpener_{"KELO_URL_OPENER", nullptr};
};

TEST(ShellCommandLine, SplitsLikeTheStoredCommandsAreWritten) {
  const struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"/bin/prog -req %1", {"/bin/prog", "-req", "%1"}},
      {"\"/opt/My Programs/prog\" -req \"%1\"", {"/opt/My Programs/prog", "-req", "%1"}},
      {"  a   b\tc  ", {"a", "b", "c"}},
      {"pre\"fix mid\"post x", {"prefix midpost", "x"}},
      {"\"\" x", {"", "x"}},
      {"say \\\"hi\\\" \\\\", {"say", "\"hi\"", "\\"}},
      {"C:\\path\\prog %1", {"C:\\path\\prog", "%1"}},
      {"\"unterminated quote", {"unterminated quote"}},
  };
  // Quotes group text and are removed, and a backslash escapes a quote or a backslash while other
  // backslashes stay, as in C:\path\prog; an unterminated quote runs to the end of the line.
  for (const Case& c : cases) EXPECT_EQ(Shell::SplitCommandLine(c.line), c.args) << "line: " << c.line;
}

TEST(ShellCommandLine, SchemeIsTheLeadingNameBeforeTheColon) {
  const struct Case {
    const char16_t* target;
    const char16_t* scheme;
  } cases[] = {
      {u"kelo://send?abc", u"kelo"},
      {u"KELO://show?", u"KELO"},
      {u"web+x.y-z:rest", u"web+x.y-z"},
      {u"mailto:a@b", u"mailto"},
      {u"C:\\file.txt", u""},
      {u"/home/u/file", u""},
      {u"1abc://x", u""},
      {u"kelo", u""},
      {u":x", u""},
      {u"ke lo://x", u""},
      {u"", u""},
  };
  // A scheme starts with a letter, continues with letters, digits, +, . or -, and ends at a colon;
  // C:\file.txt yields no scheme, so a one-letter name before the colon is not one.
  for (const Case& c : cases) {
    EXPECT_EQ(Shell::SchemeOf(c.target), c.scheme) << QString::fromStdU16String(c.target).toStdString();
  }
}

// The URL comes from a web page: whatever it holds must arrive as one argument, and nothing
// in it may be read as shell syntax.
TEST_F(ShellExecuteTest, RegisteredHandlerGetsTheUrlAsOneUninterpretedArgument) {
  const std::string handler = WriteRecorder(env_.Path("bin/handler"));
  RegisterCommand(u"kelo", "\"" + handler + "\" -req \"%1\"");
  const std::string marker = env_.Path("injected");
  // The URL mixes blanks, both quote kinds, ;, backticks, $( ), pipes, redirections, a glob and
  // non-ASCII text, and any shell evaluation of it would create the marker file.
  const std::string url =
      "kelo://text?a b\"c'd;touch " + marker + "`touch " + marker + "`$(touch " + marker + ")|&<>*\\ Grüße";

  const intptr_t result = Shell::Execute(U16(url));
  ASSERT_GT(result, 32);
  // The quoted %1 must expand to exactly one argument equal to the whole URL.
  EXPECT_EQ(Arguments(WaitForOutput()), "-req\n" + url + "\n");
  EXPECT_FALSE(FileExists(marker));
}

TEST_F(ShellExecuteTest, HandlerRunsDetachedWithOnlyTheStandardDescriptors) {
  const std::string handler = WriteRecorder(env_.Path("bin/handler"));
  RegisterCommand(u"kelo", handler + " %1");
  // A descriptor without close-on-exec, such as a library may leave open.
  const int opened = open(env_.Path("leak").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(opened, 0);
  // dup2 puts the descriptor at the known number 77, so the recorder's descriptor list can be
  // searched for it.
  const int leaked = dup2(opened, 77);  // far above what the shell uses for itself
  close(opened);
  ASSERT_EQ(leaked, 77);

  ASSERT_GT(Shell::Execute(u"kelo://show?"), 32);
  const std::string record = WaitForOutput();
  close(leaked);
  EXPECT_EQ(Arguments(record), "kelo://show?\n");
  // The handler's parent must not be this process, which shows it was started detached.
  EXPECT_EQ(record.find("ppid=" + std::to_string(getpid()) + "\n"), std::string::npos) << record;
  const std::string fds = record.substr(record.find("fds="));
  // The spaces around 77 keep numbers such as 177 from matching.
  EXPECT_EQ(fds.find(" " + std::to_string(leaked) + " "), std::string::npos) << fds;
}

// The registration writes the program path unquoted; a path with a blank must still run.
TEST_F(ShellExecuteTest, UnquotedProgramPathWithBlanksIsFound) {
  const std::string handler = WriteRecorder(env_.Path("My Programs/kelo handler"));
  // Splitting cuts the path at its blanks, and the expected arguments show that Execute joins the
  // pieces back into the program path before -req.
  RegisterCommand(u"kelo", handler + " -req %1");
  ASSERT_GT(Shell::Execute(u"kelo://show?"), 32);
  EXPECT_EQ(Arguments(WaitForOutput()), "-req\nkelo://show?\n");
}

TEST_F(ShellExecuteTest, RegisteredSchemeIsMatchedWithoutRegardToCase) {
  const std::string handler = WriteRecorder(env_.Path("bin/handler"));
  // Registered as Kelo but run as KELO; %1 inside x%1y is replaced where it stands, and the target
  // keeps its case.
  RegisterCommand(u"Kelo", handler + " x%1y");
  ASSERT_GT(Shell::Execute(u"KELO://show?"), 32);
  EXPECT_EQ(Arguments(WaitForOutput()), "xKELO://show?y\n");
}

TEST_F(ShellExecuteTest, FailuresReturnSmallValuesWithTheLastError) {
  const std::string notExecutable = env_.Path("plain.txt");
  WriteFileText(notExecutable, "#!/bin/sh\n");
  chmod(notExecutable.c_str(), 0644);
  const struct Case {
    const char* name;
    std::string command;  // empty: no handler registered
    std::u16string target;
    intptr_t result;
    DWORD error;
  } cases[] = {
      {"missing program", "/nonexistent/prog -req %1", u"kelo://show?", platform::SE_ERR_FNF,
       ERROR_FILE_NOT_FOUND},
      {"missing program on PATH", "no-such-kelo-program %1", u"kelo://show?", platform::SE_ERR_FNF,
       ERROR_FILE_NOT_FOUND},
      {"blank command", "   ", u"kelo://show?", platform::SE_ERR_NOASSOC, platform::ERROR_NO_ASSOCIATION},
      {"empty target", "", u"", platform::SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
      {"NUL in target", "", std::u16string(u"kelo://show?\0x", 14), platform::SE_ERR_FAILED,
       ERROR_INVALID_PARAMETER},
  };
  // The last error is reset before each case, so the expected error must come from Execute, and
  // the registration is deleted afterwards so each case starts without a handler.
  for (const Case& c : cases) {
    if (!c.command.empty()) RegisterCommand(u"kelo", c.command);
    platform::SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Shell::Execute(c.target), c.result) << c.name;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.name;
    RegistryKey::DeleteTree(Hive::ClassesRoot, u"kelo");
  }
  // A file that exists but may not run is refused by exec, reported through the pipe.
  if (geteuid() != 0) {
    RegisterCommand(u"kelo", notExecutable + " %1");
    // The file exists, so the error is access denied rather than not found.
    EXPECT_EQ(Shell::Execute(u"kelo://show?"), platform::SE_ERR_ACCESSDENIED);
  }
}

TEST_F(ShellExecuteTest, UnregisteredUrlGoesToTheConfiguredOpener) {
  const std::string opener = WriteRecorder(env_.Path("bin/opener"));
  ScopedEnv useOpener("KELO_URL_OPENER", opener.c_str());
  // The blank and the & in the URL must reach the opener unchanged, as one argument.
  const std::string url = "https://example.invalid/page?a=1&b=2 3";
  ASSERT_GT(Shell::Execute(U16(url)), 32);
  EXPECT_EQ(Arguments(WaitForOutput()), url + "\n");
}

TEST_F(ShellExecuteTest, WithoutADesktopNothingCanOpenTheUrl) {
  // With DISPLAY, WAYLAND_DISPLAY and BROWSER unset, and the opener unset by the fixture, no
  // program is left to open an https URL.
  ScopedEnv noDisplay("DISPLAY", nullptr);
  ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv noBrowser("BROWSER", nullptr);
  EXPECT_EQ(Shell::Execute(u"https://example.invalid/"), platform::SE_ERR_NOASSOC);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_ASSOCIATION);
  // A registered handler still works without a desktop.
  const std::string handler = WriteRecorder(env_.Path("bin/handler"));
  RegisterCommand(u"kelo", handler + " %1");
  EXPECT_GT(Shell::Execute(u"kelo://show?"), 32);
  EXPECT_EQ(Arguments(WaitForOutput()), "kelo://show?\n");
}

}  // namespace
