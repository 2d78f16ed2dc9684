/*
 * Tests one fields work item at a time through GetNextRequest, with no queue in between. NewItem
 * builds an item from ordered name/value pairs, Next takes the request it would send and reads
 * back its command and arguments in order, and Response plus SetLastResponse stand in for the
 * service's answer before the next step. The cases cover which command and arguments each item
 * type and function produce, appointment times turned into UTC, responses deciding the outcome,
 * the premium question, notices, display and status bar texts, and cloning. Each test runs in an
 * isolated environment with a test host that records sign-outs, premium questions and notices.
 */
#include "queue/KeloWorkItemFields.h"

#include "core/UserSettings.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/tests/support/WorkQueueTestHost.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using Fields = std::vector<std::pair<std::u16string, std::u16string>>;
using Args = std::vector<std::pair<std::string, std::string>>;

// The trailing arguments that every send expects after the item's own. None of them comes from an
// item's fields. Send-cost-paid is "0" only while the user wants to be asked about premium sends;
// the next test turns that off and gets "-1".
const Args kCommon = {
    {"send-cost-free", "-1"}, {"send-cost-paid", "0"}, {"username", "ann"}, {"password", "secret word"}};

// Order matters: the tests compare argument vectors element by element, so the first list must
// come before the second.
Args Join(Args first, const Args& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Fields go into the bag in the given order, so a test can show that the request reorders them. Id
// 7 is the number the premium tests expect the host to be asked about.
std::unique_ptr<CKeloWorkItemFields> NewItem(IWorkQueueHost* host, const Fields& fields) {
  std::unique_ptr<CKeloWorkItemFields> item(CKeloWorkItemFields::Create(host));
  CKeloData bag;
  for (const auto& [name, value] : fields) bag.Add(name, value);
  item->SendData(&bag);
  item->SetId(7);
  return item;
}

struct Sent {
  HRESULT hr = S_OK;
  std::string command;
  Args args;
  RefPtr<CKeloRequest> request;
};

// A step that sends nothing leaves command and args empty and request null; the tests read a null
// request as "no further step". The request is kept so that two steps can be compared by identity.
Sent Next(CKeloWorkItem* item) {
  Sent sent;
  CKeloRequest* request = nullptr;
  sent.hr = item->GetNextRequest(&request);
  sent.request = RefPtr<CKeloRequest>::Adopt(request);
  if (!request) return sent;
  std::u16string command;
  request->GetCommand(&command);
  sent.command = Utf8(command);
  int count = 0;
  request->GetArgumentCount(&count);
  for (int i = 0; i < count; ++i) {
    std::u16string name, value;
    request->GetArgumentByIndex(i, &name, &value);
    sent.args.emplace_back(Utf8(name), Utf8(value));
  }
  return sent;
}

// Only builds failure messages, each pair written as "name=value " with a trailing space.
std::string Show(const Args& args) {
  std::string text;
  for (const auto& [n, v] : args) text += n + "=" + v + " ";
  return text;
}

// Pairs are added in order; an empty list gives a response with no result at all.
RefPtr<CKeloResponse> Response(const std::vector<std::pair<std::u16string, std::u16string>>& pairs) {
  auto response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
  for (const auto& [name, value] : pairs) response->AddResponsePair(name.c_str(), value.c_str());
  return response;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // A zone string like the one below is POSIX syntax: standard offset, daylight name, then the
  // rule days on which daylight time starts and ends.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old, hadOne_ = true;
    setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() {
    if (hadOne_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
  }

 private:
  std::string saved_;
  bool hadOne_ = false;
};

// env_ is declared before host_, so the isolated environment already exists when the host is
// built, and it outlives the host.
class ItemRequests : public ::testing::Test {
 protected:
  ItemRequests() { host_.UseApiWithoutServer(); }
  IsolatedEnvironment env_;
  WorkQueueTestHost host_;
};

// Expected arguments follow the order the item builds them in, not the order of the fields.
// Reminder and destination fields are given shuffled and come out in one fixed order.
TEST_F(ItemRequests, CommandsAndArgumentsByTypeAndFunction) {
  const Fields contact = {
      {u"item-type", u"ctct"}, {u"send-as-vcard", u"1"}, {u"number", u"555"}, {u"name", u"Bob"}};
  const Args contactArgs = {{"name", "Bob"}, {"number", "555"}, {"send-as-vcard", "1"}};
  const Fields reminder = {
      {u"item-type", u"appt"},        {u"appt_display_dates", u"d"},    {u"appt_notes", u"n"},
      {u"appt_subject", u"Dentist"},  {u"appt_is_all_day_event", u"0"}, {u"appt_occurrence_list", u"o"},
      {u"appt_location", u"Main St"}, {u"appt_categories", u"c"}};
  const Args reminderArgs = {{"appt_subject", "Dentist"},    {"appt_location", "Main St"},
                             {"appt_categories", "c"},       {"appt_notes", "n"},
                             {"appt_is_all_day_event", "0"}, {"appt_occurrence_list", "o"},
                             {"appt_display_dates", "d"}};
  auto with = [](Fields fields, std::initializer_list<std::pair<std::u16string, std::u16string>> more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  };
  const struct {
    const char* name;
    Fields fields;
    std::string command;
    Args args;
  } cases[] = {
      {"text without function",
       {{u"item-type", u"text"}, {u"message", u"hi"}, {u"dest-number", u"555"}},
       "SendMessage",
       Join({{"message", "hi"}, {"dest-number", "555"}}, kCommon)},
      {"text send-data",
       {{u"item-type", u"text"}, {u"function", u"send-data"}, {u"message", u"hi"}},
       "SendMessage",
       Join({{"message", "hi"}}, kCommon)},
      {"text empty function",
       {{u"item-type", u"text"}, {u"function", u""}, {u"message", u"hi"}},
       "SendMessage",
       Join({{"message", "hi"}}, kCommon)},
      {"text add",
       {{u"item-type", u"text"}, {u"function", u"add-data"}, {u"message", u"hi"}},
       "AddMessage",
       Join({{"message", "hi"}}, kCommon)},
      {"text update",
       {{u"item-type", u"text"}, {u"function", u"update-data"}, {u"itemkey", u"m1"}, {u"message", u"hi"}},
       "UpdateMessage",
       Join({{"itemkey", "m1"}, {"message", "hi"}}, kCommon)},
      {"text delete",
       {{u"item-type", u"text"}, {u"function", u"delete-data"}, {u"itemkey", u"m1"}},
       "DeleteUserItems",
       Join({{"itemkey", "m1"}}, kCommon)},
      {"text without message", {{u"item-type", u"text"}}, "SendMessage", kCommon},
      {"contact send", with(contact, {{u"function", u"send-data"}}), "SendContact",
       Join(contactArgs, kCommon)},
      {"contact add", with(contact, {{u"function", u"add-data"}}), "AddContact", Join(contactArgs, kCommon)},
      {"contact update without itemkey", with(contact, {{u"function", u"update-data"}}), "UpdateContact",
       Join(Join({{"itemkey", ""}}, contactArgs), kCommon)},
      {"contact delete", with(contact, {{u"function", u"delete-data"}, {u"itemkey", u"c9"}}),
       "DeleteUserItems", Join(Join({{"itemkey", "c9"}}, contactArgs), kCommon)},
      {"reminder send", reminder, "SendReminder", Join(reminderArgs, kCommon)},
      {"reminder add", with(reminder, {{u"function", u"add-data"}}), "AddReminder",
       Join(reminderArgs, kCommon)},
      {"reminder update", with(reminder, {{u"function", u"update-data"}, {u"itemkey", u"r2"}}),
       "UpdateReminder", Join(Join({{"itemkey", "r2"}}, reminderArgs), kCommon)},
      {"reminder delete", with(reminder, {{u"function", u"delete-data"}, {u"itemkey", u"r2"}}),
       "DeleteUserItems", Join(Join({{"itemkey", "r2"}}, reminderArgs), kCommon)},
      {"destination fields in their order",
       {{u"item-type", u"text"},
        {u"source-app", u"app"},
        {u"dest-make", u"mk"},
        {u"source-url", u"http://p/"},
        {u"dest-provider", u"pr"},
        {u"dest-number", u"555"},
        {u"message", u"m"}},
       "SendMessage",
       Join({{"message", "m"},
             {"dest-number", "555"},
             {"dest-provider", "pr"},
             {"dest-make", "mk"},
             {"source-url", "http://p/"},
             {"source-app", "app"}},
            kCommon)},
      {"unknown type",
       {{u"item-type", u"zzz"}, {u"message", u"m"}, {u"dest-number", u"1"}},
       "none",
       Join({{"dest-number", "1"}}, kCommon)},
      {"no type at all", {}, "none", kCommon},
      {"other function passes through",
       {{u"item-type", u"ctct"},
        {u"function", u"GetUserItems"},
        {u"item-modified-after", u"42"},
        {u"password", u"x"}},
       "GetUserItems",
       {{"item-type", "ctct"},
        {"function", "GetUserItems"},
        {"item-modified-after", "42"},
        {"password", "secret word"},
        {"username", "ann"}}},
  };
  // A fresh item per case, and after its first request no item counts as done.
  for (const auto& c : cases) {
    auto item = NewItem(&host_, c.fields);
    const Sent sent = Next(item.get());
    ASSERT_EQ(sent.hr, S_OK) << c.name;
    EXPECT_EQ(sent.command, c.command) << c.name;
    EXPECT_EQ(sent.args, c.args) << c.name << ": " << Show(sent.args);
    EXPECT_FALSE(item->IsDone()) << c.name;
  }
}

// With asking turned off, a plain text send offers no paid send: send-cost-paid is "-1" instead of
// kCommon's "0".
TEST_F(ItemRequests, PremiumSendsAreOfferedOnlyWhenTheUserWantsToBeAsked) {
  CUserSettings().SetAskForPremiumSend(false);
  auto item = NewItem(&host_, {{u"item-type", u"text"}, {u"message", u"hi"}});
  const Sent sent = Next(item.get());
  EXPECT_EQ(sent.args, Join({{"message", "hi"}, {"send-cost-free", "-1"}, {"send-cost-paid", "-1"}},
                            {{"username", "ann"}, {"password", "secret word"}}));
}

// The function is unknown, so fields would pass through by name. A field name with spaces makes
// the step fail: no request is returned and the item ends in kError.
TEST_F(ItemRequests, ABadFieldNameFailsTheItemInsteadOfSendingHalfARequest) {
  auto item = NewItem(&host_, {{u"function", u"SetUserPrefs"}, {u"not a name", u"x"}});
  const Sent sent = Next(item.get());
  EXPECT_TRUE(FAILED(sent.hr));
  EXPECT_FALSE(sent.request);
  EXPECT_EQ(item->GetStatus(), CKeloWorkItem::kError);
}

// Under this zone, daylight time starts on the second Sunday in March, which is 11 March in 2007.
// A date before that is UTC-5, from then on UTC-4. A "time-yy" of "7" means 2007; a missing year
// means the current one.
TEST_F(ItemRequests, AppointmentTimesBecomeUtcWithTheOffsetOfThatDate) {
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  const int year = platform::LocalTime::NowLocal().year;
  const std::string thisYear = std::to_string(year);
  const struct {
    const char* name;
    Fields fields;
    std::string start;  // empty: the item fails
  } cases[] = {
      {"evening in winter crosses the date",
       {{u"time", u"9:30"}, {u"time-ampm", u"pm"}, {u"time-mmm", u"Mar"}, {u"time-dd", u"5"}},
       thisYear + "0306T023000Z"},
      {"summer keeps daylight time",
       {{u"time", u"9:30"},
        {u"time-ampm", u"am"},
        {u"time-mmm", u"jul"},
        {u"time-dd", u"4"},
        {u"time-yy", u"7"}},
       "20070704T133000Z"},
      {"a week after the change",
       {{u"time", u"10"}, {u"time-mmm", u"MAR"}, {u"time-dd", u"18"}, {u"time-yy", u"7"}},
       "20070318T140000Z"},
      {"the day before the change",
       {{u"time", u"10"}, {u"time-mmm", u"mar"}, {u"time-dd", u"10"}, {u"time-yy", u"7"}},
       "20070310T150000Z"},
      {"no time means nine",
       {{u"time-mmm", u"nov"}, {u"time-dd", u"10"}, {u"time-yy", u"7"}},
       "20071110T140000Z"},
      {"seconds are kept",
       {{u"time", u"23:15:20"}, {u"time-mmm", u"dec"}, {u"time-dd", u"31"}, {u"time-yy", u"9"}},
       "20100101T041520Z"},
      {"noon stays noon",
       {{u"time", u"12:00"},
        {u"time-ampm", u"PM"},
        {u"time-mmm", u"jan"},
        {u"time-dd", u"2"},
        {u"time-yy", u"8"}},
       "20080102T170000Z"},
      {"eleven pm",
       {{u"time", u"11:05"},
        {u"time-ampm", u"Pm"},
        {u"time-mmm", u"feb"},
        {u"time-dd", u"1"},
        {u"time-yy", u"8"}},
       "20080202T040500Z"},
      {"a time that is no number", {{u"time", u"soon"}, {u"time-mmm", u"feb"}, {u"time-dd", u"1"}}, ""},
      {"an hour past the day", {{u"time", u"25:00"}, {u"time-mmm", u"feb"}, {u"time-dd", u"1"}}, ""},
      {"a day past the month",
       {{u"time", u"10"}, {u"time-mmm", u"feb"}, {u"time-dd", u"30"}, {u"time-yy", u"7"}},
       ""},
      {"a year beyond reason", {{u"time-yy", u"2147483647"}, {u"time-mmm", u"feb"}, {u"time-dd", u"1"}}, ""},
  };
  // Worked example from the first case: 9:30 pm on 5 March is 21:30 EST; adding 5 hours gives
  // 02:30 on 6 March UTC. The seconds case crosses the year the same way: 23:15:20 on 31 December
  // 2009 plus 5 hours gives 20100101T041520Z.
  for (const auto& c : cases) {
    Fields fields = {{u"item-type", u"vcal"}, {u"summary", u"Lunch"}, {u"dest-number", u"555"}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    auto item = NewItem(&host_, fields);
    const Sent sent = Next(item.get());
    // An empty expected start marks a case that must fail: non-numeric text, hour 25, 30 February
    // and an oversized year all leave the item in kError.
    if (c.start.empty()) {
      EXPECT_TRUE(FAILED(sent.hr)) << c.name;
      EXPECT_EQ(item->GetStatus(), CKeloWorkItem::kError) << c.name;
      continue;
    }
    ASSERT_EQ(sent.hr, S_OK) << c.name;
    EXPECT_EQ(sent.command, "SendVCal") << c.name;
    // The calendar travels as one "vcal" argument with newlines written as %0A, followed by
    // dest-number and the common arguments. The summary is not sent as an argument of its own.
    EXPECT_EQ(sent.args, Join({{"vcal", "BEGIN:VCALENDAR%0ABEGIN:VEVENT%0ADTSTART:" + c.start +
                                            "%0ASUMMARY:Lunch%0AEND:VEVENT%0AEND:VCALENDAR%0A"},
                               {"dest-number", "555"}},
                              kCommon))
        << c.name << ": " << Show(sent.args);
  }
}

// With this demo setting a vcal item goes out as SendMessage instead of SendVCal. Only the start
// of the message is checked: rfind at position 0 returning 0 means the text begins with the
// expected prefix.
TEST_F(ItemRequests, DemonstrationSendsAppointmentsAsMessages) {
  CUserSettings().SetDemo(u"x,dkio-ljc,y");
  auto item = NewItem(&host_, {{u"item-type", u"vcal"},
                               {u"summary", u"Lunch"},
                               {u"time", u"9:30"},
                               {u"time-ampm", u"pm"},
                               {u"time-timezone", u"EST"},
                               {u"location", u"Cafe"}});
  const Sent sent = Next(item.get());
  ASSERT_EQ(sent.command, "SendMessage");
  ASSERT_FALSE(sent.args.empty());
  EXPECT_EQ(sent.args[0].first, "message");
  EXPECT_EQ(sent.args[0].second.rfind("Lunch\n9:30 pm EST, Cafe\n\n", 0), 0u) << sent.args[0].second;
}

// Status 4 is what StatusBarTexts shows as "done.", 5 as "error." and 3 as "cancelled.". A -1 in
// the credit and cost columns means the value was not stored. A response without "result" counts
// as -10002 and still stores credits-free 4.
TEST_F(ItemRequests, ResponsesDecideTheOutcome) {
  const struct {
    const char* name;
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    int32_t status, lastResult;
    int signOuts;
    int32_t creditsFree, creditsPaid, freeCost, paidCost;
  } cases[] = {
      {"success keeps credits and costs",
       {{u"result", u"1"},
        {u"credits-free", u"10"},
        {u"credits-paid", u"2"},
        {u"send-cost-free", u"1"},
        {u"send-cost-paid", u"0"}},
       4,
       1,
       0,
       10,
       2,
       1,
       0},
      {"bad credentials sign the user out", {{u"result", u"-2003"}}, 5, -2003, 1, -1, -1, -1, -1},
      {"cancelled by the service", {{u"result", u"-1"}}, 3, -1, 0, -1, -1, -1, -1},
      {"no credits",
       {{u"result", u"-6001"}, {u"credits-free", u"0"}, {u"credits-paid", u"0"}},
       5,
       -6001,
       0,
       0,
       0,
       -1,
       -1},
      {"transport failure", {{u"result", u"-10001"}}, 5, -10001, 0, -1, -1, -1, -1},
      {"no result at all", {{u"credits-free", u"4"}}, 5, -10002, 0, 4, -1, -1, -1},
      {"junk numbers change nothing",
       {{u"result", u"1"}, {u"credits-free", u"lots"}, {u"credits-paid", u""}, {u"send-cost-paid", u"x1"}},
       4,
       1,
       0,
       -1,
       -1,
       -1,
       -1},
      {"unknown code", {{u"result", u"-4002"}}, 5, -4002, 0, -1, -1, -1, -1},
  };
  for (const auto& c : cases) {
    // Credits are user settings, so each case needs a fresh environment or one case's stored
    // numbers would leak into the next. The environment is declared before the host for the same
    // reason as in the fixture.
    IsolatedEnvironment env;  // fresh settings for each case
    WorkQueueTestHost host;
    host.UseApiWithoutServer();
    auto item = NewItem(&host, {{u"item-type", u"text"}, {u"message", u"hi"}});
    ASSERT_TRUE(Next(item.get()).request) << c.name;
    // Mirrors what the queue does before a response arrives: the item is marked working and then
    // given the response. The following step reads it rather than sending.
    item->SetStatus(CKeloWorkItem::kWorking);
    item->SetLastResponse(Response(c.pairs).get());
    const Sent after = Next(item.get());
    EXPECT_EQ(after.hr, S_OK) << c.name;
    EXPECT_FALSE(after.request) << c.name;
    EXPECT_EQ(item->GetStatus(), c.status) << c.name;
    EXPECT_EQ(item->GetLastResult(), c.lastResult) << c.name;
    EXPECT_EQ(host.signOuts, c.signOuts) << c.name;
    EXPECT_EQ(CUserSettings().GetCreditsFree(), c.creditsFree) << c.name;
    EXPECT_EQ(CUserSettings().GetCreditsPaid(), c.creditsPaid) << c.name;
    int32_t freeCost = 0, paidCost = 0;
    item->GetCost(&freeCost, &paidCost);
    EXPECT_EQ(freeCost, c.freeCost) << c.name;
    EXPECT_EQ(paidCost, c.paidCost) << c.name;
    // Once an outcome is final, stepping again must not send anything, whatever the result was.
    EXPECT_FALSE(Next(item.get()).request) << c.name << ": a final item has no further step";
  }
}

// Result -6006 asks the host the premium question once, for id 7. Declining cancels the item with
// last result -1, the same code as a cancellation by the service. Accepting sends a new request
// object with the same command and send-cost-paid -1.
TEST_F(ItemRequests, PremiumQuestionDeclinedCancelsAcceptedSendsAgain) {
  for (auto answer : {WorkQueueTestHost::Answer::kDecline, WorkQueueTestHost::Answer::kAccept}) {
    host_.premiumAnswer = answer;
    // host_ is shared by both loop passes, so the recorded questions are cleared before each one.
    host_.premiumAsked.clear();
    auto item = NewItem(&host_, {{u"item-type", u"text"}, {u"message", u"hi"}, {u"dest-number", u"555"}});
    const Sent first = Next(item.get());
    item->SetStatus(CKeloWorkItem::kWorking);
    item->SetLastResponse(Response({{u"result", u"-6006"}, {u"send-cost-paid", u"2"}}).get());
    const Sent second = Next(item.get());
    EXPECT_EQ(host_.premiumAsked, std::vector<int32_t>{7});
    if (answer == WorkQueueTestHost::Answer::kDecline) {
      EXPECT_FALSE(second.request);
      EXPECT_EQ(item->GetStatus(), CKeloWorkItem::kCancelled);
      EXPECT_EQ(item->GetLastResult(), -1);
    } else {
      ASSERT_TRUE(second.request);
      EXPECT_NE(second.request.get(), first.request.get());
      EXPECT_EQ(second.command, "SendMessage");
      EXPECT_EQ(
          second.args,
          Join(
              {{"message", "hi"}, {"dest-number", "555"}, {"send-cost-free", "-1"}, {"send-cost-paid", "-1"}},
              {{"username", "ann"}, {"password", "secret word"}}));
      // The -6006 response is dropped once the resend starts; otherwise the next step would read
      // it again and ask the question a second time.
      RefPtr<CKeloResponse> last;
      item->GetLastResponse(&last);
      EXPECT_FALSE(last) << "the old answer must not be read again";
      EXPECT_FALSE(item->IsDone());
    }
  }
}

// An answer deferred to later leaves the item neither done nor sending. Each step made before the
// answer arrives keeps it waiting, and only the first AnswerPremiumQuestion call counts; a second
// returns S_FALSE.
TEST_F(ItemRequests, AnAnswerGivenLaterResumesTheItem) {
  host_.premiumAnswer = WorkQueueTestHost::Answer::kLater;
  auto item = NewItem(&host_, {{u"item-type", u"text"}, {u"message", u"hi"}});
  Next(item.get());
  item->SetStatus(CKeloWorkItem::kWorking);
  item->SetLastResponse(Response({{u"result", u"-6006"}}).get());
  EXPECT_FALSE(Next(item.get()).request);
  EXPECT_TRUE(item->IsWaitingForAnswer());
  EXPECT_FALSE(item->IsDone());
  EXPECT_FALSE(Next(item.get()).request) << "no answer yet: still waiting";
  EXPECT_EQ(item->AnswerPremiumQuestion(1), S_OK);
  EXPECT_EQ(item->AnswerPremiumQuestion(0), S_FALSE) << "the first answer counts";
  const Sent resumed = Next(item.get());
  ASSERT_TRUE(resumed.request);
  // Three from the end is send-cost-paid, since username and password always close the list. Its
  // "-1" shows that answer 1 resumed the send.
  EXPECT_EQ(resumed.args[resumed.args.size() - 3],
            (std::pair<std::string, std::string>{"send-cost-paid", "-1"}));
  EXPECT_FALSE(item->IsWaitingForAnswer());
}

// A result of 1 with moreinfo fields raises one notice. Headline and link text stay empty because
// the response has none, and the details are the item's own details text. The item still ends
// done.
TEST_F(ItemRequests, TheServiceNoticeIsShownWithTheItemDetails) {
  auto item = NewItem(&host_, {{u"item-type", u"text"}, {u"message", u"hi"}});
  Next(item.get());
  item->SetStatus(CKeloWorkItem::kWorking);
  item->SetLastResponse(Response({{u"result", u"1"},
                                  {u"moreinfo-title", u"Low"},
                                  {u"moreinfo-message", u"Buy"},
                                  {u"moreinfo-linkurl", u"http://x/"}})
                            .get());
  Next(item.get());
  ASSERT_EQ(host_.notices.size(), 1u);
  EXPECT_EQ(Utf8(host_.notices[0].title), "Low");
  EXPECT_EQ(Utf8(host_.notices[0].headline), "");
  EXPECT_EQ(Utf8(host_.notices[0].message), "Buy");
  EXPECT_EQ(Utf8(host_.notices[0].linkText), "");
  EXPECT_EQ(Utf8(host_.notices[0].linkUrl), "http://x/");
  EXPECT_EQ(Utf8(host_.notices[0].details), "Message to myself:\nhi");
  EXPECT_EQ(item->GetStatus(), CKeloWorkItem::kDone);
}

// Data text cases: a contact shows "name / number" and keeps the separator when the number is
// missing. In a message's data text, CR LF becomes one space while a lone LF stays, but the
// details keep the raw text. Without a dest-number the destination is "myself", and an unknown
// type gives empty data and details.
TEST_F(ItemRequests, DisplayTexts) {
  const struct {
    Fields fields;
    std::string data, details, destination;
  } cases[] = {
      {{{u"item-type", u"ctct"}, {u"name", u"Bob"}, {u"number", u"555"}, {u"dest-number", u"777"}},
       "Bob / 555",
       "Contact to 777:\nName: Bob\nNumber: 555\n",
       "777"},
      {{{u"item-type", u"ctct"}, {u"name", u"Bob"}}, "Bob / ", "Contact to myself:\nName: Bob\n", "myself"},
      {{{u"item-type", u"text"}, {u"message", u"a\r\nb\nc"}},
       "a b\nc",
       "Message to myself:\na\r\nb\nc",
       "myself"},
      {{{u"item-type", u"appt"}, {u"appt_subject", u"Dentist"}, {u"appt_location", u"Main St"}},
       "Dentist (Main St)",
       "Reminder to myself:\nDentist\nMain St",
       "myself"},
      {{{u"item-type", u"appt"}, {u"appt_subject", u"Dentist"}},
       "Dentist",
       "Reminder to myself:\nDentist\n",
       "myself"},
      {{{u"item-type", u"vcal"},
        {u"summary", u"Lunch"},
        {u"time", u"9:30"},
        {u"time-ampm", u"pm"},
        {u"time-timezone", u"EST"},
        {u"location", u"Cafe"}},
       "Lunch, 9:30 pm EST, Cafe",
       "Reminder to myself:\nLunch\n9:30 pm EST, Cafe",
       "myself"},
      {{{u"item-type", u"zzz"}, {u"message", u"m"}}, "", "", "myself"},
  };
  for (const auto& c : cases) {
    auto item = NewItem(&host_, c.fields);
    std::u16string data, details, destination;
    item->GetDataText(&data);
    item->GetDetailsText(&details);
    item->GetDestinationText(&destination);
    EXPECT_EQ(Utf8(data), c.data);
    EXPECT_EQ(Utf8(details), c.details);
    EXPECT_EQ(Utf8(destination), c.destination);
  }
}

// A message longer than 50 characters is cut to 50 and gets "..."; one of exactly 50 stays whole.
// Tabs and newlines show as spaces. Add and update functions read "Uploading" with no destination.
// Only statuses 3, 4 and 5 add a suffix; 1, 2 and 6 end at "...".
TEST_F(ItemRequests, StatusBarTexts) {
  const std::u16string sixty(60, u'x');
  const struct {
    Fields fields;
    int32_t status;
    std::string text;
  } cases[] = {
      {{{u"item-type", u"text"}, {u"message", u"hello"}}, 2, "Sending \"hello\" to myself..."},
      {{{u"item-type", u"text"}, {u"message", u"hello"}, {u"dest-number", u"555"}},
       4,
       "Sending \"hello\" to 555...done."},
      {{{u"item-type", u"text"}, {u"message", u"a\tb\nc"}}, 5, "Sending \"a b c\" to myself...error."},
      {{{u"item-type", u"text"}, {u"message", sixty}},
       3,
       "Sending \"" + std::string(50, 'x') + "...\" to myself...cancelled."},
      {{{u"item-type", u"text"}, {u"message", std::u16string(50, u'y')}},
       1,
       "Sending \"" + std::string(50, 'y') + "\" to myself..."},
      {{{u"item-type", u"ctct"}, {u"function", u"add-data"}, {u"name", u"Bob"}, {u"number", u"555"}},
       4,
       "Uploading \"Bob / 555\"...done."},
      {{{u"item-type", u"ctct"}, {u"function", u"update-data"}, {u"name", u"Bob"}},
       1,
       "Uploading \"Bob\"..."},
      {{{u"item-type", u"appt"}, {u"appt_subject", u"Dentist"}, {u"appt_location", u"Main St"}},
       6,
       "Sending \"Dentist @ Main St\" to myself..."},
      {{{u"item-type", u"vcal"},
        {u"summary", u"Lunch"},
        {u"time", u"9:30"},
        {u"time-ampm", u"pm"},
        {u"time-timezone", u"EST"},
        {u"location", u"Cafe"}},
       4,
       "Sending \"Lunch @ 9:30 pm EST, Cafe\" to myself...done."},
  };
  for (const auto& c : cases) {
    auto item = NewItem(&host_, c.fields);
    item->SetStatus(c.status);
    std::u16string text;
    item->GetStatusBarText(&text);
    EXPECT_EQ(Utf8(text), c.text);
  }
}

// The clone starts from status 0 with the same type and fields, so its first step sends
// SendMessage again even though the source item is already done.
TEST_F(ItemRequests, CloneCopiesTheDataButNotTheProgress) {
  auto item = NewItem(&host_, {{u"item-type", u"text"}, {u"message", u"hi"}});
  Next(item.get());
  item->SetStatus(CKeloWorkItem::kDone);
  CKeloWorkItem* raw = nullptr;
  ASSERT_EQ(item->Clone(&raw), S_OK);
  std::unique_ptr<CKeloWorkItem> clone(raw);
  EXPECT_EQ(clone->GetStatus(), 0);
  EXPECT_EQ(clone->GetType(), CKeloWorkItem::Type::kFields);
  const Sent sent = Next(clone.get());
  EXPECT_EQ(sent.command, "SendMessage");
}

}  // namespace
