// The address book: its merge rules and look-ups, its file across restarts, the service's
// answers (broken ones included), and the sync with a real kelo-service through a
// signed-in hub, its plugin manager and its work queue.
#include "hub/UserContacts.h"

#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/EventPump.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "plugins/PluginManager.h"
#include "queue/tests/support/ServiceProcess.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace {

using namespace std::chrono_literals;
using Match = CUserContacts::Match;
using Outcome = CUserContacts::AddOutcome;

// UTF-8 to the library's UTF-16 strings and back; the tables below are written in UTF-8.
std::u16string W(const std::string& s) { return Strings::FromUtf8(s); }
std::string N(std::u16string_view s) { return Strings::ToUtf8(s); }

// A bag from "name=value|name=value" (no escaping: the test texts hold neither "|" nor a
// second "=" in a name).
std::unique_ptr<CKeloData> Bag(const std::string& pairs) {
  auto bag = std::make_unique<CKeloData>();
  size_t start = 0;
  while (start < pairs.size()) {
    size_t end = pairs.find('|', start);
    if (end == std::string::npos) end = pairs.size();
    const std::string piece = pairs.substr(start, end - start);
    const size_t equals = piece.find('=');
    // A piece without "=" becomes a field with an empty value, since substr(0, npos) takes the
    // whole piece: "deleted" gives the name "deleted" and the value "".
    bag->Add(W(piece.substr(0, equals)), W(equals == std::string::npos ? "" : piece.substr(equals + 1)));
    // A trailing "|" ends the loop, since start then reaches the end of the text.
    start = end + 1;
  }
  return bag;
}

// "(none)" lets a test tell a missing field from an empty one; GetValue is reached through a
// non-const reference.
std::string Field(const CKeloData& bag, const char16_t* name) {
  if (!bag.HasField(name)) return "(none)";
  return N(const_cast<CKeloData&>(bag).GetValue(std::u16string_view(name)));
}

// The item keys in list order, joined by commas; an empty list gives "".
std::string Keys(const CUserContacts& contacts) {
  std::string keys;
  for (const CKeloData& contact : contacts.GetContacts()) {
    if (!keys.empty()) keys += ",";
    keys += Field(contact, u"itemkey");
  }
  return keys;
}

// Stands in for the hub's user data; records what the address book announces.
class TestSite : public IUserContactsSite {
 public:
  // The default user key "u1" is the one the file tests expect in the file name "ctctu1".
  explicit TestSite(const std::string& user = "userkey=u1") { user_.Add(Bag(user).get()); }
  HRESULT CopyUserData(IKeloData* into) override { return into->Add(&user_); }
  // The mutex guards ids_ between the announcements and TakeIds.
  HRESULT NotifyContactChange(LPARAM id) override {
    std::lock_guard<std::mutex> guard(lock_);
    ids_.push_back(static_cast<int32_t>(id));
    return S_OK;
  }
  // Returns the announced ids and clears them, so each check sees only what came since the last
  // one.
  std::vector<int32_t> TakeIds() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(ids_, {});
  }

 private:
  CKeloData user_;
  std::mutex lock_;
  std::vector<int32_t> ids_;
};

class UserContactsTest : public ::testing::Test {
 protected:
  UserContactsTest() { KeloMessages::Register(); }

  // The folder of the log file, where the address book keeps its file named "ctct" plus the user
  // key.
  std::string KeloFolder() {
    std::u16string folder;
    CUserSettings().GetLogFilePath(&folder);
    return N(folder);
  }
  // An answer of the service as the plugin host hands it over.
  static CKeloData Answer(const std::vector<std::pair<std::string, std::string>>& pairs) {
    CKeloData answer;
    for (const auto& [name, value] : pairs) answer.Set(W(name), W(value));
    return answer;
  }

  IsolatedEnvironment env_;
};

// ---- Merging

