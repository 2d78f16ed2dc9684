#pragma once
// The address-book synchronisation, a plugin built into the hub. This is its least form
// so far: it joins and leaves the plugin host at sign-in and sign-out; keeping the address
// book in step with the service comes with the address-book work.
#include "plugins/KeloPluginInterface.h"

class CUserContacts : public IKeloPlugin {
 public:
  HRESULT Startup(IKeloPluginHost* host) override;
  HRESULT Shutdown() override;
  HRESULT Reserved(void* reserved) override;
  HRESULT GetPluginInfo(IKeloData** info) override;
  HRESULT Thunk() override;
  HRESULT OnRequestComplete(int32_t itemId, void* context, int32_t lastResult, IKeloData* result) override;
  HRESULT OnNotify(int32_t type, void* argument) override;

  bool IsStarted() const { return host_ != nullptr; }

 private:
  IKeloPluginHost* host_ = nullptr;
};
