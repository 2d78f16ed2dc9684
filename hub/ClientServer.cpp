/*
 * Decides which process is the user's running instance and lets later starts pass their command
 * line to it. CheckAlreadyRunning creates the per-user named mutex, and only its creator becomes
 * the server that answers QueryServer with that message's own number. A later start calls
 * HandOver, which repeats FindOtherInstance (ask every published window) and SendCommandLine (a
 * copy-data block with a timeout) until one send is taken, is unconfirmed, or the deadline passes.
 * The running instance turns a received block back into text with RetrieveCommandLine.
 */
#include "hub/ClientServer.h"

#include "core/KeloMessages.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "platform/kernel/LastError.h"
#include "platform/kernel/UserIdentity.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

using platform::UserIdentity;

// Scope 2 appends "-" and the desktop name, or "-Win9x" when that is empty. Scope 3 appends the
// 64-bit logon session id as 16 lowercase hex digits: session 0x100000ABC gives
// "-0000000100000abc". Scope 4 appends domain and login name, or nothing without a login name.
// Scope 1 or any other number, or a session id that cannot be read, leaves the base unchanged.
HRESULT CClientServer::CreateExclusionName(std::u16string* name, std::u16string_view base, int scope) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr);
  if (!name) return hr = E_POINTER;
  *name = base;
  switch (scope) {
    case 2: {
      const std::u16string desktop = UserIdentity::DesktopName();
      *name += desktop.empty() ? std::u16string(u"-Win9x") : u"-" + desktop;
      break;
    }
    case 3: {
      uint64_t session = 0;
      if (UserIdentity::LogonSessionId(&session)) {
        char text[32];
        std::snprintf(text, sizeof text, "-%08x%08x", unsigned(session >> 32), unsigned(session & 0xFFFFFFFFu));
        for (const char* p = text; *p; ++p) name->push_back(static_cast<char16_t>(*p));
      }
      break;
    }
    case 4: {
      const std::u16string user = UserIdentity::LoginName();
      if (!user.empty()) *name += u"-" + UserIdentity::DomainName() + u"-" + user;
      break;
    }
    default:
      break;
  }
  return hr;
}

HRESULT CClientServer::CheckAlreadyRunning(bool* alreadyRunning) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!alreadyRunning) return hr = E_POINTER;
  *alreadyRunning = false;
  isServer_ = false;
  std::u16string name;
  // Scope 4 makes the mutex per user, so each user on the machine gets their own running instance.
  CreateExclusionName(&name, kExclusionBase, 4);
  exclusionMutex_ = platform::NamedMutex::Create(name, true);
  if (!exclusionMutex_) return hr = platform::HResultFromLastError();
  *alreadyRunning = platform::GetLastError() == ERROR_ALREADY_EXISTS;
  isServer_ = !*alreadyRunning;
  return hr;
}

HRESULT CClientServer::FindOtherInstance(platform::RemoteWindow* window) {
  HRESULT hr = E_FAIL;
  CTraceFrame frame(&hr, this);
  if (!window) return hr = E_POINTER;
  // Only a window that answers with the QueryServer number itself is taken. A non-server instance
  // answers 0 and is skipped. A window that does not answer within kQueryTimeoutMs is passed over,
  // and the first match ends the search.
  for (const auto& candidate : platform::RemoteWindows::Enumerate()) {
    LRESULT answer = 0;
    if (platform::RemoteWindows::SendMessageTimeout(candidate, KeloMessages::QueryServer, 0, 0, kQueryTimeoutMs,
                                                    &answer) &&
        answer == static_cast<LRESULT>(KeloMessages::QueryServer)) {
      *window = candidate;
      return hr = S_OK;
    }
  }
  return hr;
}

HRESULT CClientServer::HandOver(std::u16string_view commandLine, UINT limitMs) {
  HRESULT hr = E_FAIL;
  CTraceFrame frame(&hr, this);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    platform::RemoteWindow running;
    if (SUCCEEDED(hr = FindOtherInstance(&running))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Each send gets the time left before the deadline, but never less than kQueryTimeoutMs:
      // with 30 ms left it still gets 200 ms.
      hr = SendCommandLine(commandLine, running, UINT(std::max<int64_t>(left.count(), kQueryTimeoutMs)));
      // A line sent but not confirmed may have arrived: sending it again could serve it twice.
      if (SUCCEEDED(hr) || hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) return hr;
    }
    // At the deadline the last failure is returned: E_FAIL when no window answered, otherwise the
    // send's error.
    if (std::chrono::steady_clock::now() >= deadline) return hr;
    std::this_thread::sleep_for(std::chrono::milliseconds(kHandOverRetryMs));
  }
}

HRESULT CClientServer::SendCommandLine(std::u16string_view commandLine, const platform::RemoteWindow& target,
                                       UINT timeoutMs) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  COPYDATASTRUCT block;
  block.dwData = KeloMessages::QueryServer;
  block.cbData = static_cast<DWORD>(commandLine.size() * sizeof(char16_t));
  // No terminating NUL is sent, and cbData counts bytes: a 10-character line is 20 bytes.
  block.lpData = commandLine.data();
  // Windows would wait without limit; a hung running instance must not hang this process.
  if (!platform::RemoteWindows::SendCopyData(target, block, timeoutMs, nullptr)) {
    hr = HRESULT_FROM_WIN32(platform::GetLastError());
    TraceMessage(3, "CClientServer::SendCommandLine: the running instance did not take the command line");
  }
  return hr;
}

HRESULT CClientServer::RetrieveCommandLine(const COPYDATASTRUCT* block, std::u16string* commandLine) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!commandLine || !block) return hr = E_POINTER;
  // Blocks tagged with any other value are not command lines from SendCommandLine and are refused.
  if (block->dwData != KeloMessages::QueryServer) return hr = E_FAIL;
  if (block->cbData > 0 && !block->lpData) return hr = E_POINTER;
  // An odd byte count leaves half a character, which is dropped.
  const size_t characters = block->cbData / sizeof(char16_t);
  commandLine->resize(characters);
  if (characters) std::memcpy(commandLine->data(), block->lpData, characters * sizeof(char16_t));
  // The text ends at a NUL, as the string built from the block would.
  const size_t nul = commandLine->find(u'\0');
  if (nul != std::u16string::npos) commandLine->resize(nul);
  return hr;
}

LRESULT CClientServer::OnQueryServer(UINT, WPARAM, LPARAM, bool& handled) const {
  handled = true;
  // Stays false before CheckAlreadyRunning and in every later start, so those windows answer 0 and
  // FindOtherInstance never picks them.
  return isServer_ ? static_cast<LRESULT>(KeloMessages::QueryServer) : 0;
}
