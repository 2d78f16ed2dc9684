#pragma once
// The pluggable-protocol interfaces through which a browser downloads a URL: the browser
// starts a protocol object with its sink and bind information, the protocol reports
// progress and data to the sink, and the browser reads the data from the protocol.
// Notifications that arrive on a protocol's own thread travel to the browser's thread
// through the sink's Switch; the browser hands them back through Continue there.
#include "platform/com/Unknown.h"

#include <string>

using HANDLE_PTR = uintptr_t;

// {662195C6-7F03-4A6C-BB86-C65F68B16BA2}
constexpr IID IID_IInternetProtocolRoot{
    0x662195C6, 0x7F03, 0x4A6C, {0xBB, 0x86, 0xC6, 0x5F, 0x68, 0xB1, 0x6B, 0xA2}};
// {67AF16D1-BBA5-4A3D-A855-4BCDFDA01776}
constexpr IID IID_IInternetProtocol{
    0x67AF16D1, 0xBBA5, 0x4A3D, {0xA8, 0x55, 0x4B, 0xCD, 0xFD, 0xA0, 0x17, 0x76}};
// {EBB8E7AB-9749-4B70-9A9F-DA28098BDCE1}
constexpr IID IID_IInternetProtocolSink{
    0xEBB8E7AB, 0x9749, 0x4B70, {0x9A, 0x9F, 0xDA, 0x28, 0x09, 0x8B, 0xDC, 0xE1}};
// {440E239F-19BD-4584-B65C-90CF25A93A2F}
constexpr IID IID_IInternetBindInfo{
    0x440E239F, 0x19BD, 0x4584, {0xB6, 0x5C, 0x90, 0xCF, 0x25, 0xA9, 0x3A, 0x2F}};
// {3A763061-0F49-4FEF-A362-4D793484DBCC}
constexpr IID IID_IServiceProvider{
    0x3A763061, 0x0F49, 0x4FEF, {0xA3, 0x62, 0x4D, 0x79, 0x34, 0x84, 0xDB, 0xCC}};
// {ECBFD4C1-516F-45EC-BD79-3D6E3698EA5D}
constexpr IID IID_IInternetPriority{
    0xECBFD4C1, 0x516F, 0x45EC, {0xBD, 0x79, 0x3D, 0x6E, 0x36, 0x98, 0xEA, 0x5D}};
// {3FBF6689-96C6-40BB-96F7-E1E74CF48170}
constexpr IID IID_IHttpNegotiate{
    0x3FBF6689, 0x96C6, 0x40BB, {0x96, 0xF7, 0xE1, 0xE7, 0x4C, 0xF4, 0x81, 0x70}};
// {44418017-E9B9-4107-BCAD-CA2BC29010CC}
constexpr IID IID_IInternetSession{
    0x44418017, 0xE9B9, 0x4107, {0xBC, 0xAD, 0xCA, 0x2B, 0xC2, 0x90, 0x10, 0xCC}};

// The system's protocol for "http": {79EAC9E2-BAF9-11CE-8C82-00AA004BA90B}.
constexpr CLSID CLSID_HttpProtocol{
    0x79EAC9E2, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

constexpr HRESULT INET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x800C0004);
constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x800C0005);
constexpr HRESULT INET_E_DATA_NOT_AVAILABLE = static_cast<HRESULT>(0x800C0007);
constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008);
constexpr HRESULT INET_E_CONNECTION_TIMEOUT = static_cast<HRESULT>(0x800C000B);
constexpr HRESULT INET_E_INVALID_URL = static_cast<HRESULT>(0x800C0002);
constexpr HRESULT INET_E_USE_DEFAULT_PROTOCOLHANDLER = static_cast<HRESULT>(0x800C0011);

// Progress codes (ReportProgress).
constexpr ULONG BINDSTATUS_REDIRECTING = 3;
constexpr ULONG BINDSTATUS_BEGINDOWNLOADDATA = 4;
constexpr ULONG BINDSTATUS_MIMETYPEAVAILABLE = 13;
constexpr ULONG BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE = 22;

