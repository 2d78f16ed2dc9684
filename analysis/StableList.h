#pragma once
// A list that only grows (or is emptied, or dropped from the front) and never moves what it
// holds: items live in blocks of a fixed size, so a reference stays good while more are
// added, and one allocation serves a whole block. The page stream processor keeps its chunks
// in one: a page has thousands, and the scrapers hold on to them while new ones arrive.
// Indexes count every item ever added, dropped ones too, so that they keep their meaning.
#include <algorithm>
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

  // Items added, dropped ones included: one past the last index.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The index of the first item still held.
  size_t front_index() const { return dropped_; }

  T& operator[](size_t i) { return *Slot(i); }
  const T& operator[](size_t i) const { return *Slot(i); }

  // Calls f on the items [from, to) in order, finding each block once: a long walk then costs
  // less than indexing every item.
  template <typename F>
  void for_each(size_t from, size_t to, F f) {
    while (from < to) {
      const size_t inBlock = std::min(to - from, kBlock - from % kBlock);
      T* item = Slot(from);
      for (T* const end = item + inBlock; item < end; ++item) f(*item);
      from += inBlock;
    }
  }

  // A new item at the end, value-initialised without args, made by T's constructor with them.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (next_ == blockEnd_) [[unlikely]]
      NextBlock();
    T* item = ::new (static_cast<void*>(next_)) T(std::forward<Args>(args)...);
    next_ += sizeof(T);
    ++size_;
    return *item;
  }

  // Destroys the items before the index and frees every block they wholly filled.
  void drop_front(size_t index) {
    if (index > size_) index = size_;
    for (; dropped_ < index; ++dropped_) {
      Slot(dropped_)->~T();
      if (dropped_ % kBlock == kBlock - 1) blocks_[dropped_ / kBlock].reset();
    }
  }

  // Destroys every item; the blocks still held are kept for the next page.
  void clear() {
    // A block at a time: an item's place is worked out once per block, not once per item.
    for (size_t i = dropped_; i < size_;) {
      const size_t inBlock = std::min(size_ - i, kBlock - i % kBlock);
      std::destroy_n(Slot(i), inBlock);
      i += inBlock;
    }
    if (dropped_ > 0) std::erase(blocks_, nullptr);
    size_ = dropped_ = 0;
    next_ = blockEnd_ = nullptr;
  }

 private:
  // Room for kBlock items, constructed one by one as they are added.
  struct Block {
    alignas(T) unsigned char bytes[sizeof(T) * kBlock];
  };

  // Once in kBlock items: the block the next item goes in, one kept from an earlier fill or
  // a new one. Kept out of line, so that adding an item stays a few instructions.
  [[gnu::noinline]] void NextBlock() {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::unique_ptr<Block>(new Block));
    next_ = static_cast<unsigned char*>(Raw(size_));
    blockEnd_ = next_ + sizeof(T) * kBlock;
  }
  void* Raw(size_t i) const { return blocks_[i / kBlock]->bytes + sizeof(T) * (i % kBlock); }
  T* Slot(size_t i) const { return std::launder(static_cast<T*>(Raw(i))); }

  // Blocks whose items are all dropped are freed and stay as empty places.
  std::vector<std::unique_ptr<Block>> blocks_;
  size_t size_ = 0;
  size_t dropped_ = 0;
  // Where the next item goes and where its block ends: equal when a block must be found.
  unsigned char* next_ = nullptr;
  unsigned char* blockEnd_ = nullptr;
};
