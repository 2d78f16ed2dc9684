#pragma once
// Characters that stay where they were written: strings go into blocks that are added but
// never grown or moved, so a string handed out keeps its address until Clear. A field bag
// keeps its names and values here: one block holds a usual bag, where a string apiece
// would cost an allocation each, and freeing the bag frees a block or two.
#include <cstddef>
#include <string>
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
  // Inline while the newest block has room: a bag stores each name and value here.
  char16_t* Allocate(size_t count) {
    if (static_cast<size_t>(end_ - free_) <= count) return AllocateInNewBlock(count);
    char16_t* at = free_;
    free_ += count + 1;
    used_ += count + 1;
    return at;
  }
  // A NUL-terminated copy of the text; the text may lie in this arena.
  const char16_t* Store(std::u16string_view text) {
    // A new block never moves an old one, so a text from this arena is still there to copy.
    char16_t* at = Allocate(text.size());
    std::char_traits<char16_t>::copy(at, text.data(), text.size());
    at[text.size()] = u'\0';
    return at;
  }
  // Room for bytes aligned for a table of pointers and sizes (see ArenaTable), in the
  // newest block or a new one that still leaves the usual room for text. Not counted in
  // Used(): it is not text. Throws std::bad_alloc.
  void* AllocateTable(size_t bytes);
  // Frees every block: every string handed out is gone.
  void Clear();
  // As Clear, but a small newest block stays for the next strings: a bag emptied and filled
  // again for every number of a page then costs no allocation.
  void Reset();
  // Characters taken since the last Clear, room for the NULs included.
  size_t Used() const { return used_; }

 private:
  struct Block;
  static constexpr size_t kFirstBlock = 232;
  static constexpr size_t kLargestGrowth = 32768;
  // The largest block that Reset keeps: a bag that once grew large gives its memory back.
  static constexpr size_t kLargestKept = 4 * kFirstBlock;

  char16_t* AllocateInNewBlock(size_t count);
  // The size in characters the next block takes at least.
  size_t Growth() const;
  // Makes a block of size characters the newest.
  void AddBlock(size_t size);
  // Bytes aligned for a table in the newest block, or null.
  void* TableInNewest(size_t bytes);

  Block* head_ = nullptr;
  // The newest block's free characters.
  char16_t* free_ = nullptr;
  char16_t* end_ = nullptr;
  size_t used_ = 0;
};
