#pragma once
// One piece of a page as the browser delivered it. The bytes are copied once and never
// changed, so positions into the piece stay valid for the life of the stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/WinTypes.h"

class CKeloBuffer {
 public:
  CKeloBuffer(const CKeloBuffer&) = delete;
  CKeloBuffer& operator=(const CKeloBuffer&) = delete;

  // A piece holding a copy of size bytes, in one block with the piece itself: a page comes
  // in hundreds of pieces, each made and freed once. E_POINTER for null bytes with a
  // non-zero size, E_OUTOFMEMORY when the block cannot be allocated (*piece stays empty).
  static HRESULT Create(const void* bytes, size_t size, std::unique_ptr<CKeloBuffer>* piece);
  // The block is the piece and its bytes together, freed as it was allocated.
  static void operator delete(void* block) { ::operator delete(block); }

  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  size_t Size() const { return size_; }

 private:
  explicit CKeloBuffer(size_t size) : size_(size) {}

  size_t size_;
};
