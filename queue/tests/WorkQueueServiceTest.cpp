// The queue against a real kelo-service on loopback.
#include "queue/KeloWorkQueue.h"

#include "core/UserSettings.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/tests/support/ServiceProcess.h"
#include "queue/tests/support/WorkQueueTestHost.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The account's own number, given to the service when the user is created.
constexpr char kOwnPhone[] = "+15550001";
// A destination other than the account's own number; the tests below have the host ask about
// premium credits for texts sent to it and charge its paid cost.
constexpr char16_t kOtherPhone[] = u"+15559876";

// Runs a real kelo-service over loopback with a user "ann" holding 50 free and 10 paid credits,
// where a text costs 1 free or 2 paid, and points a started queue at it.
class QueueWithService : public ::testing::Test {
 protected:
  // The account is added through the admin command first, then the service is started, then the
  // queue is pointed at its endpoint and started; the whole fixture is skipped when the service
  // binary is missing.
  void SetUp() override {
    if (!ServiceProcess::Available()) {
      GTEST_SKIP() << "kelo-service is not built at " << ServiceProcess::Program();
    }
    std::string output;
    ASSERT_EQ(
        service_.Admin({"user", "add", "ann", "secret word", "--phone", kOwnPhone, "--verified", "--free",
                        "50", "--paid", "10", "--text-cost-free", "1", "--text-cost-paid", "2"},
                       &output),
        0)
        << output;
    ASSERT_TRUE(service_.Start(&output)) << output;
    host_.UseServer(Strings::FromUtf8(service_.Endpoint()));
    ASSERT_EQ(host_.StartQueue(), S_OK);
  }

  // The texts the service accepted, in the order it accepted them.
  std::vector<std::string> Outbox() {
    // Each known word is found at its first occurrence in the admin output and tagged with that
    // position, e.g. "first" at 10 and "second" at 40 give "10:first" and "40:second"; words not
    // present are left out.
    std::string output;
    EXPECT_EQ(service_.Admin({"outbox", "--user", "ann"}, &output), 0) << output;
    std::vector<std::string> texts;
    for (const char* word : {"first", "second", "premium", "declined", "later", "stopped", "after"}) {
      const size_t at = output.find(word);
      if (at != std::string::npos) texts.emplace_back(std::to_string(at) + ":" + word);
    }
    // std::stoul stops at the colon, so the sort is numeric by position; the tag is then cut off,
    // leaving the words in the order the service listed them.
    std::sort(texts.begin(), texts.end(),
              [](const std::string& a, const std::string& b) { return std::stoul(a) < std::stoul(b); });
    for (auto& text : texts) text = text.substr(text.find(':') + 1);
    return texts;
  }

  // False while the queue has no item with this id, so it can be polled from the moment an item is
  // sent.
  bool DoneOrFailed(int32_t id) {
    CKeloWorkItem* item = host_.Item(id);
    return item && item->IsDone();
  }

  IsolatedEnvironment env_;
  // env_ is declared before service_, so the isolated folder exists when the database path is
  // taken from it.
  ServiceProcess service_{env_.Path("service.db")};
  WorkQueueTestHost host_;
};

TEST_F(QueueWithService, TwoItemsGoStrictlyOneAfterTheOther) {
  bool overlapped = false;
  // Relies on the two sends getting ids 2 and 3; any first step of item 3 before item 2 alone has
  // finished marks an overlap.
  host_.onPreProcess = [&](CKeloWorkItem* item) {
    // The second item's first step may come only after the first item has ended.
    if (item->GetId() == 3 && host_.postProcessed != std::vector<int32_t>{2}) overlapped = true;
  };
  const int32_t first = host_.Send({{u"item-type", u"text"}, {u"message", u"first"}});
  const int32_t second = host_.Send({{u"item-type", u"text"}, {u"message", u"second"}});
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return DoneOrFailed(first) && DoneOrFailed(second); }));
  EXPECT_EQ(host_.StatusOf(first), CKeloWorkItem::kDone);
  EXPECT_EQ(host_.StatusOf(second), CKeloWorkItem::kDone);
  EXPECT_FALSE(overlapped);
  // Each item passes the pre-process hook twice, once to send and once for its answer, and the
  // second item starts only after both steps of the first.
  EXPECT_EQ(host_.preProcessed, (std::vector<int32_t>{first, first, second, second})) << "send, then answer";
  EXPECT_EQ(Outbox(), (std::vector<std::string>{"first", "second"}));
  int32_t freeCost = 0, paidCost = 0;
  host_.Item(first)->GetCost(&freeCost, &paidCost);
  EXPECT_EQ(freeCost, 1);
  EXPECT_EQ(paidCost, 0);
  // Two plain texts at 1 free credit each take the free balance from 50 to 48; the paid balance
  // stays at 10.
  EXPECT_EQ(CUserSettings().GetCreditsFree(), 48);
  EXPECT_EQ(CUserSettings().GetCreditsPaid(), 10);
}

