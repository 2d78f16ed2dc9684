#pragma once
// The interface through which a host hands an object it created (a browser helper object)
// its site, and takes it back (a null site) before letting go of the object.
#include "platform/com/Unknown.h"

// {FC4801A3-2BA9-11CF-A229-00AA003D7352}
constexpr IID IID_IObjectWithSite{
    0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};

struct IObjectWithSite : IUnknown {
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(REFIID iid, void** site) = 0;

 protected:
  ~IObjectWithSite() = default;
};