TEST_F(UserContactsTest, MergeRulesAsTable) {
  struct Case {
    const char* what;
    const char* incoming;
    Outcome outcome;
    const char* keysAfter;
    std::vector<int32_t> announced;
    const char* nameOf12;  // the stored contact "12" afterwards
  };
  // Each case starts from Ann (key 12, local id 1) and Bob (key 34, id 2), then adds one bag. Only
  // item-type ctct with a non-empty key is taken; a new contact needs a name or a number;
  // deleted=1 removes only a known key, while deleted=0 merges; keys are matched whole, so "1" and
  // "123" are new contacts. announced lists the notified ids, 3 for a new contact and 1 for a
  // change to Ann.
  const Case cases[] = {
      {"no item-type", "itemkey=56|name=Cy", Outcome::kDropped, "12,34", {}, "Ann"},
      {"another item-type", "item-type=text|itemkey=56|name=Cy", Outcome::kDropped, "12,34", {}, "Ann"},
      {"no key", "item-type=ctct|name=Cy", Outcome::kDropped, "12,34", {}, "Ann"},
      {"empty key", "item-type=ctct|itemkey=|name=Cy", Outcome::kDropped, "12,34", {}, "Ann"},
      {"new without name and number",
       "item-type=ctct|itemkey=56|email=cy@example.com",
       Outcome::kDropped,
       "12,34",
       {},
       "Ann"},
      {"new with a name", "item-type=ctct|itemkey=56|name=Cy", Outcome::kAdded, "12,34,56", {3}, "Ann"},
      {"new with a number", "item-type=ctct|itemkey=56|number=555", Outcome::kAdded, "12,34,56", {3}, "Ann"},
      {"known key takes the new fields",
       "item-type=ctct|itemkey=12|name=Ann Lee",
       Outcome::kMerged,
       "12,34",
       {1},
       "Ann Lee"},
      {"known key without name or number",
       "item-type=ctct|itemkey=12|email=new@example.com",
       Outcome::kMerged,
       "12,34",
       {1},
       "Ann"},
      {"known key deleted", "item-type=ctct|itemkey=12|deleted=1", Outcome::kRemoved, "34", {1}, "(gone)"},
      {"known key, deletion failed",
       "item-type=ctct|itemkey=12|deleted=0|name=Ann",
       Outcome::kMerged,
       "12,34",
       {1},
       "Ann"},
      {"unknown key deleted", "item-type=ctct|itemkey=56|deleted=1", Outcome::kDropped, "12,34", {}, "Ann"},
      {"a key that begins a stored one is another contact",
       "item-type=ctct|itemkey=1|name=Di",
       Outcome::kAdded,
       "12,34,1",
       {3},
       "Ann"},
      {"a stored key that begins the new one",
       "item-type=ctct|itemkey=123|name=Di",
       Outcome::kAdded,
       "12,34,123",
       {3},
       "Ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSite site;
    CUserContacts contacts;
    contacts.SetSite(&site);
    ASSERT_EQ(contacts.Add(Bag("item-type=ctct|itemkey=12|name=Ann|number=555 0101|email=ann@example.com")),
              Outcome::kAdded);
    ASSERT_EQ(contacts.Add(Bag("item-type=ctct|itemkey=34|name=Bob")), Outcome::kAdded);
    // Clears the announcements of the two setup adds, so only the case's own remain.
    site.TakeIds();
    EXPECT_EQ(contacts.Add(Bag(c.incoming)), c.outcome);
    EXPECT_EQ(Keys(contacts), c.keysAfter);
    EXPECT_EQ(site.TakeIds(), c.announced);
    CKeloData stored;
    // "(gone)" marks the cases in which local id 1 must no longer exist.
    if (std::string(c.nameOf12) == "(gone)") {
      EXPECT_FALSE(contacts.FindById(1, &stored));
      continue;
    }
    ASSERT_TRUE(contacts.FindById(1, &stored));
    EXPECT_EQ(Field(stored, u"itemkey"), "12");
    EXPECT_EQ(Field(stored, u"name"), c.nameOf12);
    EXPECT_EQ(Field(stored, u"number"), "555 0101");  // fields the new bag lacks stay
  }
}

TEST_F(UserContactsTest, MergedContactKeepsItsLocalIdAndIdsAreNeverReused) {
  CUserContacts contacts;
  contacts.Add(Bag("item-type=ctct|itemkey=a|name=Ann"));
  contacts.Add(Bag("item-type=ctct|itemkey=b|name=Bob"));
  // An id that arrives with the bag (an old run's, or a peer's) never replaces the list's.
  EXPECT_EQ(contacts.Add(Bag("item-type=ctct|itemkey=a|name=Ann B|swoop-user-contacts-id=2")),
            Outcome::kMerged);
  // Bob's id 2 is freed by the removal but never handed out again.
  EXPECT_EQ(contacts.Add(Bag("item-type=ctct|itemkey=b|deleted=1")), Outcome::kRemoved);
  EXPECT_EQ(contacts.Add(Bag("item-type=ctct|itemkey=b|name=Bob")), Outcome::kAdded);
  std::vector<std::string> ids;
  for (const CKeloData& contact : contacts.GetContacts())
    ids.push_back(Field(contact, u"swoop-user-contacts-id"));
  // Ann has 1 and the returning Bob gets the next fresh id, 3, not his old 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
  CKeloData ann;
  ASSERT_TRUE(contacts.FindById(1, &ann));
  EXPECT_EQ(Field(ann, u"name"), "Ann B");
}

// ---- Look-ups

TEST_F(UserContactsTest, FindByItemKeyMatchesThePrefixAsTable) {
  CUserContacts contacts;
  EXPECT_FALSE(contacts.FindByItemKey(u"1"));  // an empty list
  contacts.Add(Bag("item-type=ctct|itemkey=12|name=Ann"));
  contacts.Add(Bag("item-type=ctct|itemkey=345|name=Bob"));
  contacts.Add(Bag("item-type=ctct|itemkey=myself|name=myself"));
  contacts.Add(Bag("item-type=ctct|itemkey=1|name=Cy"));
  struct Case {
    const char16_t* key;
    int index;
  };
  // A key is found when it begins a stored key, and the first contact in list order wins: "1"
  // finds "12" at index 0 before "1" at index 3, "" finds the first entry, "123" is longer than
  // any stored key, "MY" differs in case, and nullptr finds nothing. Each miss sets the index to
  // -1.
  const Case cases[] = {
      {u"1", 0},     {u"12", 0}, {u"123", -1}, {u"3", 1},   {u"34", 1}, {u"345", 1},
      {u"3456", -1}, {u"", 0},   {u"m", 2},    {u"MY", -1}, {u"x", -1}, {nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? N(c.key) : std::string("(null)"));
    int index = 99;
    CKeloData copy;
    // Both the copy and the index are filled in one call.
    EXPECT_EQ(contacts.FindByItemKey(c.key, &copy, &index), c.index >= 0);
    EXPECT_EQ(index, c.index);
    if (c.index >= 0) {
      EXPECT_EQ(Field(copy, u"itemkey"), N(contacts.GetContacts()[c.index].GetValue(u"itemkey")));
    }
  }
}

TEST_F(UserContactsTest, FindByFieldComparesWithoutCaseAndPrefersTheNameThatSortsFirst) {
  CUserContacts contacts;
  contacts.Add(Bag("item-type=ctct|itemkey=a|name=John|number=555 0101"));
  contacts.Add(Bag("item-type=ctct|itemkey=b|name=Joan|number=555 0102"));
  contacts.Add(Bag("item-type=ctct|itemkey=c|name=joanna|number=+44 20"));
  contacts.Add(Bag("item-type=ctct|itemkey=d|number=555 0104"));
  struct Case {
    const char16_t* field;
    const char16_t* text;
    Match match;
    const char* key;  // nullptr: none
  };
  // Case is ignored, and among several matches the one whose value sorts first wins: "jo" finds
  // Joan before joanna and John, and "555 01" finds "555 0101". kWhole wants the whole value, so
  // "Jo" and "555" find none.
  const Case cases[] = {
      {u"name", u"jo", Match::kPrefix, "b"},        {u"name", u"JOH", Match::kPrefix, "a"},
      {u"name", u"joann", Match::kPrefix, "c"},     {u"name", u"joan", Match::kWhole, "b"},
      {u"name", u"JOANNA", Match::kWhole, "c"},     {u"name", u"Jo", Match::kWhole, nullptr},
      {u"name", u"x", Match::kPrefix, nullptr},     {u"number", u"555 01", Match::kPrefix, "a"},
      {u"number", u"555 0104", Match::kWhole, "d"}, {u"number", u"+44", Match::kPrefix, "c"},
      {u"number", u"555", Match::kWhole, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.field) + " " + N(c.text));
    CKeloData copy;
    EXPECT_EQ(contacts.FindByField(c.field, c.text, c.match, &copy), c.key != nullptr);
    if (c.key) {
      EXPECT_EQ(Field(copy, u"itemkey"), c.key);
    }
  }
  CKeloData copy;
  // FindByNumber finds the contact whose number is the given one.
  EXPECT_TRUE(contacts.FindByNumber(u"555 0102", &copy));
  EXPECT_EQ(Field(copy, u"name"), "Joan");
}

