#pragma once
// The update check's message boxes and its question, shown over the active window. None of
// them holds the caller: the question answers through the function handed with it when the
// user closes it.
#include "updates/IUpdateUI.h"

class QMessageBox;

class CUpdateDialogs : public IUpdateUI {
 public:
  // Progress goes to the main window's tip line through the hub, not here.
  void ShowUpdateStatus(const std::u16string&) override {}
  void ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                         const std::u16string& text) override;
  void AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) override;
};
