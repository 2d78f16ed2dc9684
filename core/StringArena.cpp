#include "core/StringArena.h"

#include <algorithm>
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

char16_t* StringArena::AllocateInNewBlock(size_t count) {
  const size_t needed = count + 1;
  // Each block twice the last (up to a limit), so a bag that keeps growing takes few.
  const size_t last = head_ == nullptr ? 0 : static_cast<size_t>(end_ - head_->Chars());
  const size_t growth = head_ == nullptr ? kFirstBlock : std::min(last * 2, kLargestGrowth);
  const size_t size = std::max(growth, needed);
  if (size > (SIZE_MAX - sizeof(Block)) / sizeof(char16_t)) throw std::bad_alloc();
  void* memory = ::operator new(sizeof(Block) + size * sizeof(char16_t));
  head_ = new (memory) Block{head_};
  char16_t* at = head_->Chars();
  free_ = at + needed;
  end_ = at + size;
  used_ += needed;
  return at;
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