// ---- Answers of the service

TEST_F(UserContactsTest, AnswersAreParsedAndBrokenValuesHandledAsTable) {
  const std::string longName(200000, 'x');
  struct Case {
    const char* what;
    int32_t lastResult;
    std::vector<std::pair<std::string, std::string>> answer;
    const char* keys;
    std::vector<std::tuple<const char*, const char16_t*, std::string>> fields;  // key, field, value
  };
  // Each "itemkey.<key>" pair holds one contact as "name=value&..." text; the key after the prefix
  // becomes itemkey, a missing item-type becomes ctct, and other pairs are ignored. Escapes are
  // decoded into UTF-8, broken ones stay as written, empty or "="-less pieces are skipped, the
  // last pair wins, and unfit names and local fields are dropped. A contact left with no usable
  // field is dropped. The results 1, -6001 and -6002 apply the answer; -10001, -1 and -1002 change
  // nothing.
  const Case cases[] = {
      {"a contact of a sync",
       1,
       {{"result", "1"},
        {"itemkey.k1", "item-type=ctct&name=Ann%20Lee&number=%2B1%20555%200101&kelo-registered=1"}},
       "k1",
       {{"k1", u"name", "Ann Lee"}, {"k1", u"number", "+1 555 0101"}, {"k1", u"kelo-registered", "1"}}},
      {"several contacts in answer order",
       1,
       {{"itemkey.k2", "name=Bob"}, {"itemkey.k1", "name=Ann"}, {"credits-free", "3"}},
       "k2,k1",
       {}},
      {"no item-type in the pair",
       1,
       {{"itemkey.k1", "name=Bob&number=1"}},
       "k1",
       {{"k1", u"item-type", "ctct"}}},
      {"escaped UTF-8", 1, {{"itemkey.k1", "name=J%C3%B6rg"}}, "k1", {{"k1", u"name", "J\xC3\xB6rg"}}},
      {"raw UTF-8", 1, {{"itemkey.k1", "name=J\xC3\xB6rg"}}, "k1", {{"k1", u"name", "J\xC3\xB6rg"}}},
      {"an escape that is no UTF-8",
       1,
       {{"itemkey.k1", "name=Ren%E9"}},
       "k1",
       {{"k1", u"name", "Ren\xC3\xA9"}}},
      {"broken escapes stay",
       1,
       {{"itemkey.k1", "name=100%&number=%G1%4"}},
       "k1",
       {{"k1", u"name", "100%"}, {"k1", u"number", "%G1%4"}}},
      {"a value holding =", 1, {{"itemkey.k1", "name=a=b"}}, "k1", {{"k1", u"name", "a=b"}}},
      {"empty pieces and pieces without =",
       1,
       {{"itemkey.k1", "&&name=Cy&&=x&number&number=2&"}},
       "k1",
       {{"k1", u"name", "Cy"}, {"k1", u"number", "2"}}},
      {"a later pair wins", 1, {{"itemkey.k1", "name=A&name=B"}}, "k1", {{"k1", u"name", "B"}}},
      {"a name unfit for a field",
       1,
       {{"itemkey.k1", "na%0Ame=x&a%3Ab=y&name=Dee"}},
       "k1",
       {{"k1", u"name", "Dee"}}},
      {"no key after the prefix", 1, {{"itemkey.", "name=Eve"}}, "", {}},
      {"an empty value", 1, {{"itemkey.k1", "="}}, "", {}},
      {"a value of escapes only", 1, {{"itemkey.k1", "%00%01%FF"}}, "", {}},
      {"the key of the field name wins",
       1,
       {{"itemkey.k1", "itemkey=zz&name=Fay"}},
       "k1",
       {{"k1", u"name", "Fay"}}},
      {"local fields are not taken from the service",
       1,
       {{"itemkey.k1", "name=Gus&swoop-user-contacts-id=99&system-contact=1"}},
       "k1",
       {{"k1", u"swoop-user-contacts-id", "1"}, {"k1", u"system-contact", "(none)"}}},
      {"another item-type is not a contact", 1, {{"itemkey.k1", "item-type=appt&name=Hal"}}, "", {}},
      {"a very long value", 1, {{"itemkey.k1", "name=" + longName}}, "k1", {{"k1", u"name", longName}}},
      {"no credits is taken like success", -6001, {{"itemkey.k1", "name=Ivy"}}, "k1", {}},
      {"no such item is taken like success", -6002, {{"itemkey.k1", "name=Ivy"}}, "k1", {}},
      {"a failed request changes nothing", -10001, {{"itemkey.k1", "name=Ivy"}}, "", {}},
      {"a cancelled request changes nothing", -1, {{"itemkey.k1", "name=Ivy"}}, "", {}},
      {"another error changes nothing", -1002, {{"itemkey.k1", "name=Ivy"}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSite site;
    CUserContacts contacts;
    contacts.SetSite(&site);
    // Startup with no host loads the file of user "u1", of which there is none yet, so the list
    // starts empty.
    ASSERT_EQ(contacts.Startup(nullptr), S_OK);
    CKeloData answer = Answer(c.answer);
    // The null context and the request id 7 are accepted as they come; only the result and the
    // answer decide the outcome.
    EXPECT_EQ(contacts.ProcessComplete(7, nullptr, c.lastResult, &answer), S_OK);
    EXPECT_EQ(Keys(contacts), c.keys);
    for (const auto& [key, field, value] : c.fields) {
      CKeloData contact;
      ASSERT_TRUE(contacts.FindByItemKey(W(key).c_str(), &contact));
      EXPECT_EQ(Field(contact, field), value) << N(field);
    }
  }
}

TEST_F(UserContactsTest, TheStampFollowsTheAnswersThatCarryOne) {
  TestSite site;
  CUserContacts contacts;
  contacts.SetSite(&site);
  ASSERT_EQ(contacts.Startup(nullptr), S_OK);
  CKeloData first = Answer({{"itemkey.k1", "name=Ann"}, {"syncstamp", "41"}});
  // An answer carrying syncstamp stores it beside the contacts it brings.
  contacts.ProcessComplete(1, nullptr, 1, &first);
  EXPECT_EQ(contacts.GetSyncStamp(), u"41");
  // A stamp alone changes nothing else.
  CKeloData stampOnly = Answer({{"result", "1"}, {"syncstamp", "42"}});
  contacts.ProcessComplete(2, nullptr, 1, &stampOnly);
  EXPECT_EQ(contacts.GetSyncStamp(), u"42");
  EXPECT_EQ(Keys(contacts), "k1");
  // Only k1's arrival was announced; the stamp-only answer announced nothing.
  EXPECT_TRUE(site.TakeIds() == std::vector<int32_t>{1});
  CKeloData noStamp = Answer({{"itemkey.k2", "name=Bob"}});
  contacts.ProcessComplete(3, nullptr, 1, &noStamp);
  // An answer without a stamp keeps the stored one.
  EXPECT_EQ(contacts.GetSyncStamp(), u"42");
  CKeloData failed = Answer({{"syncstamp", "99"}});
  contacts.ProcessComplete(4, nullptr, -10001, &failed);
  // A failed answer keeps the stored stamp even though it carries a new one.
  EXPECT_EQ(contacts.GetSyncStamp(), u"42");
  CKeloData empty = Answer({{"syncstamp", ""}});
  contacts.ProcessComplete(5, nullptr, 1, &empty);
  // An empty stamp still counts as carried and clears the stored one.
  EXPECT_EQ(contacts.GetSyncStamp(), u"");
  // A null answer is answered with S_OK and changes nothing.
  EXPECT_EQ(contacts.ProcessComplete(6, nullptr, 1, nullptr), S_OK);
}

TEST_F(UserContactsTest, AnswersAfterShutdownAndUnknownContextsAreDropped) {
  TestSite site;
  CUserContacts contacts;
  contacts.SetSite(&site);
  ASSERT_EQ(contacts.Startup(nullptr), S_OK);
  // A context this object did not hand out is never touched.
  int foreign = 0;
  CKeloData answer = Answer({{"itemkey.k1", "name=Ann"}});
  // With a failed result nothing is applied, whatever the context.
  EXPECT_EQ(contacts.ProcessComplete(1, &foreign, -1, &answer), S_OK);
  EXPECT_EQ(Keys(contacts), "");
  // The same foreign context with success is applied: the context is passed along and never read.
  EXPECT_EQ(contacts.ProcessComplete(1, &foreign, 1, &answer), S_OK);
  EXPECT_EQ(Keys(contacts), "k1");
  ASSERT_EQ(contacts.Shutdown(), S_OK);
  CKeloData late = Answer({{"itemkey.k2", "name=Bob"}});
  // After Shutdown the list is empty and stays so: the late answer is dropped.
  contacts.ProcessComplete(2, nullptr, 1, &late);
  EXPECT_EQ(contacts.GetCount(), 0);
}

// ---- The "myself" entry and the file

TEST_F(UserContactsTest, MyselfEntryOnlyForAVerifiedPhoneAsTable) {
  struct Case {
    const char* what;
    const char* user;
    bool myself;
  };
  // The myself entry exists only when the user data has a phone number and userstatus-verified is
  // 1; an unknown status counts as not verified.
  const Case cases[] = {
      {"verified with a phone", "userkey=u1|userinfo-phonenumber=+1 555 0100|userstatus-verified=1", true},
      {"not verified", "userkey=u1|userinfo-phonenumber=+1 555 0100|userstatus-verified=0", false},
      {"verification unknown", "userkey=u1|userinfo-phonenumber=+1 555 0100", false},
      {"no phone", "userkey=u1|userstatus-verified=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cost and length fields added to the user data are copied onto the myself entry; one the
    // user lacks stays absent, as send-ctct-cost-paid shows.
    TestSite site(
        std::string(c.user) +
        "|send-text-cost-free=1|send-text-cost-paid=0|send-ctct-cost-free=2|send-text-length-max=160");
    CUserContacts contacts;
    contacts.SetSite(&site);
    ASSERT_EQ(contacts.Startup(nullptr), S_OK);
    CKeloData myself;
    EXPECT_EQ(contacts.FindByItemKey(u"myself", &myself), c.myself);
    if (!c.myself) continue;
    EXPECT_EQ(Field(myself, u"name"), "myself");
    EXPECT_EQ(Field(myself, u"number"), "+1 555 0100");
    EXPECT_EQ(Field(myself, u"system-contact"), "1");
    EXPECT_EQ(Field(myself, u"kelo-registered"), "1");
    EXPECT_EQ(Field(myself, u"send-text-cost-free"), "1");
    EXPECT_EQ(Field(myself, u"send-ctct-cost-free"), "2");
    EXPECT_EQ(Field(myself, u"send-text-length-max"), "160");
    EXPECT_EQ(Field(myself, u"send-ctct-cost-paid"), "(none)");
  }
}

TEST_F(UserContactsTest, TheListAndStampSurviveARestartWithoutMyselfOrPendingDeletions) {
  const std::string user = "userkey=u1|userinfo-phonenumber=+1 555 0100|userstatus-verified=1";
  {
    TestSite site(user);
    CUserContacts contacts;
    contacts.SetSite(&site);
    ASSERT_EQ(contacts.Startup(nullptr), S_OK);
    // The note holds a line break and angle brackets, so the round trip below checks how the file
    // stores such text.
    CKeloData answer = Answer({{"itemkey.k1", "name=Ann&number=555 0101&note=line%0Aone%3Ctwo%3E"},
                               {"itemkey.k2", "name=Bob&number=555 0102"},
                               {"syncstamp", "41"}});
    contacts.ProcessComplete(1, nullptr, 1, &answer);
    // Marked for deletion: stays in memory, never in the file.
    contacts.Add(Bag("item-type=ctct|itemkey=k3|name=Cy|deleted=1"));
    EXPECT_EQ(Keys(contacts), "myself,k1,k2,k3");
    // Shutdown writes the file and empties the list.
    EXPECT_EQ(contacts.Shutdown(), S_OK);
    EXPECT_EQ(contacts.GetCount(), 0);
  }
  // The file name is "ctct" followed by the user key.
  const std::string file = KeloFolder() + "/ctctu1";
  const std::string text = ReadFileText(file);
  ASSERT_NE(text.find("<kelo-usercontacts>"), std::string::npos) << text;
  // The myself entry, marked system-contact, is rebuilt from the user data at each start and never
  // written.
  EXPECT_EQ(text.find("system-contact"), std::string::npos) << text;
  EXPECT_EQ(text.find("Cy"), std::string::npos) << text;

  TestSite site(user);
  CUserContacts again;
  again.SetSite(&site);
  ASSERT_EQ(again.Startup(nullptr), S_OK);
  // myself comes first again, built afresh, then the contacts in the order they were saved.
  EXPECT_EQ(Keys(again), "myself,k1,k2");
  EXPECT_EQ(again.GetSyncStamp(), u"41");
  CKeloData ann;
  ASSERT_TRUE(again.FindByItemKey(u"k1", &ann));
  EXPECT_EQ(Field(ann, u"note"), "line\none<two>");
  EXPECT_EQ(Field(ann, u"number"), "555 0101");
  // Fresh local ids, announced as the contacts arrive.
  EXPECT_EQ(site.TakeIds(), (std::vector<int32_t>{1, 2, 3}));
  // A second start of the same object changes nothing.
  EXPECT_EQ(again.Startup(nullptr), S_OK);
  // No duplicate entries come from the repeated Startup.
  EXPECT_EQ(Keys(again), "myself,k1,k2");
}

TEST_F(UserContactsTest, DamagedFilesLeaveMyselfAndKeepTheDamagedCopyAsTable) {
  struct Case {
    const char* what;
    std::string text;
    const char* keys;
    const char* stamp;
    bool keptAside;
  };
  // Files that do not parse (empty, junk, cut short) are copied unchanged to ".damaged"; parsed
  // files with another root or without a contacts element are not. Only a kelo-usercontacts root
  // gives a stamp. In the mixed file, entries without data or a key and elements other than
  // contact are skipped, while k2, despite its flaws, is kept, in file order before k1.
  const Case cases[] = {
      {"empty file", "", "myself", "", true},
      {"binary junk", std::string("\x01\xff\xfe\x00junk", 8), "myself", "", true},
      {"cut short", "<kelo-usercontacts><lastsynctime>4</lastsynctime><usercontacts><contact>", "myself", "",
       true},
      {"another root", "<kelo><lastsynctime>4</lastsynctime></kelo>", "myself", "", false},
      {"no contacts element", "<kelo-usercontacts><lastsynctime>4</lastsynctime></kelo-usercontacts>",
       "myself", "4", false},
      {"broken entries beside a good one",
       "<kelo-usercontacts><lastsynctime>5</lastsynctime><usercontacts>"
       "<contact><kelo-data>garbage without colons</kelo-data></contact>"
       "<contact/>"
       "<other><kelo-data>item-type:0:ctct\nitemkey:0:k9\nname:0:Nope\n</kelo-data></other>"
       "<contact><kelo-data>item-type:0:ctct\nname:0:No key\n</kelo-data></contact>"
       "<contact><kelo-data>item-type:x:ctct\nitemkey:0:k2\nname:0:Bob%zz\n</kelo-data></contact>"
       "<contact><kelo-data>item-type:0:ctct\nitemkey:0:k1\nname:0:Ann\n</kelo-data></contact>"
       "</usercontacts></kelo-usercontacts>",
       "myself,k2,k1", "5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = KeloFolder() + "/ctctu1";
    // Removes the copy of the previous case, so keptAside is checked for this case alone.
    std::filesystem::remove(file + ".damaged");
    WriteFileText(file, c.text);
    // A verified user with a phone, so every case keeps the myself entry.
    TestSite site("userkey=u1|userinfo-phonenumber=1|userstatus-verified=1");
    CUserContacts contacts;
    contacts.SetSite(&site);
    ASSERT_EQ(contacts.Startup(nullptr), S_OK);
    EXPECT_EQ(Keys(contacts), c.keys);
    EXPECT_EQ(N(contacts.GetSyncStamp()), c.stamp);
    EXPECT_EQ(FileExists(file + ".damaged"), c.keptAside);
    if (c.keptAside) {
      EXPECT_EQ(ReadFileText(file + ".damaged"), c.text);
    }
    // The next save writes a sound file that reads back.
    ASSERT_EQ(contacts.Shutdown(), S_OK);
    CUserContacts again;
    again.SetSite(&site);
    // Reading the saved file back must give the same keys.
    ASSERT_EQ(again.Startup(nullptr), S_OK);
    EXPECT_EQ(Keys(again), c.keys);
  }
}

TEST_F(UserContactsTest, AUserKeyUnfitForAFileNameReadsAndWritesNothingAsTable) {
  // An empty key, path parts, a blank, non-ASCII letters and a 300-character key are each refused
  // as part of a file name.
  const std::string keys[] = {"",  "../escape",      "a/b",        "..",
                              ".", "key with blank", "k\xC3\xA9y", std::string(300, 'k')};
  KeloFolder();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    TestSite site("userkey=" + key + "|userinfo-phonenumber=1|userstatus-verified=1");
    CUserContacts contacts;
    contacts.SetSite(&site);
    // The book still starts, with only myself from the user data.
    ASSERT_EQ(contacts.Startup(nullptr), S_OK);
    EXPECT_EQ(Keys(contacts), "myself");
    std::string path;
    // The path, the save and the save inside Shutdown all report E_INVALIDARG.
    EXPECT_EQ(contacts.GetFilePath(&path), E_INVALIDARG);
    contacts.Add(Bag("item-type=ctct|itemkey=k1|name=Ann"));
    EXPECT_EQ(contacts.Persist(), E_INVALIDARG);
    EXPECT_EQ(contacts.Shutdown(), E_INVALIDARG);
  }
  // No file whose name begins with "ctct" appears anywhere under the test's root.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.Root())) {
    EXPECT_NE(entry.path().filename().string().rfind("ctct", 0), 0u) << entry.path();
  }
  // Without a host nothing can be asked of the service.
  CUserContacts alone;
  alone.Add(Bag("item-type=ctct|itemkey=k1|name=Ann"));
  // Without a site, Remove fails for a valid index as for one out of range, and does not mark the
  // contact deleted.
  EXPECT_FALSE(alone.Remove(0));
  EXPECT_FALSE(alone.Remove(5));
  CKeloData ann;
  ASSERT_TRUE(alone.FindByItemKey(u"k1", &ann));
  EXPECT_EQ(Field(ann, u"deleted"), "(none)");
  // A resync or a contact sent to the service needs a site and fails with E_FAIL without one.
  EXPECT_EQ(alone.Resync(), E_FAIL);
  EXPECT_EQ(alone.SendContact(Bag("item-type=ctct|function=add-data|name=Bo").get()), E_FAIL);
}

// ---- With a real service, through a signed-in hub

// The hub's user data and announcements, as the hub gives them to its own address book.
class HubSite : public IUserContactsSite {
 public:
  explicit HubSite(CCentralHub* hub) : hub_(hub) {}
  HRESULT CopyUserData(IKeloData* into) override { return hub_->CopyUserData(into); }
  // Records each id under the lock before handing it on to the hub, so the test reads what the hub
  // itself was told.
  HRESULT NotifyContactChange(LPARAM id) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ids_.push_back(static_cast<int32_t>(id));
    }
    return hub_->NotifyContactChange(id);
  }
  std::vector<int32_t> Ids() {
    std::lock_guard<std::mutex> guard(lock_);
    return ids_;
  }

 private:
  CCentralHub* hub_;
  std::mutex lock_;
  std::vector<int32_t> ids_;
};

