#include "core/StringArena.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

// A block's characters follow its header in the same allocation.
struct StringArena::Block {
  Block* next;
  size_t size;
  size_t used;
  char16_t* Chars() { return reinterpret_cast<char16_t*>(this + 1); }
};

StringArena::StringArena(StringArena&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)), used_(std::exchange(other.used_, 0)) {}

StringArena& StringArena::operator=(StringArena&& other) noexcept {
  if (this != &other) {
    Clear();
    head_ = std::exchange(other.head_, nullptr);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

StringArena::~StringArena() { Clear(); }

char16_t* StringArena::Allocate(size_t count) {
  const size_t needed = count + 1;
  if (head_ == nullptr || head_->size - head_->used < needed) {
    // Each block twice the last (up to a limit), so a bag that keeps growing takes few.
    const size_t growth = head_ == nullptr ? kFirstBlock : std::min(head_->size * 2, kLargestGrowth);
    const size_t size = std::max(growth, needed);
    if (size > (SIZE_MAX - sizeof(Block)) / sizeof(char16_t)) throw std::bad_alloc();
    void* memory = ::operator new(sizeof(Block) + size * sizeof(char16_t));
    head_ = new (memory) Block{head_, size, 0};
  }
  char16_t* at = head_->Chars() + head_->used;
  head_->used += needed;
  used_ += needed;
  return at;
}

const char16_t* StringArena::Store(std::u16string_view text) {
  // A new block never moves an old one, so a text from this arena is still there to copy.
  char16_t* at = Allocate(text.size());
  std::char_traits<char16_t>::copy(at, text.data(), text.size());
  at[text.size()] = u'\0';
  return at;
}

void StringArena::Clear() {
  while (head_ != nullptr) {
    Block* next = head_->next;
    head_->~Block();
    ::operator delete(head_);
    head_ = next;
  }
  used_ = 0;
}
