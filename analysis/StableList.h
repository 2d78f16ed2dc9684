#pragma once
// A list that only grows (or is emptied) and never moves what it holds: items live in
// blocks of a fixed size, so a reference stays good while more are added, and one
// allocation serves a whole block. The page stream processor keeps its chunks in one: a
// page has thousands, and the scrapers hold on to them while new ones arrive.
#include <cstddef>
#include <memory>
#include <vector>

template <typename T, size_t kBlock = 256>
class StableList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  // A new item, value-initialised, at the end.
  T& emplace_back() {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<T[]>(kBlock));
    T& item = (*this)[size_++];
    item = T();
    return item;
  }

  // Forgets every item; the blocks are kept for the next page.
  void clear() { size_ = 0; }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};
