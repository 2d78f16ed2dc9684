/*
 * Tests CKeloData, a bag of named fields whose values stay sorted by ascending rank. Add removes
 * at most one worse-ranked copy of the same text. Set replaces all of a field's values. Merge,
 * copy, persist and restore are all held to these same rules. Most checks read a bag back through
 * Dump, which uses only the IKeloData interface, so each expected string is what a plugin would
 * see. A seeded random walk of mixed changes is compared step by step with PlainBag, a plain
 * vector model of the rules. On x86, the table positions of IKeloData's virtual methods are also
 * pinned.
 */
#include "core/KeloData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "core/Strings.h"

namespace {

// The arguments of one Add call. Make applies a list of these in order, and that order matters to
// the result.
struct Entry {
  std::u16string name;
  std::u16string value;
  int32_t rank;
};

// The bag is built by Add in list order: equal ranks put the latest value first, and a better rank
// removes an earlier worse duplicate. A failing Add is reported but does not stop the test.
CKeloData Make(const std::vector<Entry>& entries) {
  CKeloData bag;
  for (const Entry& e : entries) EXPECT_EQ(bag.Add(e.name, e.value, e.rank), S_OK);
  return bag;
}

// Every field and value as "name=value@rank", a field without values as "name()"; read
// through the interface only, as a plugin would.
std::u16string Dump(const IKeloData& bag) {
  // Fields are visited by index and values by index within each field, so the string reflects both
  // field order and rank order.
  std::u16string out;
  for (int32_t i = 0; i < bag.GetFieldCount(); ++i) {
    if (!out.empty()) out += u' ';
    const std::u16string name = bag.GetFieldName(i);
    // A field that exists with no values still shows, as "name()". This lets tests see fields
    // created by lookups.
    if (bag.GetValueCount(i) == 0) out += name + u"()";
    for (int32_t j = 0; j < bag.GetValueCount(i); ++j) {
      // Seeded with -999, so a GetValue that leaves the rank untouched would appear as @-999 in
      // the result.
      int32_t rank = -999;
      const std::u16string value = bag.GetValue(i, j, &rank);
      if (j > 0) out += u' ';
      out += name + u'=' + value + u'@' + Strings::FromInt(rank);
    }
  }
  return out;
}

// This overload writes into a std::u16string. The char16_t* overload, whose string the caller
// frees with KeloFreeString, is used in the interface test further down.
std::u16string PersistText(const CKeloData& bag) {
  std::u16string text;
  EXPECT_EQ(bag.Persist(&text), S_OK);
  return text;
}

// Each case is a list of Adds and the dump it must produce. In "only the first worse duplicate
// goes", x@5 then x@7 give "x@5 x@7". Adding x@1 then removes the first worse x met in rank order,
// x@5, and keeps x@7. An equal rank is not worse, so identical name, text and rank are both kept.
// A duplicate in another field is never touched.
TEST(KeloData, AddKeepsRanksAscendingAndSupersedesOneWorseDuplicate) {
  const struct Case {
    const char* label;
    std::vector<Entry> adds;
    std::u16string expected;
  } cases[] = {
      {"better rank replaces", {{u"f", u"x", 5}, {u"f", u"x", 2}}, u"f=x@2"},
      {"worse rank joins behind", {{u"f", u"x", 2}, {u"f", u"x", 5}}, u"f=x@2 f=x@5"},
      {"equal rank: latest first", {{u"f", u"x", 0}, {u"f", u"y", 0}}, u"f=y@0 f=x@0"},
      {"equal string equal rank kept", {{u"f", u"x", 1}, {u"f", u"x", 1}}, u"f=x@1 f=x@1"},
      {"sorted by rank",
       {{u"f", u"a", 3}, {u"f", u"b", -1}, {u"f", u"c", 2}},
       u"f=b@-1 f=c@2 f=a@3"},
      {"only the first worse duplicate goes",
       {{u"f", u"x", 5}, {u"f", u"x", 7}, {u"f", u"x", 1}},
       u"f=x@1 f=x@7"},
      {"duplicate of another field untouched", {{u"f", u"x", 5}, {u"g", u"x", 1}}, u"f=x@5 g=x@1"},
      {"names are case-sensitive", {{u"Name", u"a", 0}, {u"name", u"b", 0}}, u"Name=a@0 name=b@0"},
      {"field order is first creation",
       {{u"b", u"1", 0}, {u"a", u"2", 0}, {u"b", u"3", -5}},
       u"b=3@-5 b=1@0 a=2@0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dump(Make(c.adds)), c.expected) << c.label;
  }
}

// Set on b drops both of its values but leaves b between a and c. Set on the unknown d creates it
// at the end, as Add would.
TEST(KeloData, SetReplacesAllValuesWithoutMovingTheField) {
  CKeloData bag = Make({{u"a", u"1", 0}, {u"b", u"2", 0}, {u"b", u"3", 1}, {u"c", u"4", 0}});
  EXPECT_EQ(bag.Set(u"b", u"new", 9), S_OK);
  EXPECT_EQ(bag.Set(u"d", u"made", 0), S_OK);
  EXPECT_EQ(Dump(bag), u"a=1@0 b=new@9 c=4@0 d=made@0");
}

// Add(&source) and Copy must reproduce the source's order, including y before x at equal rank 0
// even though x was added first.
TEST(KeloData, MergeAndCopyKeepValueOrder) {
  const CKeloData source =
      Make({{u"f", u"x", 0}, {u"f", u"y", 0}, {u"f", u"z", 4}, {u"g", u"p", -1}});
  const std::u16string expected = u"f=y@0 f=x@0 f=z@4 g=p@-1";
  ASSERT_EQ(Dump(source), expected);

  CKeloData merged;
  EXPECT_EQ(merged.Add(&source), S_OK);
  EXPECT_EQ(Dump(merged), expected);

  // Copy hands back a new bag through the out pointer, and the unique_ptr takes ownership of it.
  IKeloData* raw = nullptr;
  ASSERT_EQ(source.Copy(&raw), S_OK);
  std::unique_ptr<IKeloData> copy(raw);
  EXPECT_EQ(Dump(*copy), expected);

  // Merging into a bag that holds values already follows the Add rule value by value.
  CKeloData target = Make({{u"f", u"y", 3}, {u"h", u"k", 0}});
  // The target held f=y@3. The source's y@0 is better, so it supersedes y@3. g is new to the
  // target and is appended after h.
  EXPECT_EQ(target.Add(&source), S_OK);
  EXPECT_EQ(Dump(target), u"f=y@0 f=x@0 f=z@4 h=k@0 g=p@-1");
}

TEST(KeloData, CopyRebuildsThroughAddDroppingEmptyFields) {
  CKeloData bag = Make({{u"a", u"x", 2}, {u"a", u"x", 5}, {u"b", u"v", 0}});
  // GetValue by an unknown name creates an empty field, so the bag now has one field with no
  // values for Copy to handle.
  bag.GetValue(u"empty", 0, nullptr);
  ASSERT_EQ(Dump(bag), u"a=x@2 a=x@5 b=v@0 empty()");

  IKeloData* raw = nullptr;
  ASSERT_EQ(bag.Copy(&raw), S_OK);
  std::unique_ptr<IKeloData> copy(raw);
  // Added last to first, the better-ranked x supersedes the worse one.
  EXPECT_EQ(Dump(*copy), u"a=x@2 b=v@0");
}

// Equal name, text and rank never supersede each other. Merging a bag into itself therefore keeps
// every value and adds a second copy of each, in the same order.
TEST(KeloData, MergingABagIntoItselfDoublesItsValues) {
  CKeloData bag = Make({{u"f", u"x", 0}, {u"f", u"y", 0}});
  EXPECT_EQ(bag.Add(&bag), S_OK);
  EXPECT_EQ(Dump(bag), u"f=y@0 f=x@0 f=y@0 f=x@0");
}

// Lookups by name differ: GetValue and GetValueCount by name create an empty field, while HasField
// does not. A missing value reads as "" and leaves *rank as it was (77 here).
TEST(KeloData, GetValueCreatesAnEmptyFieldThatPersistSkips) {
  CKeloData bag = Make({{u"a", u"x", 3}});
  int32_t rank = 77;
  EXPECT_EQ(std::u16string(bag.GetValue(u"missing", 0, &rank)), u"");
  EXPECT_EQ(rank, 77);
  EXPECT_EQ(bag.GetFieldCount(), 2);
  EXPECT_EQ(bag.HasField(u"missing"), 1);

  EXPECT_EQ(bag.HasField(u"other"), 0);
  EXPECT_EQ(bag.GetFieldCount(), 2) << "HasField must not create";
  EXPECT_EQ(bag.GetValueCount(u"other"), 0);
  EXPECT_EQ(bag.GetFieldCount(), 3) << "GetValueCount by name creates";

  // Past the last value: "" and the rank left alone.
  EXPECT_EQ(std::u16string(bag.GetValue(u"a", 1, &rank)), u"");
  EXPECT_EQ(std::u16string(bag.GetValue(u"a", -1, &rank)), u"");
  EXPECT_EQ(rank, 77);
  EXPECT_EQ(std::u16string(bag.GetValue(u"a", 0, &rank)), u"x");
  EXPECT_EQ(rank, 3);

  // Each value is persisted as name:rank:value plus a line feed. The empty field "missing" has no
  // values and so writes no line.
  EXPECT_EQ(PersistText(bag), u"a:3:x\n");
  bag.Clear();
  bag.GetValue(u"only-empty");
  // A bag holding only empty fields persists to the empty string.
  EXPECT_EQ(PersistText(bag), u"");
}

// The read-only view used on the page analysis's hot paths: whole values (embedded NULs
// included), and never a field made for the asking.
TEST(KeloData, ViewValueReadsInPlaceWithoutCreating) {
  CKeloData bag = Make({{u"a", u"x", 3}, {u"a", u"yy", 5}});
  // The value holds a NUL in the middle. ViewValue must return its full length of 3, where a
  // reader of char16_t* would stop after p.
  bag.Set(u"nul", std::u16string_view(u"p\0q", 3));
  EXPECT_EQ(bag.ViewValue(u"a"), u"x");
  int32_t rank = 0;
  EXPECT_EQ(bag.ViewValue(u"a", 1, &rank), u"yy");
  EXPECT_EQ(rank, 5);
  // Unlike GetValue, ViewValue of a missing name creates nothing. The field count checked below
  // stays at 2.
  EXPECT_EQ(bag.ViewValue(u"missing", 0, &rank), u"");
  EXPECT_EQ(rank, 5) << "no value, no rank";
  EXPECT_EQ(bag.ViewValue(u"nul"), std::u16string_view(u"p\0q", 3));
  EXPECT_EQ(bag.ViewValue(u"a", 2), u"");
  EXPECT_EQ(bag.ViewValue(u"a", -1), u"");
  EXPECT_EQ(bag.ViewValue(u"missing"), u"");
  EXPECT_EQ(bag.HasField(u"missing"), 0);
  EXPECT_EQ(bag.GetFieldCount(), 2);
}

TEST(KeloData, ValueReadEarlierSurvivesCreationOfAnotherField) {
  CKeloData bag = Make({{u"a", u"short", 0}});
  // Pointer into the bag's storage, taken before 100 fields are created. Those creations may grow
  // the storage and the name index, yet the text must still read back unchanged.
  const char16_t* a = bag.GetValue(u"a");
  for (int i = 0; i < 100; ++i) bag.GetValue(u"new" + Strings::FromInt(i));
  EXPECT_EQ(std::u16string(a), u"short");
}

// Make gives a=other@0 a=short@0, so index 1 is short, and Set turns a into short@1. The Add at
// rank 5 does not beat rank 1, so it joins behind. The Add at rank 0 supersedes short@1, leaving
// short@0 short@5. Each argument points into the field being changed.
TEST(KeloData, ValueOfTheSameFieldCanBePassedBackIn) {
  CKeloData bag = Make({{u"a", u"short", 0}, {u"a", u"other", 0}});
  EXPECT_EQ(bag.Set(u"a", bag.GetValue(u"a", 1, nullptr), 1), S_OK);
  EXPECT_EQ(bag.Add(u"a", bag.GetValue(u"a", 0, nullptr), 5), S_OK);
  EXPECT_EQ(bag.Add(u"a", bag.GetValue(u"a", 1, nullptr), 0), S_OK);
  EXPECT_EQ(Dump(bag), u"a=short@0 a=short@5");
}

// The plain form of a bag: fields in the order they were made, each with its values in
// ascending rank. Every change is checked against it, so that the bag's compact layout
// (the values of all fields in one row, text kept in place or laid out afresh) stays in
// step with the rules.
class PlainBag {
 public:
  // The same Add rule in plain form. It erases the first value with equal text and a larger, worse
  // rank. It then inserts before the first value whose rank is not smaller, so a new value goes in
  // front of its equal ranks.
  void Add(const std::u16string& name, const std::u16string& text, int32_t rank) {
    auto& values = FieldOf(name);
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (it->first == text && it->second > rank) {
        values.erase(it);
        break;
      }
    }
    auto at = values.begin();
    while (at != values.end() && at->second < rank) ++at;
    values.insert(at, {text, rank});
  }
  void Set(const std::u16string& name, const std::u16string& text, int32_t rank) {
    // Replaces every value with one. The field keeps its place, or is appended if it is new.
    FieldOf(name) = {{text, rank}};
  }
  // Mirrors a creating lookup such as GetValue: the field appears with no values.
  void Touch(const std::u16string& name) { FieldOf(name); }
  // Drops the last, worst-ranked value of every field that has more than one. Fields with one
  // value or none are left alone.
  void Shrink() {
    for (auto& field : fields_) {
      if (field.second.size() > 1) field.second.pop_back();
    }
  }
  // Same format as the free Dump, so the two strings compare directly.
  std::u16string Dump() const {
    std::u16string out;
    for (const auto& [name, values] : fields_) {
      if (!out.empty()) out += u' ';
      if (values.empty()) out += name + u"()";
      for (size_t j = 0; j < values.size(); ++j) {
        if (j > 0) out += u' ';
        out += name + u'=' + values[j].first + u'@' + Strings::FromInt(values[j].second);
      }
    }
    return out;
  }

 private:
  // Linear search by exact name. A missing name is appended, and this is what keeps fields in
  // order of first creation.
  std::vector<std::pair<std::u16string, int32_t>>& FieldOf(const std::u16string& name) {
    for (auto& field : fields_) {
      if (field.first == name) return field.second;
    }
    return fields_.emplace_back(name, std::vector<std::pair<std::u16string, int32_t>>{}).second;
  }
  // Fields in creation order, each holding (text, rank) pairs ascending by rank.
  std::vector<std::pair<std::u16string, std::vector<std::pair<std::u16string, int32_t>>>> fields_;
};

void CheckAgainstPlainRules(const std::vector<std::u16string>& names) {
  // A fixed seed makes every run take the same 5000 steps, so a failure repeats at the same step.
  std::mt19937 random(20261213);
  // Yields a value in 0 to n-1 from the generator.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Lengths on both sides of what a value's place holds, so that some values are set in
  // place and others move.
  auto text = [&] {
    const size_t lengths[] = {0, 1, 5, 14, 60, 300};
    // Filled only with the letters a to c, so equal texts recur often and the duplicate rule gets
    // exercised.
    std::u16string t(lengths[pick(6)], u'v');
    for (char16_t& c : t) c = static_cast<char16_t>(u'a' + pick(3));
    return t;
  };
  CKeloData bag;
  PlainBag plain;
  for (int step = 0; step < 5000; ++step) {
    const std::u16string& name = names[pick(int(names.size()))];
    // Ranks run from -1 to 2. So few ranks make ties and worse duplicates common.
    const int32_t rank = pick(4) - 1;
    // Out of ten draws: four Adds, three Sets, one Set from the bag's own value, one Shrink, and
    // one lookup. One lookup draw in fifty becomes a Clear instead.
    switch (pick(10)) {
      case 0: case 1: case 2: case 3: {
        const std::u16string t = text();
        ASSERT_EQ(bag.Add(name, t, rank), S_OK);
        plain.Add(name, t, rank);
        break;
      }
      case 4: case 5: case 6: {
        const std::u16string t = text();
        ASSERT_EQ(bag.Set(name, t, rank), S_OK);
        plain.Set(name, t, rank);
        break;
      }
      case 7: {
        // A value of this very bag passed back in.
        const std::u16string copy = bag.GetValue(name, 0, nullptr);
        ASSERT_EQ(bag.Set(name, bag.GetValue(name, 0, nullptr), rank), S_OK);
        plain.Set(name, copy, rank);
        break;
      }
      case 8:
        bag.Shrink();
        plain.Shrink();
        break;
      default:
        if (pick(50) == 0) {
          bag.Clear();
          plain = PlainBag();
        } else {
          bag.GetValue(name, 0, nullptr);
          plain.Touch(name);
        }
        break;
    }
    // The check stops at the first divergence, and the step number lets the walk be replayed up to
    // it.
    ASSERT_EQ(Dump(bag), plain.Dump()) << "after step " << step;
  }
  // After the walk, the copy constructor must match the model. Its persisted text must equal the
  // original's.
  const CKeloData copy(bag);
  EXPECT_EQ(Dump(copy), plain.Dump());
  EXPECT_EQ(PersistText(copy), PersistText(bag));
  CKeloData source(copy);
  // The move is taken from a second copy, so bag stays intact for the field-by-field comparison
  // below.
  const CKeloData moved(std::move(source));
  for (const std::u16string& name : names) {
    ASSERT_EQ(copy.HasField(name.c_str()), bag.HasField(name.c_str())) << Strings::ToUtf8(name);
    ASSERT_EQ(moved.ViewValue(name), bag.ViewValue(name)) << Strings::ToUtf8(name);
  }
  EXPECT_FALSE(copy.HasField(u"not-a-field"));
}

// A few names keep every field busy; many make the bag look fields up by its index, which
// is rebuilt as it grows and carried over by copies and moves.
TEST(KeloData, ManyChangesAgreeWithThePlainRules) {
  // With 5 names the bag stays small. With 300 it grows far past that and rebuilds its name index
  // along the way.
  for (const int nameCount : {5, 300}) {
    SCOPED_TRACE(testing::Message() << nameCount << " names");
    std::vector<std::u16string> names = {u"a", u"number", u"item-type", u"a-rather-long-field-name", u"x"};
    // Names beyond the fixed five are f5, f6, and so on up to the count, all distinct from the
    // fixed ones.
    while (names.size() < static_cast<size_t>(nameCount))
      names.push_back(u"f" + Strings::FromInt(int32_t(names.size())));
    CheckAgainstPlainRules(names);
  }
}

// A bag kept for the life of the program (settings, a queue item retried for days) is
// changed again and again: the text of what it replaced must not pile up.
TEST(KeloData, TextOfReplacedValuesIsGivenBack) {
  // Each round adds a big candidate of about 1000 units at rank 0 to 2 and a small one at rank 5,
  // and flips status between big and small. Every fourth round resets candidates to one small
  // value, and every seventh shrinks the bag.
  CKeloData bag;
  const std::u16string big(1000, u'x');
  const std::u16string small(10, u'y');
  for (int i = 0; i < 4000; ++i) {
    bag.Add(u"candidates", big + Strings::FromInt(i), i % 3);
    bag.Add(u"candidates", small, 5);
    bag.Set(u"status", i % 2 ? big : small);
    if (i % 4 == 0) bag.Set(u"candidates", small);
    if (i % 7 == 0) bag.Shrink();
  }
  // live counts every name and value present, plus one terminator each. The held text may be at
  // most three times that plus 8192 units. 4000 rounds of 1000-unit values would leave millions of
  // units if replaced text were kept.
  size_t live = 0;
  for (int32_t f = 0; f < bag.GetFieldCount(); ++f) {
    live += std::u16string(bag.GetFieldName(f)).size() + 1;
    for (int32_t v = 0; v < bag.GetValueCount(f); ++v) live += std::u16string(bag.GetValue(f, v, nullptr)).size() + 1;
  }
  EXPECT_LT(bag.GetHeldTextSize(), 3 * live + 8192) << "live text: " << live;
}

// A bag emptied and filled again (a scraper's scratch bag is, once per number) must come
// out as a fresh one would, below and above the size where fields are hashed, and its copy
// and its moved form too.
TEST(KeloData, ClearedBagFilledAgainMatchesAFreshOne) {
  // Each field gets three values at ranks 2, 0 and 1, of f%5+1 tag characters followed by "&v".
  auto fill = [](CKeloData* bag, size_t fields, char16_t tag) {
    for (size_t f = 0; f < fields; ++f) {
      const std::u16string name = u"field" + Strings::FromInt(static_cast<int32_t>(f));
      for (int32_t rank : {2, 0, 1}) bag->Add(name, std::u16string(f % 5 + 1, tag) + u"&v", rank);
    }
  };
  // For 1, 9 and 40 fields, the reused bag is first filled with 42, 34 and 3 fields. This clears
  // it from both sides of the size where fields are hashed.
  for (const size_t fields : {1, 9, 40}) {
    CKeloData reused;
    fill(&reused, 40 - fields + 3, u'x');
    reused.Clear();
    EXPECT_EQ(reused.GetFieldCount(), 0) << fields;
    fill(&reused, fields, u'y');
    CKeloData fresh;
    fill(&fresh, fields, u'y');
    EXPECT_EQ(Dump(reused), Dump(fresh)) << fields;
    EXPECT_EQ(PersistText(reused), PersistText(fresh)) << fields;
    const CKeloData copy(reused);
    const CKeloData moved(std::move(reused));
    EXPECT_EQ(Dump(copy), Dump(fresh)) << fields;
    EXPECT_EQ(Dump(moved), Dump(fresh)) << fields;
    // A moved-from bag must be empty and still take new values.
    EXPECT_EQ(reused.GetFieldCount(), 0) << fields;
    reused.Add(u"after", u"move");
    EXPECT_EQ(Dump(reused), u"after=move@0") << fields;
  }
}

// Values of a field come out in rank order, so z@-1 precedes "x y"@3. Space, percent and line feed
// are escaped as %20, %25 and %0A, while a colon inside the value is written as is. Both int32
// extremes print in full.
TEST(KeloData, PersistWritesOneEscapedLinePerValue) {
  CKeloData bag =
      Make({{u"a", u"x y", 3}, {u"a", u"z", -1}, {u"b", u"", 0}, {u"c", u"1:2%\n", 2147483647},
            {u"d", u"m", -2147483647 - 1}});
  EXPECT_EQ(PersistText(bag), u"a:-1:z\na:3:x%20y\nb:0:\nc:2147483647:1:2%25%0A\nd:-2147483648:m\n");
}

// Page links take the text form as bytes: the same text in UTF-8, its length counted in
// 16-bit units as the wide form's, lone surrogates as U+FFFD like any conversion.
TEST(KeloData, PersistAsUtf8IsThePersistedTextInUtf8) {
  // A high surrogate with no low after it, then x, then a low surrogate with no high before it.
  const std::u16string lone = std::u16string(1, char16_t(0xD83D)) + u"x" + char16_t(0xDC00);
  const struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"empty bag", {}},
      {"every rank form and escape",
       {{u"a", u"x y", 3},
        {u"a", u"z", -1},
        {u"b", u"", 0},
        {u"c", u"1:2%\n", 2147483647},
        {u"d", u"m", -2147483647 - 1},
        {u"e", u"v", 10}}},
      {"beyond ASCII beside escapes",
       {{u"name", u"Zo\u00EB\t\u6771 \U0001F4F1/?\u00A0", 0}, {u"Grüße", u"\u20AC", 1}}},
      {"lone surrogates in names and values", {{lone, lone + u" " + lone, 2}, {u"n", lone, 0}}},
      {"a long value", {{u"message", std::u16string(5000, u'm') + u"\u00FC%", 0}}},
  };
  for (const Case& c : cases) {
    const CKeloData bag = Make(c.entries);
    const std::u16string text = PersistText(bag);
    // Starts non-empty so the check shows PersistUtf8 replaces the string rather than appending to
    // it.
    std::string bytes = "stale";
    size_t units = 0;
    ASSERT_EQ(bag.PersistUtf8(&bytes, &units), S_OK) << c.what;
    EXPECT_EQ(bytes, Strings::ToUtf8(text)) << c.what;
    // units is the length of the wide text in 16-bit units, not the number of UTF-8 bytes.
    EXPECT_EQ(units, text.size()) << c.what;
  }
  const CKeloData bag;
  std::string bytes;
  size_t units = 0;
  // Either null out pointer gives E_POINTER.
  EXPECT_EQ(bag.PersistUtf8(nullptr, &units), E_POINTER);
  EXPECT_EQ(bag.PersistUtf8(&bytes, nullptr), E_POINTER);
}

