#include "ui/UpdateDialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

QMessageBox* NewBox(QMessageBox::Icon icon, const std::u16string& title, const std::u16string& text) {
  // Over the active window, unless a dialog waits modally there (the welcome at the first
  // sign-in): it would block a box put on its window, and the automatic check's question
  // would sit there unanswerable. Then the box stands on its own.
  QWidget* parent = QApplication::activeModalWidget() ? nullptr : QApplication::activeWindow();
  auto* box = new QMessageBox(icon, Q(title), Q(text), QMessageBox::NoButton, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

}  // namespace

void CUpdateDialogs::ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                                       const std::u16string& text) {
  QMessageBox* box = NewBox(
      kind == UpdateMessageKind::kError ? QMessageBox::Warning : QMessageBox::Information, title, text);
  box->setObjectName(QStringLiteral("updateMessage"));
  box->addButton(QMessageBox::Ok);
  box->show();
}

void CUpdateDialogs::AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) {
  QMessageBox* box = NewBox(QMessageBox::Question, question.title, question.description);
  box->setObjectName(QStringLiteral("updateQuestion"));
  // A pack without a question of its own still says what Yes, No and Later are about.
  box->setInformativeText(
      question.question.empty()
          ? QObject::tr("Install this update now? No: never ask again about it. Later: ask at "
                        "the next check.")
          : Q(question.question));
  QPushButton* proceed = box->addButton(QObject::tr("&Yes"), QMessageBox::YesRole);
  proceed->setObjectName(QStringLiteral("updateProceed"));
  QPushButton* no = box->addButton(QObject::tr("&No"), QMessageBox::NoRole);
  no->setObjectName(QStringLiteral("updateNo"));
  QPushButton* later = box->addButton(QObject::tr("&Later"), QMessageBox::RejectRole);
  later->setObjectName(QStringLiteral("updateLater"));
  box->setDefaultButton(later);
  box->setEscapeButton(later);
  // Closed any other way (the window's close button), the question comes back next time.
  QObject::connect(box, &QMessageBox::finished, box, [box, proceed, no, answer](int) {
    const QAbstractButton* clicked = box->clickedButton();
    answer(clicked == proceed ? UpdateAnswer::kProceed
           : clicked == no    ? UpdateAnswer::kNo
                              : UpdateAnswer::kLater);
  });
  box->show();
}