// Signs out (which unloads the plugins) before the address books that the hub hosts go out
// of scope, however a test ends.
class SignOutAtEnd {
 public:
  explicit SignOutAtEnd(CCentralHub* hub) : hub_(hub) {}
  // Logout(true) unloads the plugins, and with them the address books the hub hosts; declared
  // after the CUserContacts, it is destroyed first.
  ~SignOutAtEnd() { hub_->Logout(true); }

 private:
  CCentralHub* hub_;
};

class UserContactsServiceTest : public UserContactsTest {
 protected:
  // Program folder and settings are set as in the other hub tests, so the hub loads no plugins of
  // its own and asks for no updates.
  UserContactsServiceTest() : service_(env_.Path("service.db")) {
    platform::KnownFolders::SetProgramFolderForTesting(env_.Root());  // no plugin libraries there
    CUserSettings settings;
    settings.SetShowWizard(false);
    settings.SetCheckForUpdates(false);
  }
  ~UserContactsServiceTest() override { platform::KnownFolders::SetProgramFolderForTesting(""); }

  void SetUp() override {
    // Skips when either the service or the command-line client is missing; the latter is needed to
    // change the account from outside.
    if (!ServiceProcess::Available() || access(Api().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "kelo-service or kelo-api is not built";
    }
    // Same account as in the other tests, but paid credits are not given here.
    ASSERT_EQ(
        service_.Admin({"user", "add", "ann", "pw", "--phone", "+1 555 0100", "--verified", "--free", "50"}),
        0);
    std::string output;
    ASSERT_TRUE(service_.Start(&output)) << output;
    CUserSettings().SetServer(W(service_.Endpoint()));
  }

  static std::string Api() { return std::string(KELO_BIN_DIR) + "/kelo-api"; }

  // One command from another client of the same account; the answer's pairs.
  std::map<std::string, std::string> Call(const std::string& command, std::vector<std::string> args) {
    // Puts the server, command and credentials before the command's own arguments.
    args.insert(args.begin(), {"--server", service_.Endpoint(), command, "username=ann", "password=pw"});
    std::string output;
    ChildProcess::Run(Api(), args, 30s, &output);
    std::map<std::string, std::string> pairs;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      const size_t equals = line.find('=');
      // Lines without "=" are skipped and a repeated name keeps its last value; a failed run gives
      // an empty map, so AddOnService then returns "".
      if (equals != std::string::npos) pairs[line.substr(0, equals)] = line.substr(equals + 1);
      start = end + 1;
    }
    return pairs;
  }
  std::string AddOnService(const std::string& name, const std::string& number) {
    return Call("AddContact", {"name=" + name, "number=" + number})["itemkey"];
  }
  // The names the service holds now, in alphabetical order.
  std::string NamesOnService() {
    std::set<std::string> sorted;
    for (const auto& [field, value] : Call("GetUserItems", {"item-type=ctct"})) {
      if (field.rfind("itemkey.", 0) != 0) continue;
      const size_t at = value.find("name=");
      // When name is the last field, find returns npos and substr takes the rest of the value:
      // "number=1&name=Bea" gives "Bea".
      if (at != std::string::npos) sorted.insert(value.substr(at + 5, value.find('&', at) - at - 5));
    }
    std::string names;
    // The set sorts the names, so "Bea;Eli;" does not depend on the service's order.
    for (const std::string& name : sorted) names += name + ";";
    return names;
  }

