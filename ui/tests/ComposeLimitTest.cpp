// A request whose text is too long for the compose view is refused with a notice, before
// anything changes; one at the limit fills the view.
#include "ui/SendMessageView3.h"
#include "ui/tests/support/ServiceWindowFixture.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>

namespace {

class ComposeLimitTest : public ServiceWindowFixture {
 protected:
  int NoticeCount() { return int(Window()->findChildren<QDialog*>(QStringLiteral("noticeDialog")).size()); }
};

TEST_F(ComposeLimitTest, ARequestOverTheLimitIsRefusedWithANoticeAndChangesNothing) {
  StartAndSignIn();
  if (HasFatalFailure() || IsSkipped()) return;
  CSendMessageView3* view = Dialog()->MessageView();
  ASSERT_NE(view, nullptr);
  const size_t kTypeLength = 4;  // "text", the bag's other value
  const struct Case {
    const char* name;
    size_t messageLength;
    bool shown;
  } cases[] = {
      {"at the limit", CCentralHub::kMaxComposeText - kTypeLength, true},
      {"one over", CCentralHub::kMaxComposeText - kTypeLength + 1, false},
      {"16 MB", size_t(16) << 20, false},
  };
  for (const Case& c : cases) {
    const QString before = view->MessageEdit()->toPlainText();
    const int notices = NoticeCount();
    // As a request URL hands it over: a text for the user's own phone, too long to send unseen.
    std::u16string message(c.messageLength, u'x');
    size_t lineBreaks = 0;
    for (size_t at = 70; at + 1 < message.size(); at += 71, ++lineBreaks) message.replace(at, 2, u"\r\n");
    CKeloData bag;
    bag.Set(u"item-type", u"text");
    bag.Set(u"message", message);
    EXPECT_EQ(hub_.SendData(&bag, CCentralHub::kSendFromOutside), c.shown ? S_OK : S_FALSE) << c.name;
    if (c.shown) {
      EXPECT_EQ(view->MessageText().size(), c.messageLength - lineBreaks) << c.name;
      EXPECT_EQ(NoticeCount(), notices) << c.name;
      continue;
    }
    EXPECT_TRUE(view->MessageEdit()->toPlainText() == before) << c.name << ": the view kept its text";
    ASSERT_EQ(NoticeCount(), notices + 1) << c.name;
    auto* headline = Window()
                         ->findChildren<QDialog*>(QStringLiteral("noticeDialog"))
                         .last()
                         ->findChild<QLabel*>(QStringLiteral("noticeHeadline"));
    ASSERT_NE(headline, nullptr);
    EXPECT_EQ(headline->text().toStdString(), "This request is too long to show.") << c.name;
  }
}

}  // namespace
