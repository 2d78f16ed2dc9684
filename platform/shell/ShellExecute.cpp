/*
 * Opens a URL or path the way ShellExecuteW does. Shell::Execute takes the target's scheme with
 * SchemeOf and looks up that scheme's open command in the settings store. If one is found,
 * ParseCommand splits it into a program and arguments, Substitute puts the URL into each argument,
 * and Launch starts the program. Otherwise the target goes to an opener named in the environment,
 * or to xdg-open. Launch finds the program on $PATH before forking, starts it through an
 * intermediate child, and turns any errno into both an SE_ERR_ result and the last error through
 * ResultOfErrno.
 */
#include "platform/shell/ShellExecute.h"

#include "platform/kernel/LastError.h"
#include "platform/registry/RegistryKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QString>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

extern char** environ;

namespace platform {
namespace {

// Must stay above 32, because callers read 32 or less as one of the SE_ERR_ failures.
constexpr intptr_t kStarted = 42;  // what ShellExecuteW returns on success

std::string Utf8Of(std::u16string_view text) {
  // The size is in UTF-16 code units, not characters.
  return QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable counts. A directory with its execute bit set
  // fails the S_ISREG test.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The full path of a program: as given when it holds a "/", else the first match on $PATH.
// Resolved before forking, since the search allocates.
std::string ResolveProgram(const std::string& name) {
  // A name with a slash, relative or absolute, is used without any search even if it does not
  // exist. execve then fails, and the error comes back through the report pipe.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // An unset or empty $PATH falls back to this list.
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current directory. For example, "/bin::/usr/bin" tries /bin, then
    // ".", then /usr/bin.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    // The last entry has no colon after it, so it is tried before the loop stops.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // Empty means not found; Launch maps this to ENOENT.
  return {};
}

// Sets the last error from errno first. Any errno not listed here becomes SE_ERR_FAILED (0).
intptr_t ResultOfErrno(int err) {
  SetLastError(Win32FromErrno(err));
  switch (err) {
    case ENOENT:
      return SE_ERR_FNF;
    case ENOTDIR:
      return SE_ERR_PNF;
    case EACCES:
    case EPERM:
      return SE_ERR_ACCESSDENIED;
    case ENOMEM:
      return SE_ERR_OOM;
    default:
      return SE_ERR_FAILED;
  }
}

// Starts the program in a session of its own through a short-lived intermediate child, so it
// outlives us and never lingers as our zombie. A close-on-exec pipe reports a failed exec.
intptr_t Launch(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = ResolveProgram(program);
  if (path.empty()) return ResultOfErrno(ENOENT);

  // argv points into storage, so storage must live until execve. argv[0] is the resolved path, not
  // the name as stored.
  std::vector<std::string> storage;
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Read before forking, because sysconf is not on the async-signal-safe list. A result of -1 or
  // one above the cap gives 65536, which keeps the fallback close loop bounded.
  const long openMax = sysconf(_SC_OPEN_MAX);
  const int lastFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int report[2];
  // Because of O_CLOEXEC, a successful exec closes the write end, and the parent then reads 0
  // bytes. Only a failed exec or fork writes an errno into the pipe.
  if (pipe2(report, O_CLOEXEC) != 0) return ResultOfErrno(errno);
  const pid_t middle = fork();
  if (middle < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return ResultOfErrno(err);
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on: another thread may hold a lock.
    setsid();
    // The grandchild runs the program. The middle child exits at once, so the grandchild is
    // reparented and we never have to reap it.
    const pid_t child = fork();
    if (child == 0) {
      // Only stdin is redirected; stdout and stderr stay as inherited. If /dev/null cannot be
      // opened, stdin is left unchanged.
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != STDIN_FILENO) dup2(null, STDIN_FILENO);
      // Marking descriptors close-on-exec keeps report[1] open until the exec happens. The
      // fallback closes descriptors directly, so it must skip report[1] to keep the way to report
      // a failure.
      if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < lastFd; ++fd) {
          if (fd != report[1]) close(fd);
        }
      }
      // exec keeps the signal mask and any ignored dispositions, so the program is given an empty
      // mask and the default SIGPIPE handling.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      execve(path.c_str(), argv.data(), environ);
    }
    // Reached in the grandchild when execve returned, or in the middle child when the second fork
    // failed. In both cases errno holds the cause.
    if (child <= 0) {  // the exec or the fork failed
      const int err = errno;
      [[maybe_unused]] ssize_t written = write(report[1], &err, sizeof err);
      // _exit skips atexit handlers and does not flush stdio buffers copied from the parent.
      _exit(127);
    }
    _exit(0);
  }
  // The parent must close its own write end; otherwise the read below would never see end-of-file.
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  // Blocks until the grandchild either execs (end-of-file, got is 0) or writes its errno. The
  // middle child's copy of the write end closed when it exited.
  while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // Only a complete int counts as a failure report; 0 bytes or a short read means the program
  // started.
  if (got == static_cast<ssize_t>(sizeof err)) return ResultOfErrno(err);
  // Cleared explicitly so that callers do not see an earlier, stale error.
  SetLastError(ERROR_SUCCESS);
  return kStarted;
}