  static bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return PumpEventsUntil(condition, limit);
  }
  void SignIn(CCentralHub* hub) {
    ASSERT_EQ(hub->Login(u"ann", u"pw", false), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return hub->IsSignedIn(); }));
  }
  // Joins the address book to the signed-in hub's plugin host, as the hub does with its own,
  // and lets it make its first request.
  void Join(CCentralHub* hub, CUserContacts* contacts) {
    // AddPlugin starts the book from the file; Thunk then makes its first request to the service.
    ASSERT_EQ(hub->PluginManager()->AddPlugin(contacts), S_OK);
    ASSERT_EQ(contacts->Thunk(), S_OK);
  }
  bool Has(const CUserContacts& contacts, const char16_t* name) {
    // A whole-name match without case and without a copy.
    return contacts.FindByField(u"name", name, Match::kWhole, nullptr);
  }

  ServiceProcess service_;
};

TEST_F(UserContactsServiceTest, ServiceChangesArriveIncrementallyAndTheBookSurvivesARestart) {
  const std::string bea = AddOnService("Bea", "+1 555 0101");
  const std::string cal = AddOnService("Cal", "555 0102");
  ASSERT_FALSE(bea.empty());
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  SignIn(&hub);
  std::u16string stamp;
  {
    HubSite site(&hub);
    CUserContacts contacts;
    SignOutAtEnd signOut(&hub);
    contacts.SetSite(&site);
    Join(&hub, &contacts);
    // The first start has no stamp, so the whole book comes from the service.
    ASSERT_TRUE(PumpUntil([&] { return Has(contacts, u"Bea") && Has(contacts, u"Cal"); })) << Keys(contacts);
    // myself first, then the service's contacts in the order they were added.
    EXPECT_EQ(Keys(contacts), "myself," + bea + "," + cal);
    CKeloData copy;
    ASSERT_TRUE(contacts.FindByNumber(u"+1 555 0101", &copy));
    EXPECT_EQ(Field(copy, u"itemkey"), bea);
    EXPECT_EQ(Field(copy, u"item-type"), "ctct");
    ASSERT_TRUE(contacts.FindByItemKey(u"myself", &copy));
    EXPECT_EQ(Field(copy, u"number"), "+1 555 0100");
    stamp = contacts.GetSyncStamp();
    EXPECT_FALSE(stamp.empty());
    // Local ids 1 to 3 were announced for myself, Bea and Cal.
    EXPECT_EQ(site.Ids(), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(contacts.Thunk(), S_OK);  // one sync per start
    // Changes made elsewhere meanwhile.
    EXPECT_EQ(Call("DeleteUserItems", {"itemkey=" + cal})["result"], "1");
    AddOnService("Dan", "555 0103");
    ASSERT_EQ(hub.Logout(true), S_OK);  // the plugin host shuts the book down: it is saved
    EXPECT_FALSE(contacts.IsStarted());
  }
  SignIn(&hub);
  const std::string file = KeloFolder() + "/ctct" + N(hub.UserValue(u"userkey"));
  HubSite site(&hub);
  CUserContacts contacts;
  SignOutAtEnd signOut(&hub);
  contacts.SetSite(&site);
  // Without Thunk the book is filled from the saved file alone.
  ASSERT_EQ(hub.PluginManager()->AddPlugin(&contacts), S_OK);
  // From the file at once, before the service has said anything.
  EXPECT_EQ(Keys(contacts), "myself," + bea + "," + cal);
  EXPECT_EQ(contacts.GetSyncStamp(), stamp);
  // The request carries the stored stamp, so the service sends only what changed since.
  ASSERT_EQ(contacts.Thunk(), S_OK);
  // Only what changed since the stamp: Cal's deletion and Dan.
  ASSERT_TRUE(PumpUntil([&] { return Has(contacts, u"Dan") && !Has(contacts, u"Cal"); })) << Keys(contacts);
  EXPECT_TRUE(Has(contacts, u"Bea"));
  EXPECT_NE(contacts.GetSyncStamp(), stamp);

  // A full reload announces the old ids and rebuilds the book from the service.
  const size_t before = site.Ids().size();
  ASSERT_EQ(contacts.Resync(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return Has(contacts, u"Dan") && Has(contacts, u"Bea"); })) << Keys(contacts);
  // myself, Bea and Dan; Cal is gone.
  EXPECT_EQ(contacts.GetCount(), 3);
  EXPECT_GE(site.Ids().size(), before + 6);
  hub.Shutdown();
  // The hub's shutdown saved the book to the user's file.
  EXPECT_TRUE(FileExists(file));
}

