/*
 * Keeps the process's list of namespace handlers, each with its lower-cased scheme and a factory
 * reference of its own, behind one mutex. StartDownload accepts only http and https. It takes a
 * newest-first snapshot of the matching factories from HandlersFor and asks each in turn outside
 * the lock. If none takes the URL, it starts the system's protocol. CoInternetGetSession hands out
 * the one session.
 */
#include "platform/urlmon/InternetSession.h"

#include "platform/com/ComRuntime.h"

namespace platform {
namespace {

// Only A–Z are folded; every other character stays as it is, so "HTTP" matches "http" and the rest
// must match exactly.
std::u16string LowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

// The scheme of a URL, lower case; empty when there is none.
std::u16string SchemeOf(std::u16string_view url) {
  const size_t colon = url.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return {};
  return LowerAscii(url.substr(0, colon));
}

}  // namespace

InternetSession& InternetSession::Instance() {
  // The session is never deleted, so the pointer CoInternetGetSession hands out stays valid until
  // the process ends.
  static auto* session = new InternetSession;
  return *session;
}

HRESULT InternetSession::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(iid == IID_IUnknown) && !(iid == IID_IInternetSession)) return E_NOINTERFACE;
  *object = static_cast<IInternetSession*>(this);
  return S_OK;
}

HRESULT InternetSession::RegisterNameSpace(IClassFactory* factory, REFCLSID, const char16_t* nameSpace, ULONG,
                                           const char16_t* const*, DWORD) {
  if (!factory || !nameSpace) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(lock_);
  // The reference is taken under the lock, in the same step as the entry is stored.
  factory->AddRef();
  handlers_.push_back({LowerAscii(nameSpace), factory});
  return S_OK;
}

HRESULT InternetSession::UnregisterNameSpace(IClassFactory* factory, const char16_t* nameSpace) {
  if (!factory || !nameSpace) return E_INVALIDARG;
  const std::u16string wanted = LowerAscii(nameSpace);
  IClassFactory* removed = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
      if (it->factory == factory && it->nameSpace == wanted) {
        removed = it->factory;
        // std::next(it).base() turns the reverse iterator into the forward iterator for the same
        // element, so the newest match is erased.
        handlers_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!removed) return E_INVALIDARG;
  // The reference is released after the lock is dropped, so whatever the factory does on its last
  // release does not run while lock_ is held.
  removed->Release();
  return S_OK;
}

std::vector<ComPtr<IClassFactory>> InternetSession::HandlersFor(const std::u16string& scheme) {
  std::vector<ComPtr<IClassFactory>> out;
  std::lock_guard<std::mutex> guard(lock_);
  // The list is walked from the end, so the newest registration comes first, in the order
  // StartDownload asks.
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it)
    if (it->nameSpace == scheme) out.emplace_back(it->factory);
  return out;
}

size_t InternetSession::HandlerCount(std::u16string_view nameSpace) {
  return HandlersFor(LowerAscii(nameSpace)).size();
}

HRESULT InternetSession::StartDownload(const char16_t* url, IInternetProtocolSink* sink,
                                       IInternetBindInfo* bindInfo, DWORD flags,
                                       ComPtr<IInternetProtocol>* protocol) {
  if (!url || !sink || !protocol) return E_POINTER;
  protocol->Reset();
  const std::u16string scheme = SchemeOf(url);
  if (scheme != u"http" && scheme != u"https") return INET_E_UNKNOWN_PROTOCOL;
  for (const ComPtr<IClassFactory>& factory : HandlersFor(scheme)) {
    ComPtr<IInternetProtocol> handler;
    if (FAILED(factory->CreateInstance(nullptr, IID_IInternetProtocol, handler.PutVoid()))) continue;
    const HRESULT hr = handler->Start(url, sink, bindInfo, flags, 0);
    if (hr == INET_E_USE_DEFAULT_PROTOCOLHANDLER) {
      handler->Terminate(0);
      continue;
    }
    // Any other failure is returned at once without asking the remaining handlers, and *protocol
    // stays empty.
    if (SUCCEEDED(hr) || hr == E_PENDING) *protocol = handler;
    return hr;
  }
  ComPtr<IInternetProtocol> system;
  HRESULT hr = CoCreateInstance(CLSID_HttpProtocol, nullptr, CLSCTX_INPROC_SERVER, IID_IInternetProtocol,
                                system.PutVoid());
  if (FAILED(hr)) return hr;
  hr = system->Start(url, sink, bindInfo, flags, 0);
  if (SUCCEEDED(hr) || hr == E_PENDING) *protocol = system;
  return hr;
}

}  // namespace platform

// The mode and reserved arguments are ignored.
HRESULT CoInternetGetSession(DWORD, IInternetSession** session, DWORD) {
  if (!session) return E_POINTER;
  *session = &platform::InternetSession::Instance();
  return S_OK;
}