// The program and arguments of a stored command. An unquoted program path may hold blanks,
// as Windows allows: the shortest prefix that names an executable file wins.
void ParseCommand(const std::string& line, std::string* program, std::vector<std::string>* args) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  if (start < line.size() && line[start] != '"') {
    // p may equal line.size(), so the whole rest of the line is also tried. For "/opt/My App/run
    // --x", the loop tries "/opt/My" and then "/opt/My App/run"; if that is executable, the
    // arguments are split from " --x".
    for (size_t p = start + 1; p <= line.size(); ++p) {
      if (p < line.size() && !IsBlank(line[p])) continue;
      const std::string candidate = line.substr(start, p - start);
      // A prefix without a slash ends the search. The plain split below then applies, and Launch
      // looks the name up on $PATH.
      if (candidate.find('/') == std::string::npos) break;
      if (IsExecutableFile(candidate)) {
        *program = candidate;
        *args = Shell::SplitCommandLine(std::string_view(line).substr(p));
        return;
      }
    }
  }
  // Used for a quoted program, or when no prefix named an executable file.
  std::vector<std::string> all = Shell::SplitCommandLine(line);
  // A blank command leaves program empty, which Execute reports as ERROR_NO_ASSOCIATION.
  if (all.empty()) return;
  *program = all.front();
  args->assign(all.begin() + 1, all.end());
}

// "%1" and "%L" stand for the opened URL; substituting after the split keeps every blank
// and quote of the URL inside its one argument.
std::string Substitute(const std::string& arg, const std::string& url) {
  std::string out;
  for (size_t i = 0; i < arg.size(); ++i) {
    // A lone "%" at the end, or "%" followed by any other character, is copied unchanged. Every
    // occurrence is replaced, so "--url=%1" with the URL "a b" gives "--url=a b".
    if (arg[i] == '%' && i + 1 < arg.size() &&
        (arg[i + 1] == '1' || arg[i + 1] == 'L' || arg[i + 1] == 'l')) {
      out += url;
      ++i;
    } else {
      out += arg[i];
    }
  }
  return out;
}

bool HasEnv(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty count the same.
  return value != nullptr && *value != '\0';
}

}  // namespace

std::vector<std::string> Shell::SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    // Trailing blanks end the loop without producing an empty argument.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      // A backslash before any other character stays literal, so "C:\dir" keeps its backslash.
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        arg += line[++i];
      } else if (c == '"') {
        // Quotes may appear mid-word: a"b c"d gives the single argument "ab cd". A pair of quotes
        // alone gives an empty argument, and an unclosed quote runs to the end of the line.
        quoted = !quoted;
      } else if (IsBlank(c) && !quoted) {
        break;
      } else {
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string Shell::SchemeOf(std::u16string_view target) {
  // Only ASCII letters count, so a non-ASCII first character means there is no scheme.
  auto isAlpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  if (target.empty() || !isAlpha(target[0])) return {};
  size_t i = 1;
  while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == u'+' ||
                               target[i] == u'-' || target[i] == u'.')) {
    ++i;
  }
  // i >= size means no colon was ever reached. For example, "mailto:x" gives "mailto", and "a1:"
  // gives "a1".
  if (i < 2 || i >= target.size() || target[i] != u':') return {};
  return std::u16string(target.substr(0, i));
}

intptr_t Shell::Execute(std::u16string_view target) {
  if (target.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return SE_ERR_FNF;
  }
  // The URL ends up as a C string in argv, where an embedded NUL would cut it short.
  if (target.find(u'\0') != std::u16string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SE_ERR_FAILED;
  }
  const std::string url = Utf8Of(target);

  const std::u16string scheme = SchemeOf(target);
  std::u16string command;
  RegistryKey key;
  // The command is the key's unnamed value, for example under "mailto\shell\open\command". If any
  // step fails, the target falls through to the desktop opener below rather than failing.
  if (!scheme.empty() &&
      RegistryKey::Open(Hive::ClassesRoot, scheme + u"\\shell\\open\\command", &key) == ERROR_SUCCESS &&
      key.QueryString(u"", &command) == ERROR_SUCCESS && !command.empty()) {
    std::string program;
    std::vector<std::string> args;
    ParseCommand(Utf8Of(command), &program, &args);
    if (program.empty()) {
      SetLastError(ERROR_NO_ASSOCIATION);
      return SE_ERR_NOASSOC;
    }
    // A command without "%1" or "%L" runs without the URL at all.
    for (std::string& arg : args) arg = Substitute(arg, url);
    return Launch(program, args);
  }

  // The variable's whole value is used as the program name and is not split into arguments. The
  // URL is passed as the only argument.
  if (HasEnv("KELO_URL_OPENER")) return Launch(std::getenv("KELO_URL_OPENER"), {url});
  // xdg-open opens nothing without a desktop session or a configured browser.
  if (HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY") || HasEnv("BROWSER")) return Launch("xdg-open", {url});
  SetLastError(ERROR_NO_ASSOCIATION);
  return SE_ERR_NOASSOC;
}

}  // namespace platform
