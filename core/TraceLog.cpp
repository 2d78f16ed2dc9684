/*
 * Keeps the file log's stream and the trace channel's test sink, each behind its own mutex.
 * TraceLogOpen opens the stream once, and only while the registry switch is on. TraceLogWriteText
 * appends one stamped, flushed line while the stream is open, and TraceLogClose ends it. Emit
 * hands records to the sink only while one is set.
 */
#include "core/TraceLog.h"

#include "platform/folders/KnownFolders.h"
#include "platform/registry/RegistryKey.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::mutex g_logLock;
FILE* g_logStream = nullptr;

std::mutex g_sinkLock;
TraceChannel::Sink g_sink;

// Off when the key cannot be opened, when "Trace" cannot be read as a DWORD, or when it is 0.
bool TraceSwitchIsOn() {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::CurrentUser, u"Software\\Kelo\\Log", &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD trace = 0;
  return key.QueryDword(u"Trace", &trace) == ERROR_SUCCESS && trace != 0;
}

}  // namespace

std::atomic<bool> TraceChannel::sinkInstalled_{false};

void TraceLogOpen() {
  std::lock_guard<std::mutex> guard(g_logLock);
  // Once the stream is open the switch is not read again, so turning it off takes effect only
  // after a close and a new open.
  if (g_logStream || !TraceSwitchIsOn()) return;
  platform::KnownFolders::CreateFolders(platform::KnownFolders::KeloUserFolder(), 0700);
  // A failed fopen leaves the stream null, so the log simply stays off and writes return 0.
  g_logStream = std::fopen(platform::KnownFolders::TraceLogFile().c_str(), "a+");
}

void TraceLogClose() {
  std::lock_guard<std::mutex> guard(g_logLock);
  if (g_logStream) std::fclose(g_logStream);
  // Cleared so that a late write (another thread, a static destructor) finds the log off
  // instead of a closed stream.
  g_logStream = nullptr;
}

int TraceLogWriteText(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_logLock);
  if (!g_logStream) return 0;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Prints month and day but no year. For example, 5 March at 09:04:07 UTC prints "03-05
  // 09:04:07", because %2.2d zero-pads to two digits.
  std::fprintf(g_logStream, "%5d %5d  %2.2d-%2.2d %2.2d:%2.2d:%2.2d %s\n", int(getpid()),
               int(syscall(SYS_gettid)), utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
               text.c_str());
  std::fflush(g_logStream);
  return 1;
}

void TraceStart() {}
void TraceStop() {}

void TraceChannel::SetSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_sink = std::move(sink);
  // The atomic lets TraceObjectMessage skip formatting without taking g_sinkLock. An empty Sink
  // clears it.
  sinkInstalled_ = static_cast<bool>(g_sink);
}

void TraceChannel::Emit(int level, const void* object, const std::string& text) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  // The sink runs with g_sinkLock held, so it must not call Emit or SetSinkForTesting itself.
  // Calls from several threads reach it one at a time.
  if (g_sink) g_sink(level, object, text);
}
