#pragma once
// A hub for the queue's tests: a real window on the test's thread that hands ProcessWorkItem
// back to the queue, records what the queue and the items ask of the hub, and answers the
// premium question as the test scripts it (at once, or later).
#include "core/KeloData.h"
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "platform/messages/Window.h"
#include "protocol/KeloAPI.h"
#include "queue/IWorkItemQuestions.h"
#include "queue/IWorkQueueHost.h"
#include "queue/KeloWorkItemFields.h"
#include "platform/tests/support/EventPump.h"
#include "queue/KeloWorkQueue.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class WorkQueueTestHost : public platform::Window, public IWorkQueueHost, public IWorkItemQuestions {
 public:
  enum class Answer { kAccept, kDecline, kLater };

  WorkQueueTestHost() {
    KeloMessages::Register();
    user_.Set(u"username", u"ann");
    user_.Set(u"password", u"secret word");
    user_.Set(u"userkey", u"k1");
  }
  ~WorkQueueTestHost() override { StopQueue(); }

  // A protocol object that sends to this endpoint.
  void UseServer(const std::u16string& endpoint) {
    api_ = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create());
    api_->SetServerOverride(endpoint);
  }
  void UseApiWithoutServer() { api_ = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create()); }
  CKeloData& User() { return user_; }

  HRESULT StartQueue() {
    queue_ = RefPtr<CKeloWorkQueue>::Adopt(CKeloWorkQueue::Create());
    return queue_->Startup(this);
  }
  // Ends the queue as the hub would at sign-out: cancels what is left if it must.
  void StopQueue() {
    if (!queue_) return;
    if (queue_->Shutdown() == S_FALSE) {
      queue_->CancelAllWorkItems();
      queue_->Shutdown();
    }
    queue_.reset();
  }
  CKeloWorkQueue* Queue() { return queue_.get(); }

  // Queues a data item with the fields; its id.
  int32_t Send(std::initializer_list<std::pair<std::u16string, std::u16string>> fields) {
    std::unique_ptr<CKeloWorkItem> item;
    if (FAILED(queue_->CreateWorkItem(CKeloWorkItem::Type::kFields, &item))) return -1;
    CKeloData bag;
    for (const auto& [name, value] : fields) bag.Add(name, value);
    static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
    const int32_t id = item->GetId();
    queue_->AddWorkItem(std::move(item));
    return id;
  }
  CKeloWorkItem* Item(int32_t id) {
    CKeloWorkItem* item = nullptr;
    queue_->FindWorkItem(id, &item);
    return item;
  }
  int32_t StatusOf(int32_t id) {
    CKeloWorkItem* item = Item(id);
    return item ? item->GetStatus() : -1;
  }

  // Runs the test thread's messages until the condition holds or the time runs out.
  static bool PumpUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return PumpEventsUntil(condition, limit);
  }
  // Runs the test thread's messages until a marker posted behind them comes back with
  // nothing else handled meanwhile: whatever the queue had posted, and whatever that posted
  // in turn, has run. False, and a failure, when the messages never settle within the limit.
  bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const int before = messagesSeen_;
      auto reached = std::make_shared<bool>(false);
      if (!platform::PostCall(Handle(), [reached] { *reached = true; })) {
        ADD_FAILURE() << "the host window takes no calls";
        return false;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!PumpUntil([&] { return *reached; }, left)) {
        ADD_FAILURE() << "the queue's messages did not settle within " << limit.count() << " ms";
        return false;
      }
      if (messagesSeen_ == before) return true;
    }
  }

  // What the queue and the items asked of the hub.
  std::vector<int32_t> preProcessed, postProcessed, changes, premiumAsked;
  std::vector<std::pair<int32_t, int32_t>> finalStatuses;  // id, status at post-processing
  std::vector<WorkItemNotice> notices;
  int signOuts = 0;
  int logTimerRuns = 0;
  int noLogFound = 0;
  Answer premiumAnswer = Answer::kDecline;
  // Runs as each step is shown, just before its request leaves (for tests that act while
  // a request is in flight).
  std::function<void(CKeloWorkItem*)> onPreProcess;
  // Makes the update item (type 4); none by default, as a hub without updates.
  std::function<HRESULT(CKeloWorkItem**)> createUpdateItem;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    ++messagesSeen_;
    if (message == KeloMessages::ProcessWorkItem) {
      if (queue_) queue_->ProcessWorkItems();
      return 0;
    }
    if (message == KeloMessages::WorkItemChange) {
      changes.push_back(static_cast<int32_t>(lParam));
      return 0;
    }
    if (message == WM_TIMER && wParam == kLogTimer) {
      KillTimer(kLogTimer);
      ++logTimerRuns;
      if (queue_) queue_->WriteLogIfDue();
      return 0;
    }
    handled = false;
    return 0;
  }

  platform::HWND GetHubWindow() override { return Handle(); }
  CKeloAPI* GetAPI() override { return api_.get(); }
  std::u16string GetUserValue(std::u16string_view name) override {
    return std::u16string(Strings::View(user_.GetValue(name)));
  }
  bool HasMainWindow() override { return true; }
  HRESULT PreProcessWorkItem(CKeloWorkItem* item) override {
    preProcessed.push_back(item->GetId());
    if (onPreProcess) onPreProcess(item);
    return S_OK;
  }
  HRESULT PostProcessWorkItem(CKeloWorkItem* item) override {
    postProcessed.push_back(item->GetId());
    finalStatuses.emplace_back(item->GetId(), item->GetStatus());
    return S_OK;
  }
  HRESULT RequestSignOut() override {
    ++signOuts;
    return S_OK;
  }
  void SetNoCurrentLogFound() override { ++noLogFound; }
  IWorkItemQuestions* GetQuestions() override { return this; }
  HRESULT CreateUpdateWorkItem(CKeloWorkItem** item) override {
    return createUpdateItem ? createUpdateItem(item) : E_NOTIMPL;
  }
  HRESULT ScheduleLogWrite(DWORD delayMs) override { return SetTimer(kLogTimer, delayMs) ? S_OK : E_FAIL; }

  HRESULT AskPremiumSend(int32_t itemId, const std::u16string&, int* answer) override {
    premiumAsked.push_back(itemId);
    if (premiumAnswer == Answer::kLater) return E_PENDING;
    *answer = premiumAnswer == Answer::kAccept ? 1 : 0;
    return S_OK;
  }
  HRESULT ShowNotice(int32_t, const WorkItemNotice& notice) override {
    notices.push_back(notice);
    return S_OK;
  }

 private:
  static constexpr UINT_PTR kLogTimer = 1;
  int messagesSeen_ = 0;
  CKeloData user_;
  RefPtr<CKeloAPI> api_;
  RefPtr<CKeloWorkQueue> queue_;
};

inline std::string Utf8(const std::u16string& text) { return Strings::ToUtf8(text); }
