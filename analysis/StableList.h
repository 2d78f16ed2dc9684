#pragma once
// A list that only grows (or is emptied) and never moves what it holds: items live in
// blocks of a fixed size, so a reference stays good while more are added, and one
// allocation serves a whole block. The page stream processor keeps its chunks in one: a
// page has thousands, and the scrapers hold on to them while new ones arrive.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

template <typename T, size_t kBlock = 256>
class StableList {
 public:
  StableList() = default;
  StableList(const StableList&) = delete;
  StableList& operator=(const StableList&) = delete;
  ~StableList() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return *Slot(i); }
  const T& operator[](size_t i) const { return *Slot(i); }

  // A new item at the end, value-initialised without args, made by T's constructor with them.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == blocks_.size() * kBlock) [[unlikely]]
      AddBlock();
    T* item = ::new (Raw(size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *item;
  }

  // Destroys every item; the blocks are kept for the next page.
  void clear() {
    for (size_t i = 0; i < size_; ++i) Slot(i)->~T();
    size_ = 0;
  }

 private:
  // Room for kBlock items, constructed one by one as they are added.
  struct Block {
    alignas(T) unsigned char bytes[sizeof(T) * kBlock];
  };

  // Once in kBlock items: kept out of line, so that adding an item stays a few instructions.
  [[gnu::noinline]] void AddBlock() { blocks_.push_back(std::unique_ptr<Block>(new Block)); }
  void* Raw(size_t i) const { return blocks_[i / kBlock]->bytes + sizeof(T) * (i % kBlock); }
  T* Slot(size_t i) const { return std::launder(static_cast<T*>(Raw(i))); }

  std::vector<std::unique_ptr<Block>> blocks_;
  size_t size_ = 0;
};
