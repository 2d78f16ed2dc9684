// The update question's three buttons give the three answers, closing it any other way
// asks again later, and every answer arrives exactly once.
#include "ui/UpdateDialogs.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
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

// A pack need not bring a question: the box still asks one, so the buttons mean something.
TEST(UpdateDialogsTest, APackWithoutAQuestionIsAskedWhetherToInstall) {
  CUpdateDialogs dialogs;
  dialogs.AskUpdateQuestion({u"New signatures", u"Patterns for more regions", u""}, [](UpdateAnswer) {});
  QMessageBox* box = OpenBox("updateQuestion");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->informativeText().startsWith("Install this update now?"))
      << box->informativeText().toStdString();
  box->reject();
  QApplication::processEvents();
}

// The welcome dialog waits modally over the main window when the first automatic check
// asks: the question must still take a click.
TEST(UpdateDialogsTest, AQuestionAskedWhileADialogWaitsModallyStandsOutsideItsWindow) {
  QWidget window;
  window.show();
  window.activateWindow();
  QDialog welcome(&window);
  welcome.setWindowModality(Qt::WindowModal);
  welcome.show();
  QApplication::processEvents();
  // As a window manager may leave it: the main window active, its dialog waiting over it.
  QApplication::setActiveWindow(&window);
  CUpdateDialogs dialogs;
  std::vector<UpdateAnswer> answers;
  dialogs.AskUpdateQuestion({u"New signatures", u"Patterns", u"Install?"},
                            [&](UpdateAnswer answer) { answers.push_back(answer); });
  QMessageBox* box = OpenBox("updateQuestion");
  ASSERT_NE(box, nullptr);
  // Not in the window that the waiting dialog blocks.
  EXPECT_FALSE(box->parentWidget() && box->parentWidget()->window() == &window);
  box->findChild<QPushButton*>("updateProceed")->click();
  QApplication::processEvents();
  EXPECT_EQ(answers, std::vector<UpdateAnswer>{UpdateAnswer::kProceed});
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
