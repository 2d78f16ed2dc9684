#pragma once
// The process's URL session: namespace handlers registered for a scheme stand in front of
// the scheme's own protocol. A download asks the newest handler first; a handler whose
// Start answers INET_E_USE_DEFAULT_PROTOCOLHANDLER is let go and the next one is asked,
// down to the system's protocol.
#include "platform/com/ComPtr.h"
#include "platform/urlmon/ProtocolInterfaces.h"

#include <mutex>
#include <string>
#include <vector>

constexpr HRESULT INET_E_UNKNOWN_PROTOCOL = static_cast<HRESULT>(0x800C000D);

namespace platform {

class InternetSession final : public IInternetSession {
 public:
  // The process's one session.
  static InternetSession& Instance();

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return 2; }  // lives as long as the process
  ULONG Release() override { return 1; }

  // Each registration holds its own reference to the factory; registering one factory
  // twice needs two withdrawals.
  HRESULT RegisterNameSpace(IClassFactory* factory, REFCLSID clsid, const char16_t* nameSpace,
                            ULONG patternCount, const char16_t* const* patterns, DWORD reserved) override;
  // Withdraws the newest registration of this factory for the namespace; E_INVALIDARG when
  // there is none.
  HRESULT UnregisterNameSpace(IClassFactory* factory, const char16_t* nameSpace) override;

  // Starts a download of the URL with the first protocol that takes it; *protocol holds the
  // started protocol on success (S_OK or E_PENDING).
  HRESULT StartDownload(const char16_t* url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo,
                        DWORD flags, ComPtr<IInternetProtocol>* protocol);
  // How many handlers are registered for the namespace.
  size_t HandlerCount(std::u16string_view nameSpace);

 private:
  InternetSession() = default;
  struct Handler {
    std::u16string nameSpace;  // lower case
    IClassFactory* factory;
  };
  std::vector<ComPtr<IClassFactory>> HandlersFor(const std::u16string& scheme);

  std::mutex lock_;
  std::vector<Handler> handlers_;
};

}  // namespace platform

// The name the browser's components know.
HRESULT CoInternetGetSession(DWORD mode, IInternetSession** session, DWORD reserved);
