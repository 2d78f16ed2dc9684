#pragma once
// What the update manager needs from the application hub above it, which implements it.
// The manager's present form asks nothing of its host yet: the operations come with the
// check and install that need them, so the manager never names the hub itself.
class IUpdateManagerHost {
 protected:
  ~IUpdateManagerHost() = default;
};