TEST(KeloData, PersistRestoreRoundTripKeepsEveryCharacterAndRank) {
  // Holds line feeds, carriage return, tab, colon, percent, hash and text beyond ASCII, including
  // a character outside the BMP.
  const std::u16string awkward = u"line one\nline two: 100% done \u00fc\u20ac\U0001F4F1 \r\t/?#";
  const CKeloData bag = Make({{u"message", awkward, -42},
                              {u"message", u"", 7},
                              {u"name", u"Grüße", 0},
                              {u"item-type", u"ctct", 0}});
  const std::u16string text = PersistText(bag);
  // Four values, four lines. The line feeds inside the message are escaped, so they do not split
  // its line.
  EXPECT_EQ(std::count(text.begin(), text.end(), u'\n'), 4);

  CKeloData restored;
  EXPECT_EQ(restored.Restore(text), S_OK);
  EXPECT_EQ(Dump(restored), Dump(bag));
  // Persisting the restored bag must yield identical text, which fixes both the rank form and the
  // escapes.
  EXPECT_EQ(PersistText(restored), text);
}

// Restore returns S_OK for all of these, keeping what it can read. A line yields a value only once
// two colons are found. The rank is read like %d: "a: -7z:x" skips the space, takes -7 and stops
// at z, and a rank with no digits becomes 0. Malformed % escapes pass through unchanged, and hex
// digits may be in either case.
TEST(KeloData, RestoreReadsWhatItCanOfMalformedText) {
  const struct Case {
    const char* label;
    std::u16string text;
    std::u16string expected;
  } cases[] = {
      {"empty text", u"", u""},
      {"last line without line feed", u"a:1:x\nb:2:y", u"a=x@1 b=y@2"},
      {"no colon at all", u"just some text\n", u""},
      {"second colon missing", u"a:1", u""},
      {"second colon missing on the last line", u"a:1:x\nb:2", u"a=x@1"},
      {"rank not a number", u"a:abc:x", u"a=x@0"},
      {"rank read like %d", u"a: -7z:x", u"a=x@-7"},
      {"empty rank", u"a::x", u"a=x@0"},
      {"bad escapes kept", u"a:1:%zz%4%", u"a=%zz%4%@1"},
      {"escapes in either case", u"a:1:%41%0a%0A", u"a=A\n\n@1"},
      {"colon inside value", u"a:1:x:y", u"a=x:y@1"},
      {"empty value", u"a:1:\n", u"a=@1"},
      {"empty name", u":3:v\n", u"=v@3"},
      // Colons are sought past the line end, so a line lacking them joins the next.
      {"line without colons", u"junk\na:1:x\n", u"junk\na=x@1"},
      {"Add rule applies", u"a:5:x\na:2:x\n", u"a=x@2"},
      {"equal ranks: later line first", u"a:0:x\na:0:y\n", u"a=y@0 a=x@0"},
  };
  for (const Case& c : cases) {
    CKeloData bag;
    EXPECT_EQ(bag.Restore(c.text), S_OK) << c.label;
    EXPECT_EQ(Dump(bag), c.expected) << c.label;
  }
}

