#pragma once
// Plain items in room taken from a StringArena: a field bag's tables of fields and values
// share the blocks of its text, so that a usual bag is one allocation and is freed as one.
// The room goes with the arena's blocks: whoever clears or resets the arena forgets the table.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/StringArena.h"

template <typename Item>
class ArenaTable {
  static_assert(std::is_trivially_copyable_v<Item>, "items are moved as bytes");

 public:
  ArenaTable() = default;
  ArenaTable(const ArenaTable&) = delete;
  ArenaTable& operator=(const ArenaTable&) = delete;
  // The items stay in the arena's blocks: they change hands with them.
  ArenaTable(ArenaTable&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ArenaTable& operator=(ArenaTable&& other) noexcept {
    items_ = std::exchange(other.items_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  Item* data() { return items_; }
  const Item* data() const { return items_; }
  Item& operator[](size_t i) { return items_[i]; }
  const Item& operator[](size_t i) const { return items_[i]; }
  Item* begin() { return items_; }
  Item* end() { return items_ + size_; }
  const Item* begin() const { return items_; }
  const Item* end() const { return items_ + size_; }

  // Room for count items, taken from the arena; the old room stays there unused. Throws
  // std::bad_alloc before anything changes.
  void Reserve(size_t count, StringArena* arena) {
    if (count <= capacity_) return;
    auto* bigger = static_cast<Item*>(arena->AllocateTable(count * sizeof(Item)));
    if (size_ > 0) std::memcpy(static_cast<void*>(bigger), items_, size_ * sizeof(Item));
    items_ = bigger;
    capacity_ = count;
  }
  // Growth by doubling, as push_back would, made before anything changes.
  void MakeRoomForOne(StringArena* arena) {
    if (size_ == capacity_) Reserve(std::max<size_t>(8, capacity_ * 2), arena);
  }
  // The three changes need room made first.
  void PushBack(const Item& item) { items_[size_++] = item; }
  void Insert(size_t at, const Item& item) {
    std::memmove(static_cast<void*>(items_ + at + 1), items_ + at, (size_ - at) * sizeof(Item));
    items_[at] = item;
    ++size_;
  }
  void Erase(size_t at) {
    std::memmove(static_cast<void*>(items_ + at), items_ + at + 1, (size_ - at - 1) * sizeof(Item));
    --size_;
  }
  // Empty, with no room: for when the arena's blocks are cleared or handed over.
  void Forget() {
    items_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  Item* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
