#pragma once
// The two diagnostic outlets of every deliverable.
//
// The file log "kelo.log" (in the user's Kelo data folder) is written only while the user
// has switched it on with the DWORD "Trace" under HKCU\Software\Kelo\Log; the switch is
// read once, when the log opens. Each line carries process id, thread id and the UTC time
// and is flushed at once, so lines survive a crash and several processes can share the
// file.
//
// The trace channel is a levelled channel through which nearly every method reports its
// entry and exit. It discards what it is given and costs only the call; a test may
// install a sink to see the records.
#include "core/TraceFormat.h"

#include <atomic>
#include <functional>

void TraceLogOpen();
void TraceLogClose();
// 1 when a line was written, 0 while the log is off.
int TraceLogWriteText(const std::string& text);
template <typename... Args>
int TraceLogWrite(const char* format, const Args&... args) {
  return TraceLogWriteText(TraceFormat::Format(format, args...));
}

// Hooks around the file log that the entry functions call; they do nothing.
void TraceStart();
void TraceStop();

class TraceChannel {
 public:
  using Sink = std::function<void(int level, const void* object, const std::string& text)>;
  static void SetSinkForTesting(Sink sink);
  static bool HasSink() { return sinkInstalled_.load(std::memory_order_relaxed); }
  static void Emit(int level, const void* object, const std::string& text);

 private:
  static std::atomic<bool> sinkInstalled_;
};

template <typename... Args>
void TraceObjectMessage(int level, const void* object, const char* format, const Args&... args) {
  if (TraceChannel::HasSink()) TraceChannel::Emit(level, object, TraceFormat::Format(format, args...));
}

template <typename... Args>
void TraceMessage(int level, const char* format, const Args&... args) {
  TraceObjectMessage(level, nullptr, format, args...);
}

// The record every failed allocation leaves (level 1).
inline void TraceAllocationFailed() { TraceMessage(1, "allocation failed"); }