// Data report flags (ReportData).
constexpr DWORD BSCF_FIRSTDATANOTIFICATION = 0x01;
constexpr DWORD BSCF_INTERMEDIATEDATANOTIFICATION = 0x02;
constexpr DWORD BSCF_LASTDATANOTIFICATION = 0x04;
constexpr DWORD BSCF_DATAFULLYAVAILABLE = 0x08;
constexpr DWORD BSCF_AVAILABLEDATASIZEUNKNOWN = 0x10;

// Bind options (BINDINFO::options).
constexpr DWORD BINDINFO_OPTIONS_DISABLEAUTOREDIRECTS = 0x00000010;

// What a Switch carries back to the browser's thread; the protocol owns pData.
struct PROTOCOLDATA {
  DWORD grfFlags = 0;
  DWORD dwState = 0;
  void* pData = nullptr;
  ULONG cbData = 0;
};

struct BINDINFO {
  ULONG cbSize = sizeof(BINDINFO);
  DWORD options = 0;
};

struct IInternetProtocolSink;
struct IInternetBindInfo;

struct IInternetProtocolRoot : IUnknown {
  virtual HRESULT Start(const char16_t* url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo,
                        DWORD flags, HANDLE_PTR reserved) = 0;
  virtual HRESULT Continue(PROTOCOLDATA* data) = 0;
  virtual HRESULT Abort(HRESULT reason, DWORD options) = 0;
  virtual HRESULT Terminate(DWORD options) = 0;
  virtual HRESULT Suspend() = 0;
  virtual HRESULT Resume() = 0;

 protected:
  ~IInternetProtocolRoot() = default;
};

struct IInternetProtocol : IInternetProtocolRoot {
  // S_OK with bytes, E_PENDING while more is to come, S_FALSE at the end.
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) = 0;
  virtual HRESULT LockRequest(DWORD options) = 0;
  virtual HRESULT UnlockRequest() = 0;

 protected:
  ~IInternetProtocol() = default;
};

struct IInternetProtocolSink : IUnknown {
  virtual HRESULT Switch(PROTOCOLDATA* data) = 0;
  virtual HRESULT ReportProgress(ULONG status, const char16_t* text) = 0;
  virtual HRESULT ReportData(DWORD flags, ULONG progress, ULONG progressMax) = 0;
  virtual HRESULT ReportResult(HRESULT result, DWORD error, const char16_t* text) = 0;

 protected:
  ~IInternetProtocolSink() = default;
};

struct IInternetBindInfo : IUnknown {
  virtual HRESULT GetBindInfo(DWORD* bindFlags, BINDINFO* info) = 0;
  virtual HRESULT GetBindString(ULONG type, std::u16string* text) = 0;

 protected:
  ~IInternetBindInfo() = default;
};

struct IServiceProvider : IUnknown {
  virtual HRESULT QueryService(const GUID& service, REFIID iid, void** object) = 0;

 protected:
  ~IServiceProvider() = default;
};

struct IInternetPriority : IUnknown {
  virtual HRESULT SetPriority(LONG priority) = 0;
  virtual HRESULT GetPriority(LONG* priority) = 0;

 protected:
  ~IInternetPriority() = default;
};

// The request's and the answer's headers, between the browser and an HTTP protocol. Header
// blocks are "Name: value" lines, each ending in CR LF.
struct IHttpNegotiate : IUnknown {
  virtual HRESULT BeginningTransaction(const char16_t* url, const char16_t* headers, DWORD reserved,
                                       std::u16string* additionalHeaders) = 0;
  // The status line's code and the answer's header block.
  virtual HRESULT OnResponse(DWORD code, const char16_t* responseHeaders, const char16_t* requestHeaders,
                             std::u16string* additionalRequestHeaders) = 0;

 protected:
  ~IHttpNegotiate() = default;
};

struct IInternetSession : IUnknown {
  virtual HRESULT RegisterNameSpace(IClassFactory* factory, REFCLSID clsid, const char16_t* nameSpace,
                                    ULONG patternCount, const char16_t* const* patterns, DWORD reserved) = 0;
  virtual HRESULT UnregisterNameSpace(IClassFactory* factory, const char16_t* nameSpace) = 0;

 protected:
  ~IInternetSession() = default;
};
