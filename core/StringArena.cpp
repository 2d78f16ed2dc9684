#include "core/StringArena.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

// A block's characters follow its header in the same allocation.
struct StringArena::Block {
  Block* next;
  char16_t* Chars() { return reinterpret_cast<char16_t*>(this + 1); }
};

StringArena::StringArena(StringArena&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      free_(std::exchange(other.free_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      used_(std::exchange(other.used_, 0)) {}

StringArena& StringArena::operator=(StringArena&& other) noexcept {
  if (this != &other) {
    Clear();
    head_ = std::exchange(other.head_, nullptr);
    free_ = std::exchange(other.free_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

StringArena::~StringArena() { Clear(); }

size_t StringArena::Growth() const {
  // Each block twice the last (up to a limit), so a bag that keeps growing takes few.
  const size_t last = head_ == nullptr ? 0 : static_cast<size_t>(end_ - head_->Chars());
  return head_ == nullptr ? kFirstBlock : std::min(last * 2, kLargestGrowth);
}

void StringArena::AddBlock(size_t size) {
  if (size > (SIZE_MAX - sizeof(Block)) / sizeof(char16_t)) throw std::bad_alloc();
  void* memory = ::operator new(sizeof(Block) + size * sizeof(char16_t));
  head_ = new (memory) Block{head_};
  free_ = head_->Chars();
  end_ = free_ + size;
}

char16_t* StringArena::AllocateInNewBlock(size_t count) {
  const size_t needed = count + 1;
  AddBlock(std::max(Growth(), needed));
  char16_t* at = free_;
  free_ = at + needed;
  used_ += needed;
  return at;
}

void* StringArena::TableInNewest(size_t bytes) {
  if (head_ == nullptr) return nullptr;
  constexpr uintptr_t kAlign = alignof(void*);
  const uintptr_t at = (reinterpret_cast<uintptr_t>(free_) + kAlign - 1) & ~(kAlign - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(end_);
  // Whole characters: the text after it stays aligned for them.
  const size_t taken = bytes + (bytes & 1);
  if (at > end || end - at < taken) return nullptr;
  free_ = reinterpret_cast<char16_t*>(at + taken);
  return reinterpret_cast<void*>(at);
}

void* StringArena::AllocateTable(size_t bytes) {
  if (void* at = TableInNewest(bytes)) return at;
  if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
  // A block's characters start aligned for a table: the header is one pointer.
  static_assert(sizeof(Block) % alignof(void*) == 0);
  const size_t units = (bytes + 1) / sizeof(char16_t);
  // A bag has two tables: its first block holds both and the usual text.
  AddBlock(head_ == nullptr ? 2 * units + kFirstBlock : units + Growth());
  return TableInNewest(bytes);
}

void StringArena::Clear() {
  while (head_ != nullptr) {
    Block* next = head_->next;
    head_->~Block();
    ::operator delete(head_);
    head_ = next;
  }
  free_ = nullptr;
  end_ = nullptr;
  used_ = 0;
}

void StringArena::Reset() {
  const size_t size = head_ == nullptr ? 0 : static_cast<size_t>(end_ - head_->Chars());
  if (head_ == nullptr || size > kLargestKept) {
    Clear();
    return;
  }
  // The newest block is the largest: the older ones go.
  Block* kept = head_;
  head_ = kept->next;
  Clear();
  kept->next = nullptr;
  head_ = kept;
  free_ = kept->Chars();
  end_ = free_ + size;
}