// SIGSTOP freezes the service so the first request is out with no answer; after the cancel SIGCONT
// lets the late answer arrive.
TEST_F(QueueWithService, ACancelWhileTheRequestIsOutDropsTheAnswer) {
  const int32_t first = host_.Send({{u"item-type", u"text"}, {u"message", u"stopped"}});
  const int32_t second = host_.Send({{u"item-type", u"text"}, {u"message", u"after"}});
  // The service stops answering: the first request stays in flight.
  service_.Server().Kill(SIGSTOP);
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return !host_.preProcessed.empty(); }));
  ASSERT_TRUE(host_.Settle());
  ASSERT_EQ(host_.StatusOf(first), CKeloWorkItem::kWorking);
  ASSERT_EQ(host_.Queue()->CancelWorkItem(first), S_OK);
  service_.Server().Kill(SIGCONT);
  // One worker carries the requests in order: the first's late answer has been handed to
  // the queue before the second's went out, so once the second is done only messages remain.
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return DoneOrFailed(second); }));
  EXPECT_EQ(host_.StatusOf(second), CKeloWorkItem::kDone);
  ASSERT_TRUE(host_.Settle());
  EXPECT_EQ(host_.StatusOf(first), CKeloWorkItem::kCancelled) << "the late answer changes nothing";
  EXPECT_EQ(host_.Item(first)->GetLastResult(), -1);
  // No response is stored for the cancelled item, so the late answer was dropped rather than
  // attached to it.
  RefPtr<CKeloResponse> last;
  host_.Item(first)->GetLastResponse(&last);
  EXPECT_FALSE(last);
  EXPECT_EQ(host_.postProcessed, (std::vector<int32_t>{first, second}));
}

// Declining the premium question cancels the item with result -1 and sends nothing; accepting
// sends it at 2 paid credits, taking the paid balance from 10 to 8.
TEST_F(QueueWithService, PremiumCreditsAreSpentOnlyWhenTheUserAgrees) {
  host_.premiumAnswer = WorkQueueTestHost::Answer::kDecline;
  const int32_t declined =
      host_.Send({{u"item-type", u"text"}, {u"message", u"declined"}, {u"dest-number", kOtherPhone}});
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return DoneOrFailed(declined); }));
  EXPECT_EQ(host_.StatusOf(declined), CKeloWorkItem::kCancelled);
  EXPECT_EQ(host_.Item(declined)->GetLastResult(), -1);

  host_.premiumAnswer = WorkQueueTestHost::Answer::kAccept;
  const int32_t accepted =
      host_.Send({{u"item-type", u"text"}, {u"message", u"premium"}, {u"dest-number", kOtherPhone}});
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return DoneOrFailed(accepted); }));
  EXPECT_EQ(host_.StatusOf(accepted), CKeloWorkItem::kDone);
  std::u16string text;
  host_.Item(accepted)->GetLongStatusText(&text);
  EXPECT_EQ(Utf8(text), "Done (2 Premium credits)");
  EXPECT_EQ(host_.premiumAsked, (std::vector<int32_t>{declined, accepted}));
  EXPECT_EQ(CUserSettings().GetCreditsPaid(), 8);

  // An answer that comes later: the queue waits for it and nothing else starts meanwhile.
  host_.premiumAnswer = WorkQueueTestHost::Answer::kLater;
  const int32_t later =
      host_.Send({{u"item-type", u"text"}, {u"message", u"later"}, {u"dest-number", kOtherPhone}});
  const int32_t behind = host_.Send({{u"item-type", u"text"}, {u"message", u"second"}});
  // While the premium answer is outstanding the item stays Working and the plain text behind it
  // stays Pending: nothing else starts until AnswerPremiumQuestion is called.
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return host_.premiumAsked.size() == 3; }));
  ASSERT_TRUE(host_.Settle());
  EXPECT_EQ(host_.StatusOf(later), CKeloWorkItem::kWorking);
  EXPECT_EQ(host_.StatusOf(behind), CKeloWorkItem::kPending);
  ASSERT_EQ(host_.Queue()->AnswerPremiumQuestion(later, 1), S_OK);
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return DoneOrFailed(later) && DoneOrFailed(behind); }));
  EXPECT_EQ(host_.StatusOf(later), CKeloWorkItem::kDone);
  EXPECT_EQ(host_.StatusOf(behind), CKeloWorkItem::kDone);
  // The declined text never reached the service, and the one sent behind the deferred one went out
  // only after it.
  EXPECT_EQ(Outbox(), (std::vector<std::string>{"premium", "later", "second"}));
}

// A wrong password ends the item with status Error, signs the user out once, and the service
// accepts no text.
TEST_F(QueueWithService, RefusedCredentialsFailTheItemAndSignTheUserOut) {
  host_.User().Set(u"password", u"wrong");
  const int32_t id = host_.Send({{u"item-type", u"text"}, {u"message", u"first"}});
  ASSERT_TRUE(WorkQueueTestHost::PumpUntil([&] { return DoneOrFailed(id); }));
  EXPECT_EQ(host_.StatusOf(id), CKeloWorkItem::kError);
  std::u16string text;
  host_.Item(id)->GetLongStatusText(&text);
  EXPECT_EQ(Utf8(text), "Error: Invalid username or password.");
  EXPECT_EQ(host_.signOuts, 1);
  EXPECT_TRUE(Outbox().empty());
}

}  // namespace
