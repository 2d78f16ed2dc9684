#pragma once
// One running instance per user. The process that creates the per-user exclusion mutex is
// the running instance (the "server"); every later process finds the server's hub window
// by asking each published window the QueryServer question, hands its command line over
// as a copy-data block and leaves.
#include "platform/WinTypes.h"
#include "platform/ipc/RemoteWindow.h"
#include "platform/kernel/NamedMutex.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

class CClientServer {
 public:
  static constexpr std::u16string_view kExclusionBase = u"KeloCentral-{BDA91B0B-065A-4215-BB26-13E5F4593CA6}";
  // How long a window may take to answer the QueryServer question.
  static constexpr UINT kQueryTimeoutMs = 200;
  // How long a later start keeps trying to hand its command line over: the running
  // instance may still be starting, or its endpoint busy with a burst of other starts.
  static constexpr UINT kHandOverLimitMs = 5000;
  static constexpr UINT kHandOverRetryMs = 50;

  // Whether another instance of this user already runs; the exclusion mutex stays held by
  // this process until it ends. Fails (with the last error set) when the mutex cannot be
  // made: then nobody can tell, and this process must not become the running instance.
  HRESULT CheckAlreadyRunning(bool* alreadyRunning);
  bool IsServer() const { return isServer_; }

  // S_OK and the running instance's hub window, or E_FAIL when none answered.
  HRESULT FindOtherInstance(platform::RemoteWindow* window);
  // Finds the running instance and hands the command line over, trying again until the
  // running instance has taken it or limitMs ran out (then the failure's HRESULT).
  HRESULT HandOver(std::u16string_view commandLine, UINT limitMs = kHandOverLimitMs);
  // S_OK once the running instance has taken the command line; ERROR_TIMEOUT's HRESULT
  // when it was sent but not confirmed, ERROR_CONNECTION_REFUSED's when it surely did not arrive.
  HRESULT SendCommandLine(std::u16string_view commandLine, const platform::RemoteWindow& target,
                          UINT timeoutMs = kHandOverLimitMs);
  // The command line of a received copy-data block.
  HRESULT RetrieveCommandLine(const COPYDATASTRUCT* block, std::u16string* commandLine) const;
  // The server answers the QueryServer question with its number; others with 0. Safe on
  // any thread: the hub's endpoint answers it from its own.
  LRESULT OnQueryServer(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) const;

  // A kernel object name of the given scope: 1 machine, 2 desktop, 3 logon session, 4 user.
  static HRESULT CreateExclusionName(std::u16string* name, std::u16string_view base, int scope);

 private:
  std::atomic<bool> isServer_{false};
  std::unique_ptr<platform::NamedMutex> exclusionMutex_;
};
