/*
 * Tests the scheme-to-handler registry reached through CoInternetGetSession. RecordingFactory acts
 * both as class factory and as protocol: CreateInstance hands back the same object, whose Start
 * records the URL and returns a fixed result. That lets a test see which registered handlers a
 * ProtocolClient tried, and in what order. The first test registers two http handlers, checks that
 * the newest, which declines, falls through to the older one, and then checks withdrawal and
 * reference counts. The second shows that a URL whose scheme has no handler, or that has no scheme
 * at all, is refused.
 */
#include "platform/urlmon/InternetSession.h"
#include "platform/urlmon/ProtocolClient.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using platform::InternetSession;
using platform::ProtocolClient;

namespace {

// A handler whose protocols note the URLs they were started with and answer with a fixed
// result; the session's fallback decides what happens next.
class RecordingFactory final : public IClassFactory, public IInternetProtocol {
 public:
  explicit RecordingFactory(HRESULT startResult) : startResult_(startResult) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    // Each interface gets the pointer of its own base class, since the two bases sit at different
    // addresses within the object.
    if (iid == IID_IClassFactory || iid == IID_IUnknown)
      *object = static_cast<IClassFactory*>(this);
    else if (iid == IID_IInternetProtocol || iid == IID_IInternetProtocolRoot)
      *object = static_cast<IInternetProtocol*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Never deletes, because the object lives on the test's stack; the count only lets the test
  // check the session's references.
  ULONG Release() override { return --refs; }
  // Returns the same object, so the protocol the client starts is the factory that was registered.
  HRESULT CreateInstance(IUnknown*, REFIID iid, void** object) override {
    return QueryInterface(iid, object);
  }
  HRESULT LockServer(int32_t) override { return S_OK; }
  HRESULT Start(const char16_t* url, IInternetProtocolSink*, IInternetBindInfo*, DWORD, HANDLE_PTR) override {
    started.push_back(url);
    return startResult_;
  }
  HRESULT Continue(PROTOCOLDATA*) override { return S_OK; }
  HRESULT Abort(HRESULT, DWORD) override { return S_OK; }
  HRESULT Terminate(DWORD) override { return S_OK; }
  HRESULT Suspend() override { return S_OK; }
  HRESULT Resume() override { return S_OK; }
  // S_FALSE with zero bytes read means there is no data and the stream is over.
  HRESULT Read(void*, ULONG, ULONG* read) override {
    *read = 0;
    return S_FALSE;
  }
  HRESULT Seek(int64_t, DWORD, uint64_t*) override { return E_FAIL; }
  HRESULT LockRequest(DWORD) override { return S_OK; }
  HRESULT UnlockRequest() override { return S_OK; }

  // Starts at 1 for the stack owner, so 2 means the session holds exactly one reference.
  ULONG refs = 1;
  std::vector<std::u16string> started;

 private:
  HRESULT startResult_;
};

TEST(InternetSession, NewestHandlerFirstAndADecliningOneFallsThrough) {
  // INET_E_USE_DEFAULT_PROTOCOLHANDLER is the answer by which a handler passes the URL on to the
  // next one.
  RecordingFactory taking(S_OK), declining(INET_E_USE_DEFAULT_PROTOCOLHANDLER);
  IInternetSession* session = nullptr;
  ASSERT_EQ(CoInternetGetSession(0, &session, 0), S_OK);
  ASSERT_EQ(session->RegisterNameSpace(&taking, GUID_NULL, u"http", 0, nullptr, 0), S_OK);
  // Registered as "HTTP" yet tried for an http URL and later withdrawn as "http": the session
  // matches schemes regardless of case.
  ASSERT_EQ(session->RegisterNameSpace(&declining, GUID_NULL, u"HTTP", 0, nullptr, 0), S_OK);
  EXPECT_EQ(taking.refs, 2u);

  ComPtr<ProtocolClient> client = ProtocolClient::Create();
  EXPECT_EQ(client->Start(u"http://127.0.0.1:1/page"), S_OK);
  // The handler registered last is tried first; because it declines, the older one gets the same
  // URL.
  EXPECT_EQ(declining.started, std::vector<std::u16string>{u"http://127.0.0.1:1/page"});
  EXPECT_EQ(taking.started, std::vector<std::u16string>{u"http://127.0.0.1:1/page"});
  client->Terminate();

  // Withdrawing one handler leaves the other in place; a second withdrawal finds nothing.
  EXPECT_EQ(session->UnregisterNameSpace(&taking, u"http"), S_OK);
  EXPECT_EQ(taking.refs, 1u);
  // The pair has already been removed, so there is nothing to withdraw the second time.
  EXPECT_EQ(session->UnregisterNameSpace(&taking, u"http"), E_INVALIDARG);
  EXPECT_EQ(InternetSession::Instance().HandlerCount(u"http"), 1u);
  EXPECT_EQ(session->UnregisterNameSpace(&declining, u"http"), S_OK);
  EXPECT_EQ(InternetSession::Instance().HandlerCount(u"http"), 0u);
  // Each withdrawal gives back the session's reference, leaving only the stack owner's.
  EXPECT_EQ(declining.refs, 1u);
}

TEST(InternetSession, UnknownSchemesAreRefused) {
  ComPtr<ProtocolClient> client = ProtocolClient::Create();
  EXPECT_EQ(client->Start(u"ftp://127.0.0.1/"), INET_E_UNKNOWN_PROTOCOL);
  // Text without a scheme is refused with the same result as an unknown scheme.
  EXPECT_EQ(client->Start(u"no scheme"), INET_E_UNKNOWN_PROTOCOL);
}

}  // namespace
