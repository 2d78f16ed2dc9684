#pragma once
// Waits until every answer to a request the hub sent before now has been handled on the
// hub's thread. The API worker carries requests in order, so a marker request's answer comes
// after theirs; a call queued to the hub's window once it has come runs after their messages.
#include "hub/CentralHub.h"
#include "platform/messages/Window.h"
#include "platform/tests/support/EventPump.h"
#include "protocol/KeloAPI.h"
#include "protocol/KeloCallback.h"

#include <atomic>
#include <chrono>
#include <memory>

class AnswerMarker : public IKeloCallback {
 public:
  HRESULT OnKeloResponse(int32_t, CKeloResponse*) override {
    arrived = true;
    return S_OK;
  }
  std::atomic<bool> arrived{false};
};

inline bool WaitForEarlierAnswers(CCentralHub& hub, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  CKeloAPI* api = hub.GetAPI();
  CKeloRequest* raw = nullptr;
  if (!api || FAILED(api->CreateRequest(&raw))) return false;
  auto request = RefPtr<CKeloRequest>::Adopt(raw);
  auto marker = RefPtr<AnswerMarker>::Adopt(new AnswerMarker);
  request->SetCommand(u"GetUserStatus");  // any answer will do, even a refusal
  request->SetCallback(marker.get(), 0);
  if (FAILED(api->DoRequest(request.get()))) return false;
  if (!PumpEventsUntil([&] { return marker->arrived.load(); }, limit)) return false;
  auto handled = std::make_shared<std::atomic<bool>>(false);
  if (!platform::PostCall(hub.Handle(), [handled] { *handled = true; })) return false;
  return PumpEventsUntil([&] { return handled->load(); }, limit);
}
