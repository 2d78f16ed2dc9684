#pragma once
// What the plugin manager needs from the hub above it: the signed-in user's work queue and
// account data. Called from the plugins' threads, so the hub guards both.
#include "core/RefCounted.h"
#include "sdk/KeloPluginInterface.h"

class CKeloWorkQueue;

class IPluginManagerSite {
 public:
  // The work queue of the signed-in user, or none while signed out.
  virtual RefPtr<CKeloWorkQueue> GetWorkQueue() = 0;
  // Adds a copy of every field of the user's data to the bag.
  virtual HRESULT CopyUserData(IKeloData* into) = 0;
  // Every field of prefs replaces the same field of the user's data.
  virtual HRESULT SetUserData(const IKeloData* prefs) = 0;

 protected:
  ~IPluginManagerSite() = default;
};
