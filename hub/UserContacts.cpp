#include "hub/UserContacts.h"

#include "core/TraceFrame.h"

HRESULT CUserContacts::Startup(IKeloPluginHost* host) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CUserContacts::Startup", &hr, this);
  host_ = host;
  return hr;
}

HRESULT CUserContacts::Shutdown() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CUserContacts::Shutdown", &hr, this);
  host_ = nullptr;
  return hr;
}

HRESULT CUserContacts::Reserved(void*) { return E_NOTIMPL; }

HRESULT CUserContacts::GetPluginInfo(IKeloData** info) {
  if (!info || !host_) return E_POINTER;
  HRESULT hr = host_->AllocData(info);
  if (SUCCEEDED(hr)) (*info)->Set(u"plugin-name", u"Address book", 0);
  return hr;
}

HRESULT CUserContacts::Thunk() { return S_OK; }
HRESULT CUserContacts::OnRequestComplete(int32_t, void*, int32_t, IKeloData*) { return S_OK; }
HRESULT CUserContacts::OnNotify(int32_t, void*) { return S_OK; }
