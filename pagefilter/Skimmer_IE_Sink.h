#pragma once
// The page filter's sink face, and the state it shares with the filter (CSkimmer_IE): the
// protocol below reports here, and what the page processor can release is reported on to
// the browser. The browser's thread makes every call except DoCPR, which the heartbeat's
// thread makes; the processor has its own lock, the counters are atomic, and the browser's
// interfaces have a lock of their own.
#include "analysis/KeloBrain.h"
#include "pagefilter/Skimmer_IE_Heartbeat.h"
#include "platform/com/ComPtr.h"
#include "platform/urlmon/ProtocolInterfaces.h"

#include <atomic>
#include <mutex>
#include <string>

class CSkimmer_IE_Sink : public IInternetProtocolSink {
 public:
  HRESULT Switch(PROTOCOLDATA* data) override;
  HRESULT ReportProgress(ULONG status, const char16_t* text) override;
  HRESULT ReportData(DWORD flags, ULONG progress, ULONG progressMax) override;
  HRESULT ReportResult(HRESULT result, DWORD error, const char16_t* text) override;

  // Rescues a page whose browser stopped reading: the rest flows unfiltered.
  HRESULT DoCPR();

 protected:
  CSkimmer_IE_Sink() = default;
  virtual ~CSkimmer_IE_Sink();

  // The data report that tells the browser a read will give more.
  static constexpr DWORD kMoreWaitsFlags = BSCF_INTERMEDIATEDATANOTIFICATION | BSCF_AVAILABLEDATASIZEUNKNOWN;

  // The browser's sink, or E_POINTER with the trace line when there is none (yet, or any more).
  HRESULT BrowserSinkOrFail(ComPtr<IInternetProtocolSink>* sink);
  // Tells the browser how far it can read: what has gone out and what is ready, or one
  // byte more, so that its read brings the next piece in. Not re-entered.
  HRESULT ReportToBrowser(DWORD flags, ULONG progressMax);
  void KillHeartbeat();
  void DestroyHeartbeat();

  std::atomic<bool> active_{false};
  std::atomic<bool> lastData_{false};
  std::atomic<bool> inReportData_{false};
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<uint64_t> bytesReported_{0};
  std::atomic<uint64_t> bytesReturned_{0};
  CKeloBrain brain_;
  std::u16string url_;  // the browser's thread only
  CSkimmer_IE_Heartbeat* heartbeat_ = nullptr;

  std::mutex interfacesLock_;
  ComPtr<IInternetProtocol> below_;
  ComPtr<IInternetProtocolSink> spInternetProtocolSink_;
  ComPtr<IInternetBindInfo> spInternetBindInfo_;
  ComPtr<IServiceProvider> spServiceProvider_;
  ComPtr<IInternetPriority> spInternetPriority_;
};