TEST_F(UserContactsServiceTest, ALocalContactReachesTheServiceAndARemovalDeletesIt) {
  AddOnService("Bea", "+1 555 0101");
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  SignIn(&hub);
  HubSite site(&hub);
  CUserContacts contacts;
  SignOutAtEnd signOut(&hub);
  contacts.SetSite(&site);
  Join(&hub, &contacts);
  ASSERT_TRUE(PumpUntil([&] { return Has(contacts, u"Bea"); }));

  // As the compose view hands it over: the answer brings the stored contact back.
  auto eli =
      Bag("item-type=ctct|function=add-data|name=Eli|number=555 0199|send-as-vcard=0|source-app=swoop");
  // The contact goes to the service; the local entry only appears once the answer brings it back.
  ASSERT_EQ(contacts.SendContact(eli.get()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return Has(contacts, u"Eli"); })) << Keys(contacts);
  EXPECT_EQ(NamesOnService(), "Bea;Eli;");
  CKeloData copy;
  ASSERT_TRUE(contacts.FindByField(u"name", u"Eli", Match::kWhole, &copy));
  // The local id as stored on the contact, used below to remove it.
  const int32_t id = Strings::ToInt(W(Field(copy, u"swoop-user-contacts-id")));
  const std::string key = Field(copy, u"itemkey");

  // Sends the deletion and marks the contact deleted at once.
  ASSERT_TRUE(contacts.RemoveById(id));
  // Marked at once and left out of the file: the answer needs this thread, which has not
  // turned yet.
  ASSERT_TRUE(contacts.FindById(id, &copy));
  EXPECT_EQ(Field(copy, u"deleted"), "1");
  ASSERT_EQ(contacts.Persist(), S_OK);
  const std::string file = KeloFolder() + "/ctct" + N(hub.UserValue(u"userkey"));
  EXPECT_EQ(ReadFileText(file).find(key), std::string::npos);
  EXPECT_NE(ReadFileText(file).find("Bea"), std::string::npos);
  // Removed from the list once the service's answer has been served on this thread.
  ASSERT_TRUE(PumpUntil([&] { return !contacts.FindById(id, nullptr); })) << Keys(contacts);
  EXPECT_EQ(NamesOnService(), "Bea;");
  // An index one past the end and an id already gone both give false.
  EXPECT_FALSE(contacts.Remove(contacts.GetCount()));
  EXPECT_FALSE(contacts.RemoveById(id));
  hub.Shutdown();
}

