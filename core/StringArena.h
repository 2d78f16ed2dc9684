#pragma once
// Characters that stay where they were written: strings go into blocks that are added but
// never grown or moved, so a string handed out keeps its address until Clear. A field bag
// keeps its names and values here: one block holds a usual bag, where a string apiece
// would cost an allocation each, and freeing the bag frees a block or two.
#include <cstddef>
#include <string_view>

class StringArena {
 public:
  StringArena() = default;
  StringArena(const StringArena&) = delete;
  StringArena& operator=(const StringArena&) = delete;
  // The blocks change hands whole: strings handed out stay valid.
  StringArena(StringArena&& other) noexcept;
  StringArena& operator=(StringArena&& other) noexcept;
  ~StringArena();

  // Room for count characters and a NUL after them (not written). Throws std::bad_alloc.
  char16_t* Allocate(size_t count);
  // A NUL-terminated copy of the text; the text may lie in this arena.
  const char16_t* Store(std::u16string_view text);
  // Frees every block: every string handed out is gone.
  void Clear();
  // Characters taken since the last Clear, room for the NULs included.
  size_t Used() const { return used_; }

 private:
  struct Block;
  static constexpr size_t kFirstBlock = 232;
  static constexpr size_t kLargestGrowth = 32768;

  Block* head_ = nullptr;
  size_t used_ = 0;
};
