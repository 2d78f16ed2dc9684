#pragma once
// What a work item asks the user: whether premium credits may be spent, and the service's
// notice. The main window answers later; nothing here waits for the user, so neither the
// hub's thread nor a worker thread is ever held by an open question.
#include "platform/WinTypes.h"

#include <cstdint>
#include <string>

// The service's notice shown beside a send ("moreinfo-..." fields); empty texts stay empty.
struct WorkItemNotice {
  std::u16string title;
  std::u16string headline;
  std::u16string message;
  std::u16string linkText;
  std::u16string linkUrl;
  std::u16string details;  // the item's details text
};

class IWorkItemQuestions {
 public:
  // The service wants premium credits for the item. Either answer at once (S_OK, *answer 0
  // declines, anything else accepts) or later (E_PENDING) through
  // CKeloWorkQueue::AnswerPremiumQuestion(itemId, answer). Any failure declines.
  virtual HRESULT AskPremiumSend(int32_t itemId, const std::u16string& details, int* answer) = 0;
  // Shows the notice without waiting for it to be closed.
  virtual HRESULT ShowNotice(int32_t itemId, const WorkItemNotice& notice) = 0;

 protected:
  ~IWorkItemQuestions() = default;
};