TEST_F(UserContactsServiceTest, AFailedDeletionKeepsTheContactInTheListAndTheFile) {
  const std::string fayKey = AddOnService("Fay", "555 0104");
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  SignIn(&hub);
  HubSite site(&hub);
  CUserContacts contacts;
  SignOutAtEnd signOut(&hub);
  contacts.SetSite(&site);
  Join(&hub, &contacts);
  ASSERT_TRUE(PumpUntil([&] { return Has(contacts, u"Fay"); }));
  // The service goes away: the deletion cannot reach it.
  service_.Server().Kill(SIGKILL);
  ASSERT_TRUE(service_.Server().Wait(10s));
  int index = -1;
  ASSERT_TRUE(contacts.FindByItemKey(W(fayKey).c_str(), nullptr, &index));
  // Marks Fay deleted and sends the request, which cannot succeed.
  ASSERT_TRUE(contacts.Remove(index));
  CKeloData fay;
  // A failed deletion leaves deleted at "0", the same as the "deletion failed" merge case, so the
  // contact stays.
  ASSERT_TRUE(PumpUntil([&] {
    return contacts.FindByField(u"name", u"Fay", Match::kWhole, &fay) && Field(fay, u"deleted") == "0";
  })) << Field(fay, u"deleted");
  // The contact is written to the file again.
  ASSERT_EQ(contacts.Persist(), S_OK);
  EXPECT_NE(ReadFileText(KeloFolder() + "/ctct" + N(hub.UserValue(u"userkey"))).find("Fay"),
            std::string::npos);
  hub.Shutdown();
}

}  // namespace
