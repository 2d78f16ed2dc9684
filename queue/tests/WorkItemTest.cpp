/*
 * Checks a fields work item on its own, outside any running queue: the status texts it builds from
 * status, last result and cost, what Persist writes and Restore reads back, the ordering
 * comparisons, Cancel, and how its timestamp is shown. Each test builds items through NewItem
 * against a test host, drives them with setters, then checks getters or the XML they produce.
 * PersistToNode and Parse are the two halves of a round trip: one wraps the item's output in a
 * workitems document, the other turns log text back into the element Restore takes.
 */
#include "queue/KeloWorkItemFields.h"

#include "core/KeloXML.h"
#include "core/StringTable.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/tests/support/WorkQueueTestHost.h"

#include <gtest/gtest.h>

namespace {

// Makes an item through the host and hands it a data bag built from the given name/value pairs;
// with no pairs it still receives an empty bag, so every test item has gone through SendData once.
std::unique_ptr<CKeloWorkItemFields> NewItem(
    IWorkQueueHost* host, std::initializer_list<std::pair<std::u16string, std::u16string>> fields = {}) {
  std::unique_ptr<CKeloWorkItemFields> item(CKeloWorkItemFields::Create(host));
  CKeloData bag;
  for (const auto& [name, value] : fields) bag.Add(name, value);
  item->SendData(&bag);
  return item;
}

// The item writes into a workitem element under a workitems root, the shape the queue's log uses;
// EXPECT rather than ASSERT lets the caller still inspect whatever XML was produced.
KeloXML::Node PersistToNode(CKeloWorkItem* item) {
  KeloXML::Node root, node;
  KeloXML::CreateXMLDocument(&root, u"workitems");
  KeloXML::AppendXMLNode(root, u"workitem", nullptr, &node);
  EXPECT_EQ(item->Persist(node), S_OK);
  return node;
}

// Returns the document's first element, which is the workitem that Restore reads; on a parse
// failure the offending text is printed in UTF-8.
KeloXML::Node Parse(const std::u16string& text) {
  KeloXML::Node document;
  EXPECT_EQ(KeloXML::CreateXMLDocument(text, &document), S_OK) << Utf8(text);
  return document.FirstChildElement();
}

// Each row sets status, last result and both costs on a fresh item and expects the short and the
// long text; a cost of -1 means no cost was recorded.
TEST(WorkItem, StatusTextsFollowStatusAndResult) {
  WorkQueueTestHost host;
  const struct {
    int32_t status, lastResult, freeCost, paidCost;
    std::u16string shortText, longText;
  } cases[] = {
      {0, 1, -1, -1, u"", u""},
      {1, 1, -1, -1, u"Pending", u"Pending"},
      {2, 1, -1, -1, u"Working", u"Working"},
      {3, -1, -1, -1, u"Cancelled", u"Cancelled"},
      {4, 1, -1, -1, u"Done", u"Done"},
      {4, 1, 2, 0, u"Done", u"Done"},
      {4, 1, 0, 1, u"Done", u"Done (1 Premium credit)"},
      {4, 1, 0, 3, u"Done", u"Done (3 Premium credits)"},
      {5, -6001, -1, -1, u"No credits", u"No credits: You do not have enough credits"},
      {5, -10001, -1, -1, u"Error", u"Error: Unable to contact server.  Try again later."},
      {5, -10002, -1, -1, u"Error", u"Error: An unexpected error occurred."},
      {5, -2003, -1, -1, u"Error", u"Error: Invalid username or password."},
      {6, 1, -1, -1, u"Deleted", u"Deleted"},
      {7, 1, -1, -1, u"Split Message", u"Split Message"},
  };
  // Premium credits appear in the long text only when the paid cost is above zero: free 2 with
  // paid 0 still reads just "Done", paid 1 gives the singular "credit" and paid 3 the plural.
  for (const auto& c : cases) {
    auto item = NewItem(&host);
    item->SetStatus(c.status);
    item->SetLastResult(c.lastResult);
    item->SetCost(c.freeCost, c.paidCost);
    std::u16string shortText, longText;
    ASSERT_EQ(item->GetShortStatusText(&shortText), S_OK);
    ASSERT_EQ(item->GetLongStatusText(&longText), S_OK);
    EXPECT_EQ(Utf8(shortText), Utf8(c.shortText)) << "status " << c.status << " result " << c.lastResult;
    EXPECT_EQ(Utf8(longText), Utf8(c.longText)) << "status " << c.status << " result " << c.lastResult;
  }
}

// A fresh item starts at status 0, last result 1 and costs -1/-1, and with no cost recorded
// Persist writes no cost element at all.
TEST(WorkItem, NewItemPersistsWithoutCosts) {
  IsolatedEnvironment env;
  WorkQueueTestHost host;
  auto item = NewItem(&host, {{u"item-type", u"text"}, {u"message", u"hi"}});
  EXPECT_EQ(item->GetStatus(), 0);
  EXPECT_EQ(item->GetLastResult(), 1);
  int32_t freeCost = 0, paidCost = 0;
  item->GetCost(&freeCost, &paidCost);
  EXPECT_EQ(freeCost, -1);
  EXPECT_EQ(paidCost, -1);
  // The timestamp is written only to the minute: the seconds (59) and the last field (345) leave
  // no trace in "2007-03-05 14:07".
  platform::SystemTime stamp{2007, 3, 1, 5, 14, 7, 59, 345};
  item->SetTimestamp(stamp);
  const std::u16string xml = PersistToNode(item.get()).Xml();
  EXPECT_EQ(xml.find(u"cost"), std::u16string::npos) << Utf8(xml);
  EXPECT_NE(xml.find(u"<timestamp>2007-03-05 14:07</timestamp>"), std::u16string::npos) << Utf8(xml);
  // Adjacency is checked as well: for this item status is written directly before type, and a
  // fields item is persisted as type 5.
  EXPECT_NE(xml.find(u"<status>0</status><type>5</type>"), std::u16string::npos) << Utf8(xml);
}

// A Restore never leaves an item waiting to run: status 1 (Pending), 2 (Working), an unknown 99
// and a missing status all come back as 3 (Cancelled), while a parse error still keeps whatever
// was read before or beside it.
TEST(WorkItem, RestoreReadsWhatItCanAndNeverResumes) {
  WorkQueueTestHost host;
  const struct {
    const char* name;
    std::u16string xml;
    HRESULT result;
    int32_t status, lastResult, freeCost, paidCost;
    platform::SystemTime stamp;  // compared to the minute
  } cases[] = {
      {"done item",
       u"<workitem><status>4</status><type>5</type><timestamp>2007-03-05 14:07</timestamp>"
       u"<lastresult>1</lastresult><cost-paid>2</cost-paid><cost-free>0</cost-free></workitem>",
       S_OK,
       4,
       1,
       0,
       2,
       {2007, 3, 1, 5, 14, 7, 0, 0}},
      {"working becomes cancelled",
       u"<workitem><status>2</status><timestamp>2010-12-31 23:59</timestamp></workitem>",
       S_OK,
       3,
       1,
       -1,
       -1,
       {2010, 12, 5, 31, 23, 59, 0, 0}},
      {"pending becomes cancelled", u"<workitem><status>1</status></workitem>", S_OK, 3, 1, -1, -1, {}},
      {"older cost element", u"<workitem><status>4</status><cost>3</cost></workitem>", S_OK, 4, 1, -1, 3, {}},
      {"cost-paid wins over cost",
       u"<workitem><status>4</status><cost>3</cost><cost-paid>5</cost-paid></workitem>",
       S_OK,
       4,
       1,
       -1,
       5,
       {}},
      {"unknown status never pends", u"<workitem><status>99</status></workitem>", S_OK, 3, 1, -1, -1, {}},
      {"missing status never pends", u"<workitem><type>5</type></workitem>", S_OK, 3, 1, -1, -1, {}},
      {"garbage numbers",
       u"<workitem><status>4</status><lastresult>x</lastresult><cost-free>--</cost-free>"
       u"<timestamp>2007-13-05 14:07</timestamp></workitem>",
       E_INVALIDARG,
       4,
       1,
       -1,
       -1,
       {}},
      {"huge numbers saturate",
       u"<workitem><status>5</status><lastresult>-99999999999</lastresult></workitem>",
       S_OK,
       5,
       INT32_MIN,
       -1,
       -1,
       {}},
      {"timestamp without minute",
       u"<workitem><status>4</status><timestamp>2007-03-05 14</timestamp></workitem>",
       E_INVALIDARG,
       4,
       1,
       -1,
       -1,
       {}},
  };
  // Each case restores into a new item; the stamp the item already had is saved first so that
  // cases without a timestamp can check it was left alone.
  for (const auto& c : cases) {
    auto item = NewItem(&host);
    platform::SystemTime before;
    item->GetTimestamp(&before);
    // E_INVALIDARG is still a partial restore: in "garbage numbers" the status 4 is taken while
    // the bad last result, cost and month 13 leave their defaults (1, -1, and the earlier stamp).
    EXPECT_EQ(item->Restore(Parse(c.xml)), c.result) << c.name;
    EXPECT_EQ(item->GetStatus(), c.status) << c.name;
    EXPECT_EQ(item->GetLastResult(), c.lastResult) << c.name;
    int32_t freeCost = 0, paidCost = 0;
    item->GetCost(&freeCost, &paidCost);
    EXPECT_EQ(freeCost, c.freeCost) << c.name;
    // An old single cost element is read as the paid cost, and a cost-paid element takes its place
    // when both are present (3 then 5 gives 5).
    EXPECT_EQ(paidCost, c.paidCost) << c.name;
    platform::SystemTime stamp;
    item->GetTimestamp(&stamp);
    // A case with an empty stamp relies on a default SystemTime reading year 1970 and then expects
    // the stamp taken before Restore; otherwise the parsed stamp, for example 2010-12-31 23:59,
    // must match field by field.
    const platform::SystemTime& want = c.stamp.year == 1970 ? before : c.stamp;
    EXPECT_EQ(stamp.year, want.year) << c.name;
    EXPECT_EQ(stamp.month, want.month) << c.name;
    EXPECT_EQ(stamp.day, want.day) << c.name;
    EXPECT_EQ(stamp.hour, want.hour) << c.name;
    EXPECT_EQ(stamp.minute, want.minute) << c.name;
    // A restored stamp must also have second 0 and a rebuilt dayOfWeek, since the text holds
    // neither.
    if (c.stamp.year != 1970) {
      EXPECT_EQ(stamp.second, 0) << c.name;
      EXPECT_EQ(stamp.dayOfWeek, want.dayOfWeek) << c.name;
    }
  }
}

// The message holds a newline, a percent sign, markup and an ampersand; it must come back byte for
// byte after a Persist and Restore round trip through text.
TEST(WorkItem, FieldsSurviveTheLogAndOlderMessageLogsStillRead) {
  WorkQueueTestHost host;
  auto item = NewItem(&host, {{u"item-type", u"text"}, {u"message", u"line one\nline two 100% <b>&"}});
  item->SetStatus(4);
  auto restored = NewItem(&host);
  ASSERT_EQ(restored->Restore(Parse(PersistToNode(item.get()).Xml())), S_OK);
  std::u16string text;
  restored->GetDataText(&text);
  EXPECT_EQ(Utf8(text), "line one\nline two 100% <b>&");

  // A type 1 entry whose text sits in a message element is read as a fields item whose bag gets
  // item-type "text" and the message as its data text.
  auto older = NewItem(&host);
  ASSERT_EQ(older->Restore(
                Parse(u"<workitem><status>4</status><type>1</type><message>old text</message></workitem>")),
            S_OK);
  EXPECT_EQ(older->GetType(), CKeloWorkItem::Type::kFields);
  std::unique_ptr<CKeloData> bag;
  older->GetData(&bag);
  EXPECT_EQ(Utf8(std::u16string(Strings::View(bag->GetValue(u"item-type")))), "text");
  older->GetDataText(&text);
  EXPECT_EQ(Utf8(text), "old text");
}

// "apple" sorts before "Banana" even though 'B' comes before 'a' by code unit, so the data
// comparison does not go by raw code units.
TEST(WorkItem, ComparisonsSortTheHistory) {
  WorkQueueTestHost host;
  auto a = NewItem(&host, {{u"item-type", u"text"}, {u"message", u"apple"}, {u"dest-number", u"555"}});
  auto b = NewItem(&host, {{u"item-type", u"text"}, {u"message", u"Banana"}});
  EXPECT_LT(a->CompareData(b.get()), 0);
  EXPECT_GT(b->CompareData(a.get()), 0);
  EXPECT_LT(a->CompareDestination(b.get()), 0);  // "555" before "myself"
  // The two stamps differ only in their last field, and CompareTimestamp answers exactly -1, 1 or
  // 0, not just a sign.
  a->SetTimestamp({2007, 3, 1, 5, 14, 7, 0, 0});
  b->SetTimestamp({2007, 3, 1, 5, 14, 7, 0, 1});
  EXPECT_EQ(a->CompareTimestamp(b.get()), -1);
  EXPECT_EQ(b->CompareTimestamp(a.get()), 1);
  EXPECT_EQ(a->CompareTimestamp(a.get()), 0);
  // With both at status 5, result -6001 sorts after -10001; it still sorts after once b becomes
  // status 4, and the reverse call gives -1.
  a->SetStatus(5);
  b->SetStatus(5);
  a->SetLastResult(-6001);
  b->SetLastResult(-10001);
  EXPECT_EQ(a->CompareStatus(b.get()), 1);
  b->SetStatus(4);
  EXPECT_EQ(a->CompareStatus(b.get()), 1);
  EXPECT_EQ(b->CompareStatus(a.get()), -1);
}

// Cancel on a pending item returns S_OK and sets Cancelled with last result -1; on a Done item it
// returns S_FALSE and changes neither field.
TEST(WorkItem, CancelKeepsAFinishedItemAsItWas) {
  WorkQueueTestHost host;
  auto item = NewItem(&host);
  item->SetStatus(1);
  EXPECT_EQ(item->Cancel(), S_OK);
  EXPECT_EQ(item->GetStatus(), 3);
  EXPECT_EQ(item->GetLastResult(), -1);
  auto done = NewItem(&host);
  done->SetStatus(4);
  EXPECT_EQ(done->Cancel(), S_FALSE);
  EXPECT_EQ(done->GetStatus(), 4);
  EXPECT_EQ(done->GetLastResult(), 1);
}

// The stamp is taken as UTC: with TZ set to Eastern time with its summer rule, 16:05 in July must
// show as 12:05, with either a colon or a dot as the locale's separator, and the hour 16 must not
// appear anywhere.
TEST(WorkItem, TimestampTextIsLocalTime) {
  IsolatedEnvironment env;
  WorkQueueTestHost host;
  // TZ is saved and put back afterwards, or unset if it was unset, so later tests in the process
  // see the zone they started with.
  const std::string savedTz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  auto item = NewItem(&host);
  item->SetTimestamp({2007, 7, 3, 4, 16, 5, 0, 0});  // 12:05 in New York's summer
  std::u16string text;
  ASSERT_EQ(item->GetTimestampText(&text), S_OK);
  const std::string shown = Utf8(text);
  EXPECT_TRUE(shown.find("12:05") != std::string::npos || shown.find("12.05") != std::string::npos) << shown;
  EXPECT_EQ(shown.find("16"), std::string::npos) << shown;
  if (savedTz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", savedTz.c_str(), 1);
}

}  // namespace
