#pragma once
// What the update check shows the user: its progress, its results and the pack's question.
// Nothing here waits for the user: a question's answer arrives later through the function
// handed with it, so no thread is held by an open dialog.
#include "platform/WinTypes.h"

#include <functional>
#include <memory>
#include <string>

enum class UpdateMessageKind { kInformation, kError };

// The question dialog's answers, with the numbers the work item stores.
enum class UpdateAnswer { kProceed = 1, kNo = 2, kLater = 3 };

struct UpdateQuestion {
  std::u16string title;
  std::u16string description;
  std::u16string question;
};

using UpdateAnswerFunction = std::function<void(UpdateAnswer)>;

class IUpdateUI {
 public:
  virtual ~IUpdateUI() = default;
  // The wait view's text while an interactive check runs.
  virtual void ShowUpdateStatus(const std::u16string& text) = 0;
  // A message box over the active window, not waited for.
  virtual void ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                                 const std::u16string& text) = 0;
  // Asks; calls answer exactly once, on the user interface's thread. An interface that
  // cannot ask answers kLater.
  virtual void AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) = 0;
};

using UpdateUIFactory = std::function<std::unique_ptr<IUpdateUI>()>;
