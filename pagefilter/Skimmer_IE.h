#pragma once
// The page filter: one object per "http" download, between the browser and the system's
// HTTP protocol. While page analysis is switched on (the activator mutex exists) it routes
// an HTML page through the page processor, so that the browser reads the page with the
// "send to phone" links inserted; everything else passes through untouched.
#include "pagefilter/SkimmerInterfaces.h"
#include "pagefilter/Skimmer_IE_Sink.h"

class CSkimmer_IE final : public CSkimmer_IE_Sink, public ISkimmer_IE, public IInternetPriority {
 public:
  // How much one Read takes from the protocol below.
  static constexpr ULONG kReadPiece = 8192;
  // How much of the page the filter takes in ahead of what the browser has read: past it,
  // nothing more is read from below until the browser pulls what waits.
  static constexpr int64_t kMostAhead = 256 * 1024;

  static HRESULT Create(REFIID iid, void** object);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Start(const char16_t* url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo, DWORD flags,
                HANDLE_PTR reserved) override;
  HRESULT Continue(PROTOCOLDATA* data) override;
  HRESULT Abort(HRESULT reason, DWORD options) override;
  HRESULT Terminate(DWORD options) override;
  HRESULT Suspend() override;
  HRESULT Resume() override;
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override;
  HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) override;
  HRESULT LockRequest(DWORD options) override;
  HRESULT UnlockRequest() override;

  HRESULT SetPriority(LONG priority) override;
  HRESULT GetPriority(LONG* priority) override;

  // Whether the resident program has page analysis switched on.
  static bool ActivatorExists();
  // Addresses of images, which are never filtered.
  static bool HasImageSuffix(std::u16string_view url);

 private:
  CSkimmer_IE();
  ~CSkimmer_IE() override;

  HRESULT StartActive(const char16_t* url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo,
                      DWORD flags, HANDLE_PTR reserved);
  HRESULT ReadProcessable(void* buffer, ULONG size, ULONG* read);
  // Takes the next piece from below into the processor, the end of the stream included;
  // answers how many bytes came.
  ULONG TakeInFromBelow();
  HRESULT ReadDraining(void* buffer, ULONG size, ULONG* read);
  ComPtr<IInternetProtocol> Below();
  HRESULT BelowOrFail(ComPtr<IInternetProtocol>* below);
  HRESULT PriorityOrFail(ComPtr<IInternetPriority>* priority);
  void BecomeInactive();

  std::atomic<ULONG> refs_{1};
  bool endOfStreamSent_ = false;  // the browser's thread only
};
