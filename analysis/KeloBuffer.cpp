#include "analysis/KeloBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/TraceFrame.h"
#include "core/TraceLog.h"

HRESULT CKeloBuffer::Create(const void* bytes, size_t size, std::unique_ptr<CKeloBuffer>* piece) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, nullptr, CTraceFrame::Quiet::Yes);
  piece->reset();
  if (!bytes && size > 0) return hr = E_POINTER;
  // Room for a byte even for an empty piece, so Data() points into the block.
  void* block = ::operator new(sizeof(CKeloBuffer) + std::max<size_t>(size, 1), std::nothrow);
  if (!block) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  piece->reset(::new (block) CKeloBuffer(size));
  if (size > 0) std::memcpy(static_cast<unsigned char*>(block) + sizeof(CKeloBuffer), bytes, size);
  return hr;
}
