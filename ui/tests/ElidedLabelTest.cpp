// The tip line shortens a long tip with "..." at a word's end and keeps the whole tip in its
// tooltip.
#include "ui/ElidedLabel.h"

#include <gtest/gtest.h>
#include <QFontMetrics>

namespace {

TEST(ElidedLabelTest, ALongTextIsCutAtAWordsEndWithAnEllipsis) {
  CElidedLabel label;
  const QString text = QStringLiteral("Press the paste key to send whatever you copied to your phone");
  label.SetFullText(text);
  const QFontMetrics metrics(label.font());
  const int full = metrics.horizontalAdvance(text);
  for (const int width :
       {full + 10, full - 1, full / 2, full / 3, metrics.horizontalAdvance("Press...") + 1}) {
    const QString shown = label.ElidedFor(width);
    EXPECT_LE(metrics.horizontalAdvance(shown), width) << width;
    if (width >= full) {
      EXPECT_EQ(shown, text);
      continue;
    }
    ASSERT_TRUE(shown.endsWith("...")) << shown.toStdString();
    const QString head = shown.chopped(3);
    // What is left is whole words of the text: the next character is the blank after one.
    EXPECT_TRUE(text.startsWith(head)) << shown.toStdString();
    EXPECT_EQ(text.at(head.size()), u' ') << shown.toStdString();
  }
  EXPECT_EQ(label.FullText(), text);
  EXPECT_EQ(label.toolTip(), text);
}

TEST(ElidedLabelTest, ASingleWordTooLongIsCutWhereItMustAndNeverWidensItsParent) {
  CElidedLabel label;
  const QString word(200, u'W');
  label.SetFullText(word);
  const int width = QFontMetrics(label.font()).horizontalAdvance(QString(20, u'W'));
  const QString shown = label.ElidedFor(width);
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_LT(shown.size(), word.size());
  // The label asks for no width of its own, so a long tip cannot stretch the window.
  EXPECT_EQ(label.minimumSizeHint().width(), 0);
  EXPECT_EQ(label.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  // A tip of several lines is shown as one.
  label.SetFullText(QStringLiteral("one\ntwo"));
  EXPECT_EQ(label.ElidedFor(1000), "one two");
}

}  // namespace
