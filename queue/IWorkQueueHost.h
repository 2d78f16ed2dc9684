#pragma once
// What the work queue and its items need from the application hub above them. The hub
// implements it; every call comes on the hub's own thread, under the queue's lock, except
// GetHubWindow, which the queue reads once at Startup.
#include "platform/WinTypes.h"
#include "platform/messages/Window.h"

#include <string>
#include <string_view>

class CKeloAPI;
class CKeloWorkItem;
class IWorkItemQuestions;

class IWorkQueueHost {
 public:
  // The window that receives the ProcessWorkItem and WorkItemChange messages.
  virtual platform::HWND GetHubWindow() = 0;
  // The protocol object that carries the items' requests (borrowed); null when none.
  virtual CKeloAPI* GetAPI() = 0;
  // The main value of a field of the signed-in user's account ("username", "password",
  // "userkey", ...); empty when missing.
  virtual std::u16string GetUserValue(std::u16string_view name) = 0;

  virtual bool HasMainWindow() = 0;
  // Before and after each step of an item: listing, status-bar text, credits, tray icon,
  // the owning plugin's completion. PostProcessWorkItem comes exactly once per item that
  // ends in this run.
  virtual HRESULT PreProcessWorkItem(CKeloWorkItem* item) = 0;
  virtual HRESULT PostProcessWorkItem(CKeloWorkItem* item) = 0;

  // The service refused the user's credentials: sign out. Called in the middle of a queue
  // step, so the sign-out itself must come later (posted), never inside this call.
  virtual HRESULT RequestSignOut() = 0;
  // Restoring found no log of this user (the first-run dialog follows sign-in).
  virtual void SetNoCurrentLogFound() = 0;
  // Who answers the items' questions; null declines premium sends and drops notices.
  virtual IWorkItemQuestions* GetQuestions() = 0;
  // The update item (type 4) lives above the queue; E_NOTIMPL when the hub makes none.
  virtual HRESULT CreateUpdateWorkItem(CKeloWorkItem** item) = 0;
  // Calls CKeloWorkQueue::WriteLogIfDue on the hub's thread in about delayMs; a later call
  // replaces an earlier one. A log put off or refused by the disk is written without new work.
  virtual HRESULT ScheduleLogWrite(DWORD delayMs) = 0;

 protected:
  ~IWorkQueueHost() = default;
};
