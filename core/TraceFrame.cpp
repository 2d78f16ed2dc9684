#include "core/TraceFrame.h"

#include "core/TraceLog.h"

CTraceFrame::CTraceFrame(const char* name, const HRESULT* result, const void* object, Quiet quiet)
    : name_(name), result_(result), object_(object), quiet_(quiet == Quiet::Yes) {
  if (!quiet_) TraceObjectMessage(6, object_, "%s: entry", name_);
}

CTraceFrame::~CTraceFrame() {
  if (!TraceChannel::HasSink()) return;
  if (!result_) {
    if (!quiet_) TraceObjectMessage(6, object_, "%s: exit", name_);
    return;
  }
  const HRESULT hr = *result_;
  if (hr < 0) {
    TraceObjectMessage(1, object_, "%s: exit FAILURE %8.8x", name_, static_cast<uint32_t>(hr));
  } else if (hr == S_FALSE) {
    TraceObjectMessage(6, object_, "%s: exit S_FALSE", name_);
  } else if (quiet_) {
    return;
  } else if (hr == S_OK) {
    TraceObjectMessage(6, object_, "%s: exit S_OK", name_);
  } else {
    TraceObjectMessage(6, object_, "%s: exit success %8.8x", name_, static_cast<uint32_t>(hr));
  }
}
