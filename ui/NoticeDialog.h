#pragma once
// The service's notice about a send: title, headline, message, a link and the item's
// details. Modal over the main window, without holding up the program while it is open.
#include "queue/IWorkItemQuestions.h"

#include <QDialog>
#include <functional>

class QDialogButtonBox;
class QPushButton;

class CNoticeDialog : public QDialog {
 public:
  CNoticeDialog(const WorkItemNotice& notice, QWidget* parent);
  // A button beside Close that closes the notice and then acts.
  QPushButton* AddAction(const QString& text, std::function<void()> action);

 private:
  QDialogButtonBox* buttons_ = nullptr;
};
