#include "analysis/StableList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts its lives, so a test can see each item made and destroyed exactly once.
struct Counted {
  static int alive;
  Counted() { ++alive; }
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

}  // namespace
