#include "analysis/StableList.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// Counts its lives, so a test can see each item made and destroyed exactly once.
struct Counted {
  static int alive;
  Counted() { ++alive; }
  Counted(int value, std::string text) : value(value), text(std::move(text)) { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  int value = 0;
  std::string text;
};
int Counted::alive = 0;

TEST(StableList, ItemsStayInPlaceAcrossBlocksAndAreDestroyedOnClear) {
  {
    StableList<Counted, 4> list;
    std::vector<Counted*> seen;
    for (int round = 0; round < 2; ++round) {
      seen.clear();
      for (int i = 0; i < 11; ++i) {
        Counted& item = list.emplace_back();
        // A reused place holds a fresh item, not the last page's.
        EXPECT_EQ(item.value, 0);
        EXPECT_TRUE(item.text.empty());
        item.value = i;
        item.text = std::string(40, static_cast<char>('a' + i));
        seen.push_back(&item);
      }
      EXPECT_EQ(list.size(), 11u);
      EXPECT_EQ(Counted::alive, 11);
      for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(&list[static_cast<size_t>(i)], seen[static_cast<size_t>(i)]);
        EXPECT_EQ(list[static_cast<size_t>(i)].value, i);
      }
      list.clear();
      EXPECT_TRUE(list.empty());
      EXPECT_EQ(Counted::alive, 0);
    }
    list.emplace_back();
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0) << "the list's own end destroys what it still holds";
}

TEST(StableList, ItemsAreMadeFromTheArgumentsGiven) {
  const struct Case {
    int value;
    std::string text;
  } cases[] = {{0, ""}, {7, "seven"}, {-1, std::string(100, 'x')}, {42, "across a block"}, {3, "three"}};
  {
    StableList<Counted, 4> list;
    for (const Case& c : cases) {
      const Counted& item = list.emplace_back(c.value, c.text);
      EXPECT_EQ(item.value, c.value);
      EXPECT_EQ(item.text, c.text);
    }
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].value, cases[i].value);
      EXPECT_EQ(list[i].text, cases[i].text);
    }
    EXPECT_EQ(Counted::alive, static_cast<int>(std::size(cases)));
  }
  EXPECT_EQ(Counted::alive, 0);
}

// Dropping from the front frees what lies before an index while every later item keeps its
// index and place; a clear afterwards destroys only what is still held, and the list is used
// again from index 0.
TEST(StableList, DroppedItemsAreDestroyedOnceAndTheRestKeepTheirIndexes) {
  const struct Case {
    const char* what;
    size_t count;
    size_t drop;
    size_t held;
  } cases[] = {{"inside the first block", 11, 2, 2},
               {"a whole block", 11, 4, 4},
               {"into the last block", 11, 9, 9},
               {"past the end", 11, 20, 11},
               // Every block full and freed: the next item needs a block of its own.
               {"every item of full blocks", 12, 12, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      StableList<Counted, 4> list;
      std::vector<Counted*> seen;
      for (size_t i = 0; i < c.count; ++i) {
        seen.push_back(&list.emplace_back(static_cast<int>(i), std::string(40, 'x')));
      }
      list.drop_front(1);
      list.drop_front(c.drop);
      list.drop_front(0);
      EXPECT_EQ(list.front_index(), c.held);
      EXPECT_EQ(list.size(), c.count);
      EXPECT_EQ(Counted::alive, static_cast<int>(c.count - c.held));
      for (size_t i = c.held; i < c.count; ++i) {
        EXPECT_EQ(&list[i], seen[i]);
        EXPECT_EQ(list[i].value, static_cast<int>(i));
      }
      // Added after the drop, an item takes the next index.
      Counted& added = list.emplace_back(static_cast<int>(c.count), "new");
      EXPECT_EQ(&list[c.count], &added);
      EXPECT_EQ(list[c.count].value, static_cast<int>(c.count));
      list.clear();
      EXPECT_EQ(Counted::alive, 0);
      EXPECT_EQ(list.front_index(), 0u);
      for (int i = 0; i < 9; ++i) list.emplace_back(i, "again");
      EXPECT_EQ(list[8].value, 8);
      EXPECT_EQ(Counted::alive, 9);
    }
    EXPECT_EQ(Counted::alive, 0);
  }
}

// A walk over a range visits its items in order, each once, whatever blocks it starts, ends
// or crosses in, also behind dropped items.
TEST(StableList, WalkVisitsEachItemOfTheRangeOnceInOrder) {
  const struct Case {
    size_t from;
    size_t to;
  } cases[] = {{2, 2}, {2, 4}, {3, 5}, {2, 11}, {4, 8}, {5, 6}, {3, 10}, {10, 11}};
  // Blocks of four; the first two items dropped.
  StableList<Counted, 4> list;
  for (int i = 0; i < 11; ++i) list.emplace_back(i, "");
  list.drop_front(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    std::vector<int> visited;
    list.for_each(c.from, c.to, [&](Counted& item) { visited.push_back(item.value); });
    std::vector<int> expected;
    for (size_t i = c.from; i < c.to; ++i) expected.push_back(static_cast<int>(i));
    EXPECT_EQ(visited, expected);
  }
}

}  // namespace