// Restore adds to what is there: new@0 goes before old@0 by the equal-rank rule. The last line
// needs no line feed.
TEST(KeloData, RestoreAddsToWhatIsThere) {
  CKeloData bag = Make({{u"a", u"old", 0}});
  EXPECT_EQ(bag.Restore(u"a:0:new\nb:1:v"), S_OK);
  EXPECT_EQ(Dump(bag), u"a=new@0 a=old@0 b=v@1");
}

// Shrink returns E_FAIL when no field has more than one value, the empty bag included, and then
// changes nothing. Trace: a has 3 values, b 2, c 1. The first call leaves a with 2 and b with 1,
// the second leaves a with 1, and the third finds nothing to drop.
TEST(KeloData, ShrinkDropsOneTrailingValuePerFieldUntilNoneIsLeft) {
  CKeloData single = Make({{u"a", u"1", 0}, {u"b", u"2", 0}});
  single.GetValue(u"empty");
  EXPECT_EQ(single.Shrink(), E_FAIL);
  EXPECT_EQ(Dump(single), u"a=1@0 b=2@0 empty()");

  CKeloFields fields = Make({{u"a", u"1", 0},
                             {u"a", u"2", 1},
                             {u"a", u"3", 2},
                             {u"b", u"4", 0},
                             {u"b", u"5", 1},
                             {u"c", u"6", 0}});
  EXPECT_EQ(fields.Shrink(), S_OK);
  EXPECT_EQ(Dump(fields), u"a=1@0 a=2@1 b=4@0 c=6@0");
  EXPECT_EQ(fields.Shrink(), S_OK);
  EXPECT_EQ(Dump(fields), u"a=1@0 b=4@0 c=6@0");
  EXPECT_EQ(fields.Shrink(), E_FAIL);

  CKeloFields empty;
  EXPECT_EQ(empty.Shrink(), E_FAIL);
}

