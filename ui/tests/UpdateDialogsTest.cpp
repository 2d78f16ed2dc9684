// The update question's three buttons give the three answers, closing it any other way
// asks again later, and every answer arrives exactly once.
#include "ui/UpdateDialogs.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

QMessageBox* OpenBox(const char* name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget);
        box && box->objectName() == name && box->isVisible()) {
      return box;
    }
  }
  return nullptr;
}

TEST(UpdateDialogsTest, EachButtonGivesItsAnswerOnce) {
  struct Case {
    const char* button;  // none: the box is closed by its window
    UpdateAnswer expected;
  } cases[] = {
      {"updateProceed", UpdateAnswer::kProceed},
      {"updateNo", UpdateAnswer::kNo},
      {"updateLater", UpdateAnswer::kLater},
      {nullptr, UpdateAnswer::kLater},
  };
  CUpdateDialogs dialogs;
  for (const auto& c : cases) {
    std::vector<UpdateAnswer> answers;
    dialogs.AskUpdateQuestion({u"New version", u"What is new", u"Install it now?"},
                              [&](UpdateAnswer answer) { answers.push_back(answer); });
    QMessageBox* box = OpenBox("updateQuestion");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "New version");
    EXPECT_EQ(box->informativeText(), "Install it now?");
    if (c.button) {
      box->findChild<QPushButton*>(c.button)->click();
    } else {
      box->reject();
    }
    QApplication::processEvents();
    ASSERT_EQ(answers.size(), 1u) << (c.button ? c.button : "closed");
    EXPECT_EQ(answers[0], c.expected) << (c.button ? c.button : "closed");
  }
}

TEST(UpdateDialogsTest, MessagesShowTheirTitleAndText) {
  CUpdateDialogs dialogs;
  dialogs.ShowUpdateMessage(UpdateMessageKind::kError, u"Update Error", u"Sorry");
  QMessageBox* box = OpenBox("updateMessage");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Update Error");
  EXPECT_EQ(box->text(), "Sorry");
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  box->accept();
}

}  // namespace
