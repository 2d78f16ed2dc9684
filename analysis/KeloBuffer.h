#pragma once
// One piece of a page as the browser delivered it. The bytes are copied once and never
// changed, so positions into the piece stay valid for the life of the stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/WinTypes.h"

class CKeloBuffer {
 public:
  CKeloBuffer() = default;
  CKeloBuffer(const CKeloBuffer&) = delete;
  CKeloBuffer& operator=(const CKeloBuffer&) = delete;

  // Copies size bytes; E_POINTER for null bytes with a non-zero size, E_OUTOFMEMORY when
  // the block cannot be allocated (the piece stays empty).
  HRESULT Init(const void* bytes, size_t size);

  const uint8_t* Data() const { return bytes_.get(); }
  size_t Size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};
