/*
 * Implements IUpdateManagerHost for tests. Each callback appends what the check shows to a list
 * under one mutex. The question callback answers at once with the answer fixed at construction, so
 * a check never waits for a person. The readers return copies taken under the same lock, so a test
 * can read while the check's thread is still writing.
 */
#pragma once
// Plays the hub for the update manager: records what the check shows and answers its
// question with a fixed answer, from whichever thread asks.
#include "updates/IUpdateManagerHost.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class UpdateTestHost : public IUpdateManagerHost {
 public:
  struct Shown {
    UpdateMessageKind kind;
    std::u16string title;
    std::u16string text;
  };

  // Without an argument every question is answered kProceed.
  explicit UpdateTestHost(UpdateAnswer answer = UpdateAnswer::kProceed) : answer_(answer) {}

  // The user name is fixed, so every check reports the same user.
  std::u16string GetUpdateUserName() override { return u"ann"; }
  void UpdateCheckEnded(bool succeeded) override {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = succeeded;
  }
  void ShowUpdateStatus(const std::u16string& text) override {
    std::lock_guard<std::mutex> guard(lock_);
    statuses_.push_back(text);
  }
  void ShowUpdateMessage(UpdateMessageKind kind, const std::u16string& title,
                         const std::u16string& text) override {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back({kind, title, text});
  }
  // The question is recorded under the lock, but the lock is released before answer is called.
  // answer may run more of the check, which can call back into this host, and std::mutex cannot be
  // locked twice by one thread.
  void AskUpdateQuestion(const UpdateQuestion& question, UpdateAnswerFunction answer) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      questions_.push_back(question);
    }
    answer(answer_);
  }

  // Holds nullopt until UpdateCheckEnded is called, then whether the check succeeded. RunCheck
  // waits on exactly this change.
  std::optional<bool> Ended() {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
  }
  std::vector<Shown> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  std::vector<UpdateQuestion> Questions() {
    std::lock_guard<std::mutex> guard(lock_);
    return questions_;
  }
  std::vector<std::u16string> Statuses() {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
  }

 private:
  std::mutex lock_;
  UpdateAnswer answer_;
  std::optional<bool> ended_;
  std::vector<Shown> messages_;
  std::vector<UpdateQuestion> questions_;
  std::vector<std::u16string> statuses_;
};