// Source values join by the Add rule, so y@0 goes before x@1, and the source is left with no
// fields. Moving a bag into itself changes nothing, and a null source gives E_POINTER.
TEST(KeloData, MoveFieldsMergesAndEmptiesTheSource) {
  CKeloFields target = Make({{u"a", u"x", 1}});
  CKeloData source = Make({{u"a", u"y", 0}, {u"b", u"z", 0}});
  EXPECT_EQ(target.MoveFields(&source), S_OK);
  EXPECT_EQ(Dump(target), u"a=y@0 a=x@1 b=z@0");
  EXPECT_EQ(source.GetFieldCount(), 0);

  EXPECT_EQ(target.MoveFields(&target), S_OK);
  EXPECT_EQ(Dump(target), u"a=y@0 a=x@1 b=z@0") << "moving into itself changes nothing";
  EXPECT_EQ(target.MoveFields(nullptr), E_POINTER);
}

// For each field of the other bag, only its first value in rank order (p@0 for f) replaces that
// field's values here. Fields the other bag lacks, such as keep, stay as they are, and new ones
// such as g are appended. Set from itself changes nothing.
TEST(KeloData, SetFromOtherBagTakesEachFieldsMainValue) {
  CKeloData bag = Make({{u"f", u"old1", 0}, {u"f", u"old2", 1}, {u"keep", u"k", 0}});
  const CKeloData other = Make({{u"f", u"q", 1}, {u"f", u"p", 0}, {u"g", u"r", 3}});
  EXPECT_EQ(bag.Set(&other), S_OK);
  EXPECT_EQ(Dump(bag), u"f=p@0 keep=k@0 g=r@3");
  EXPECT_EQ(bag.Set(nullptr), E_POINTER);
  EXPECT_EQ(bag.Set(&bag), S_OK);
  EXPECT_EQ(Dump(bag), u"f=p@0 keep=k@0 g=r@3");
}

