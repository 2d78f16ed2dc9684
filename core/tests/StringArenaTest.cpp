#include "core/StringArena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::u16string Text(size_t length, char16_t first) {
  std::u16string text(length, u' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(first + i % 26);
  return text;
}

// Strings of every size, small and larger than any block, interleaved: each must still read
// back whole and NUL-terminated after all the others were added.
TEST(StringArena, StringsStayWhereTheyWereWritten) {
  StringArena arena;
  std::vector<std::pair<const char16_t*, std::u16string>> stored;
  const size_t lengths[] = {0, 1, 7, 200, 231, 232, 233, 5000, 40000, 3, 100000, 0, 12};
  for (int round = 0; round < 6; ++round) {
    for (size_t length : lengths) {
      const std::u16string text = Text(length, static_cast<char16_t>(u'a' + round));
      stored.emplace_back(arena.Store(text), text);
    }
  }
  size_t used = 0;
  for (const auto& [at, text] : stored) {
    EXPECT_EQ(std::u16string(at), text);
    used += text.size() + 1;
  }
  EXPECT_EQ(arena.Used(), used);
}

TEST(StringArena, StoresACopyOfItsOwnText) {
  StringArena arena;
  const char16_t* first = arena.Store(u"hello world");
  // Large enough to need a new block: the source must be read before anything moves.
  const std::u16string big = Text(10000, u'A');
  const char16_t* second = arena.Store(big);
  const char16_t* again = arena.Store(std::u16string_view(first + 6, 5));
  const char16_t* whole = arena.Store(std::u16string_view(second, big.size()));
  EXPECT_EQ(std::u16string(again), u"world");
  EXPECT_EQ(std::u16string(whole), big);
  EXPECT_EQ(std::u16string(first), u"hello world");
}

TEST(StringArena, MovingHandsOverTheStringsAndClearFreesThem) {
  StringArena arena;
  const char16_t* kept = arena.Store(u"kept");
  StringArena moved(std::move(arena));
  EXPECT_EQ(std::u16string(kept), u"kept");
  EXPECT_EQ(moved.Used(), 5u);
  EXPECT_EQ(arena.Used(), 0u);

  StringArena assigned;
  assigned.Store(u"dropped");
  assigned = std::move(moved);
  EXPECT_EQ(std::u16string(kept), u"kept");
  EXPECT_EQ(assigned.Used(), 5u);

  assigned.Clear();
  EXPECT_EQ(assigned.Used(), 0u);
  EXPECT_EQ(std::u16string(assigned.Store(u"again")), u"again");
}

// Tables of odd and block-sized lengths carved between strings: each must come aligned for
// pointers and keep its bytes while the strings around it are written, and the reverse.
TEST(StringArena, TablesAndStringsShareBlocksWithoutOverlapping) {
  StringArena arena;
  std::vector<std::pair<const char16_t*, std::u16string>> strings;
  std::vector<std::pair<unsigned char*, size_t>> tables;
  for (const size_t bytes : {40, 7, 256, 1, 6000, 33, 512}) {
    const std::u16string text = Text(bytes % 29 + 1, u'a');
    strings.emplace_back(arena.Store(text), text);
    auto* table = static_cast<unsigned char*>(arena.AllocateTable(bytes));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(table) % alignof(void*), 0u) << bytes;
    std::memset(table, static_cast<int>(bytes & 0xFF), bytes);
    tables.emplace_back(table, bytes);
  }
  EXPECT_EQ(arena.Used(), [&] {
    size_t used = 0;
    for (const auto& [at, text] : strings) used += text.size() + 1;
    return used;
  }()) << "tables are no text";
  for (const auto& [at, text] : strings) EXPECT_EQ(std::u16string(at), text);
  for (const auto& [table, bytes] : tables) {
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(table[i], static_cast<unsigned char>(bytes & 0xFF)) << bytes;
  }
}

// Reset empties the arena whether it holds one small block or many large ones; what is
// stored afterwards reads back whole.
TEST(StringArena, ResetEmptiesItForMoreStrings) {
  for (const size_t length : {0, 10, 5000}) {
    StringArena arena;
    if (length > 0) {
      arena.Store(Text(length, u'a'));
      arena.Store(Text(length, u'b'));
    }
    arena.Reset();
    EXPECT_EQ(arena.Used(), 0u) << length;
    const std::u16string later = Text(300, u'c');
    const char16_t* first = arena.Store(u"again");
    const char16_t* second = arena.Store(later);
    EXPECT_EQ(std::u16string(first), u"again") << length;
    EXPECT_EQ(std::u16string(second), later) << length;
    arena.Reset();
    EXPECT_EQ(std::u16string(arena.Store(u"third")), u"third") << length;
  }
}

}  // namespace
