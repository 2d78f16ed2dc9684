/*
 * ScriptedProtocol keeps every delivered byte in one buffer with a read position, so Read hands
 * out what has been delivered and not yet taken, E_PENDING once it has caught up, and S_FALSE
 * after Finish. Every report takes a reference to the sink under the lock and calls the sink only
 * after the lock is released, so a sink that reads back from inside a report does not wait on the
 * same lock. ScriptedProtocolClass keeps one reference to each protocol it makes and drops them in
 * its destructor, so the pointer from Last stays valid as long as the class lives.
 */
#pragma once
// A protocol that plays the system's HTTP protocol below the page filter, driven by the
// test step by step: each Deliver, Mime, Redirect or Finish reports to the sink on the
// calling thread, as the protocol's Continue would on the browser's thread. Offered as the
// class CLSID_HttpProtocol while a ScriptedProtocolClass lives.
#include "platform/com/ComRuntime.h"
#include "platform/urlmon/ProtocolInterfaces.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class ScriptedProtocol final : public IInternetProtocol {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    // Only IUnknown, IInternetProtocol and IInternetProtocolRoot are answered, all with the same
    // pointer.
    if (!(iid == IID_IUnknown) && !(iid == IID_IInternetProtocol) && !(iid == IID_IInternetProtocolRoot))
      return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IInternetProtocol*>(this);
    return S_OK;
  }
  // The count starts at 1: that is the reference made_ keeps, and the QueryInterface in
  // CreateInstance adds the caller's.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Keeps the sink with a reference and always answers E_PENDING; data reaches the sink only when
  // the test delivers it.
  HRESULT Start(const char16_t* url, IInternetProtocolSink* sink, IInternetBindInfo*, DWORD,
                HANDLE_PTR) override {
    std::lock_guard<std::mutex> guard(lock_);
    url_ = url;
    sink_ = sink;
    sink_->AddRef();
    return E_PENDING;
  }
  HRESULT Continue(PROTOCOLDATA*) override { return S_OK; }
  HRESULT Abort(HRESULT, DWORD) override { return S_OK; }
  HRESULT Terminate(DWORD) override {
    IInternetProtocolSink* sink = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The sink is taken out under the lock and released outside it; later reports find no sink
      // and are skipped.
      sink = std::exchange(sink_, nullptr);
      terminated_ = true;
    }
    if (sink) sink->Release();
    return S_OK;
  }
  HRESULT Suspend() override { return E_NOTIMPL; }
  HRESULT Resume() override { return E_NOTIMPL; }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    std::string more;
    HRESULT hr = S_OK;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++reads_;
      // Hands out at most what is delivered and not yet read; for example, with 10 bytes
      // delivered, 4 read and a size of 100, it copies 6 bytes and answers S_OK.
      const size_t n = std::min<size_t>(size, data_.size() - readAt_);
      std::memcpy(buffer, data_.data() + readAt_, n);
      readAt_ += n;
      *read = ULONG(n);
      // Nothing left means E_PENDING while more may come, and S_FALSE once Finish has run.
      if (n == 0) hr = finished_ ? S_FALSE : E_PENDING;
      // The pending bytes are taken only once, and they are delivered after the lock is released
      // because Deliver takes the same lock.
      if (reportInsideRead_ && !pendingInsideRead_.empty()) more.swap(pendingInsideRead_);
    }
    // Some protocols report new data from inside a read.
    if (!more.empty()) Deliver(more);
    return hr;
  }
  HRESULT Seek(int64_t, DWORD, uint64_t*) override { return E_FAIL; }
  HRESULT LockRequest(DWORD) override { return S_OK; }
  HRESULT UnlockRequest() override { return S_OK; }

  void Deliver(const std::string& bytes, DWORD extraFlags = 0) {
    IInternetProtocolSink* sink = nullptr;
    ULONG progress = 0;
    DWORD flags = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      data_ += bytes;
      progress = ULONG(data_.size());
      // Only the first delivery is marked as the first; progress is the total delivered so far and
      // the maximum is 0, meaning unknown.
      flags = (first_ ? BSCF_FIRSTDATANOTIFICATION : BSCF_INTERMEDIATEDATANOTIFICATION) | extraFlags;
      first_ = false;
      sink = Sink();
    }
    if (sink) {
      sink->ReportData(flags, progress, 0);
      sink->Release();
    }
  }
  void Progress(ULONG status, const std::u16string& text) {
    IInternetProtocolSink* sink = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      sink = Sink();
    }
    if (sink) {
      sink->ReportProgress(status, text.c_str());
      sink->Release();
    }
  }
  // The last data report and the result.
  void Finish() {
    IInternetProtocolSink* sink = nullptr;
    ULONG progress = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      finished_ = true;
      progress = ULONG(data_.size());
      sink = Sink();
    }
    if (sink) {
      // The last report gives the total as both progress and maximum, and is followed at once by a
      // successful result.
      sink->ReportData(BSCF_LASTDATANOTIFICATION | BSCF_DATAFULLYAVAILABLE, progress, progress);
      sink->ReportResult(S_OK, 0, nullptr);
      sink->Release();
    }
  }
  // The next read reports these bytes from inside itself.
  void DeliverInsideNextRead(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // Armed for one read only: that read swaps the bytes out and leaves nothing pending.
    reportInsideRead_ = true;
    pendingInsideRead_ = bytes;
  }
  // How much the reader above has taken.
  size_t Taken() {
    std::lock_guard<std::mutex> guard(lock_);
    return readAt_;
  }
  std::u16string Url() {
    std::lock_guard<std::mutex> guard(lock_);
    return url_;
  }

 private:
  ~ScriptedProtocol() {
    // Releases a sink that Terminate never took away.
    if (sink_) sink_->Release();
  }
  // Must be called with the lock held; the extra reference keeps the sink alive for the call made
  // after unlocking, and the caller releases it.
  IInternetProtocolSink* Sink() {
    if (sink_) sink_->AddRef();
    return sink_;
  }

  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  std::u16string url_;
  IInternetProtocolSink* sink_ = nullptr;
  std::string data_;
  size_t readAt_ = 0;
  bool first_ = true;
  bool finished_ = false;
  bool terminated_ = false;
  bool reportInsideRead_ = false;
  std::string pendingInsideRead_;
  int reads_ = 0;
};

// Offers ScriptedProtocol as the system's HTTP protocol and keeps every one it made.
class ScriptedProtocolClass final : public IClassFactory {
 public:
  // Registers itself as the class object for the HTTP protocol, so downloads get scripted
  // protocols while this object lives.
  ScriptedProtocolClass() { platform::ComRuntime::RegisterClassObject(CLSID_HttpProtocol, this, &cookie_); }
  ~ScriptedProtocolClass() {
    platform::ComRuntime::RevokeClassObject(cookie_);
    // Drops the reference that made_ held for each protocol; a protocol the filter still holds
    // stays alive until the filter releases it.
    for (ScriptedProtocol* p : made_) p->Release();
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Owned by the test fixture, so reference counts are fixed answers.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID iid, void** object) override {
    auto* p = new ScriptedProtocol;
    // The protocol's first reference stays with made_ so that Last can return it later.
    made_.push_back(p);
    return p->QueryInterface(iid, object);
  }
  HRESULT LockServer(int32_t) override { return S_OK; }

  // The newest protocol made.
  ScriptedProtocol* Last() { return made_.empty() ? nullptr : made_.back(); }
  size_t Count() const { return made_.size(); }

 private:
  DWORD cookie_ = 0;
  std::vector<ScriptedProtocol*> made_;
};