// Each case compares a field's first value with a text. A missing field ranks above any text,
// while a null text ranks below any present value, so missing and empty fields differ. Missing
// against "" is positive, the empty field against "" is 0, and missing against null is 0. "A" is a
// missing field because names are case-sensitive.
TEST(KeloData, CompareValueTellsMissingFieldsApart) {
  CKeloData bag = Make({{u"a", u"abc", 0}, {u"a", u"zzz", 1}});
  bag.GetValue(u"empty");
  const struct Case {
    const char16_t* name;
    const char16_t* text;
    int expectedSign;
  } cases[] = {
      {u"a", u"abc", 0},  {u"a", u"abd", -1},    {u"a", u"abb", 1},       {u"a", u"ab", 1},
      {u"a", u"zzz", -1}, {u"A", u"abc", 1},     {u"missing", u"x", 1},   {u"missing", u"", 1},
      {u"empty", u"", 0}, {u"a", nullptr, -1},   {u"empty", nullptr, -1}, {u"missing", nullptr, 0},
      {nullptr, u"x", 1}, {nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    const int result = bag.CompareValue(c.name, c.text);
    // Only the sign of the result is checked.
    const int sign = (result > 0) - (result < 0);
    EXPECT_EQ(sign, c.expectedSign)
        << ::testing::PrintToString(c.name) << " vs " << ::testing::PrintToString(c.text);
  }
  EXPECT_EQ(bag.HasField(u"missing"), 0) << "CompareValue must not create";
}

// Bags cross the plugin boundary: a plugin's bad index or null pointer must get a plain
// answer, never a crash.
TEST(KeloData, BadIndexesAndNullPointersGetPlainAnswers) {
  CKeloData bag = Make({{u"a", u"x", 4}});
  IKeloData& plugin = bag;
  int32_t rank = 77;
  // Indexes out of range on both sides, including the int32 extremes, must give 0 or "" and leave
  // rank at 77.
  for (int32_t bad : {-1, 1, 1000, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(plugin.GetValueCount(bad), 0) << bad;
    EXPECT_EQ(std::u16string(plugin.GetValue(bad, 0, &rank)), u"") << bad;
    EXPECT_EQ(std::u16string(plugin.GetFieldName(bad)), u"") << bad;
    EXPECT_EQ(std::u16string(plugin.GetValue(0, bad, &rank)), u"") << bad;
  }
  EXPECT_EQ(rank, 77);

  EXPECT_EQ(plugin.Add(nullptr, u"v", 0), E_POINTER);
  EXPECT_EQ(plugin.Set(nullptr, u"v", 0), E_POINTER);
  // A null value text is accepted and stored as an empty value, as the final dump "n=@2 s=@0"
  // shows. A null name is refused.
  EXPECT_EQ(plugin.Add(u"n", nullptr, 2), S_OK);
  EXPECT_EQ(plugin.Set(u"s", nullptr, 0), S_OK);
  EXPECT_EQ(plugin.Add(static_cast<const IKeloData*>(nullptr)), E_POINTER);
  EXPECT_EQ(plugin.HasField(nullptr), 0);
  EXPECT_EQ(plugin.GetValueCount(static_cast<const char16_t*>(nullptr)), 0);
  EXPECT_EQ(std::u16string(plugin.GetValue(nullptr, 0, &rank)), u"");
  EXPECT_EQ(plugin.Copy(nullptr), E_POINTER);
  EXPECT_EQ(plugin.Persist(nullptr), E_POINTER);
  EXPECT_EQ(plugin.Restore(nullptr), E_POINTER);
  EXPECT_EQ(plugin.NotImplemented(&bag), E_NOTIMPL);
  EXPECT_EQ(Dump(plugin), u"a=x@4 n=@2 s=@0");
}

TEST(KeloData, PluginSeesTheSameBagThroughTheInterface) {
  // Everything below goes through the interface pointer only, as a plugin holding the bag would.
  std::unique_ptr<IKeloData> bag(new CKeloData);
  IKeloData* plugin = bag.get();
  EXPECT_EQ(plugin->Add(u"f", u"x", 1), S_OK);
  EXPECT_EQ(plugin->Add(u"f", u"y", 0), S_OK);
  EXPECT_EQ(plugin->Set(u"g", u"a b", 3), S_OK);
  EXPECT_EQ(plugin->GetValueCount(u"f"), 2);
  EXPECT_EQ(plugin->GetValueCount(0), 2);
  EXPECT_EQ(plugin->GetValueCount(1), 1);
  int32_t rank = 0;
  EXPECT_EQ(std::u16string(plugin->GetValue(u"g", 0, &rank)), u"a b");
  EXPECT_EQ(rank, 3);
  EXPECT_EQ(std::u16string(plugin->GetFieldName(0)), u"f");

  char16_t* text = nullptr;
  // This overload hands out a string the caller owns. Restore reads it before it is freed with
  // KeloFreeString.
  ASSERT_EQ(plugin->Persist(&text), S_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"f:0:y\nf:1:x\ng:3:a%20b\n");

  std::unique_ptr<IKeloData> restored(new CKeloData);
  EXPECT_EQ(restored->Restore(text), S_OK);
  KeloFreeString(text);
  EXPECT_EQ(Dump(*restored), Dump(*plugin));

  IKeloData* copy = nullptr;
  ASSERT_EQ(plugin->Copy(&copy), S_OK);
  EXPECT_EQ(plugin->Clear(), S_OK);
  EXPECT_EQ(plugin->GetFieldCount(), 0);
  // The copy was taken before Clear, so it still holds all the values and refills the cleared bag
  // in the same order.
  EXPECT_EQ(plugin->Add(copy), S_OK);
  delete copy;  // through the virtual destructor, as a plugin frees a bag it was given
  EXPECT_EQ(Dump(*plugin), u"f=y@0 f=x@1 g=a b@3");

  char16_t* empty = nullptr;
  plugin->Clear();
  ASSERT_EQ(plugin->Persist(&empty), S_OK);
  ASSERT_NE(empty, nullptr) << "an empty bag still hands out a string";
  EXPECT_EQ(empty[0], u'\0');
  KeloFreeString(empty);
}

// KeloAllocString copies exactly the given count of units, including the embedded NUL, and appends
// a terminator. A null source with count 0 still yields an empty allocated string, and freeing
// null is allowed.
TEST(KeloPluginInterface, AllocStringCopiesAndTerminates) {
  const char16_t source[] = u"abc\0def";
  char16_t* copy = KeloAllocString(source, 7);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, source, 7 * sizeof(char16_t)), 0);
  EXPECT_EQ(copy[7], u'\0');
  KeloFreeString(copy);

  char16_t* none = KeloAllocString(nullptr, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none[0], u'\0');
  KeloFreeString(none);
  KeloFreeString(nullptr);
}

