#include "analysis/KeloBuffer.h"

#include <cstring>
#include <new>

#include "core/TraceFrame.h"
#include "core/TraceLog.h"

HRESULT CKeloBuffer::Init(const void* bytes, size_t size) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  bytes_.reset();
  size_ = 0;
  if (!bytes && size > 0) return hr = E_POINTER;
  // A block of its own even for an empty piece, so Data() is never null for a held piece.
  bytes_.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
  if (!bytes_) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  if (size > 0) std::memcpy(bytes_.get(), bytes, size);
  size_ = size;
  return hr;
}
