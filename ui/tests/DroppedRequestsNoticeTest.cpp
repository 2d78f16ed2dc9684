// Links that cannot wait for the sign-in are never dropped without a word: the user sees
// how many, in one notice per burst.
#include "core/Strings.h"
#include "ui/tests/support/MainDialogFixture.h"

#include <QDialog>
#include <QLabel>

namespace {

class DroppedRequestsNoticeTest : public MainDialogFixture {
 protected:
  DroppedRequestsNoticeTest() { Start(); }
  void Request(int i) {
    int action = 0;
    const std::u16string line = u"-req kelo://text?" + Strings::FromInt(i);
    hub_.ProcessCmdLine(line.c_str(), &action);
  }
  // The texts of the notices shown so far, oldest first; the dialogs are closed.
  std::vector<QString> TakeNotices() {
    std::vector<QString> texts;
    for (QDialog* dialog : Window()->findChildren<QDialog*>("noticeDialog")) {
      texts.push_back(dialog->findChild<QLabel*>("noticeMessage")->text());
      delete dialog;
    }
    return texts;
  }
};

TEST_F(DroppedRequestsNoticeTest, TheUserIsToldHowManyRequestsWereDropped) {
  for (size_t i = 0; i < CCentralHub::kMaxPendingRequests + 3; ++i) Request(int(i));
  EXPECT_EQ(hub_.PendingRequestCount(), CCentralHub::kMaxPendingRequests);
  ASSERT_TRUE(PumpUntil([&] { return !Window()->findChildren<QDialog*>("noticeDialog").isEmpty(); }));
  QApplication::processEvents();  // a report posted twice would show its second notice now
  std::vector<QString> notices = TakeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].startsWith("3 requests were dropped")) << notices[0].toStdString();

  // A sign-in that gives up drops every request still waiting, and says so too.
  CUserSettings().SetServer(u"http://127.0.0.1:1/");
  ASSERT_EQ(hub_.Login(u"ann", u"pw", false), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return !Window()->findChildren<QDialog*>("noticeDialog").isEmpty(); }));
  QApplication::processEvents();
  notices = TakeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(
      notices[0].startsWith(QString::number(CCentralHub::kMaxPendingRequests) + " requests were dropped"))
      << notices[0].toStdString();
  EXPECT_EQ(hub_.PendingRequestCount(), 0u);
}

}  // namespace