#if defined(__x86_64__) || defined(__i386__)
// On this ABI a pointer to a virtual member holds 1 + the byte offset of its table entry.
template <typename Member>
int SlotOf(Member member) {
  // Two words: the first holds the function pointer or the encoded table offset, the second the
  // this-adjustment.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // Guards that the member pointer has exactly this two-word size before its bytes are copied.
  static_assert(sizeof(rep) == sizeof(member));
  std::memcpy(&rep, &member, sizeof(rep));
  // Undoes the 1 and divides by the entry size. On 64-bit, offset 16 is stored as 17 and gives
  // slot 2.
  return static_cast<int>((rep.ptr - 1) / sizeof(void*));
}

// Plugins built against an older header call by table position; a reordered declaration
// would send their calls to the wrong operation.
TEST(KeloPluginInterface, BagSlotOrderNeverChanges) {
  using I = IKeloData;
  using Str = const char16_t*;
  // Overloads are picked by static_cast to their exact signatures, so each entry names one table
  // entry. The list is in the order plugins depend on: entry i must sit at slot i.
  const int slots[] = {
      SlotOf(static_cast<HRESULT (I::*)(Str, Str, int32_t)>(&I::Add)),
      SlotOf(static_cast<HRESULT (I::*)(const I*)>(&I::Add)),
      SlotOf(&I::Set),
      SlotOf(&I::NotImplemented),
      SlotOf(&I::Clear),
      SlotOf(&I::GetFieldCount),
      SlotOf(static_cast<int32_t (I::*)(int32_t) const>(&I::GetValueCount)),
      SlotOf(static_cast<int32_t (I::*)(Str)>(&I::GetValueCount)),
      SlotOf(&I::HasField),
      SlotOf(static_cast<Str (I::*)(Str, int32_t, int32_t*)>(&I::GetValue)),
      SlotOf(static_cast<Str (I::*)(int32_t, int32_t, int32_t*) const>(&I::GetValue)),
      SlotOf(&I::GetFieldName),
      SlotOf(&I::Copy),
      SlotOf(&I::Persist),
      SlotOf(&I::Restore),
  };
  for (int i = 0; i < static_cast<int>(std::size(slots)); ++i) EXPECT_EQ(slots[i], i);
}
#endif

}  // namespace
