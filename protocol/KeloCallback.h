#pragma once
// What receives the response to a request: any counted object with OnKeloResponse. The
// API worker calls it on its own thread, exactly once per request that has a callback.
#include "core/RefCounted.h"

class CKeloResponse;

class IKeloCallback : public CRefCounted {
 public:
  virtual HRESULT OnKeloResponse(int32_t cookie, CKeloResponse* response) = 0;
};
