#pragma once
// What the update manager needs from the application hub above it, which implements it.
// The manager calls it from its own thread: the hub carries what it shows over to the user
// interface's thread itself.
#include "updates/IUpdateUI.h"

#include <string>

class IUpdateManagerHost : public IUpdateUI {
 public:
  // The signed-in user's name, sent with every request; empty when nobody is signed in.
  virtual std::u16string GetUpdateUserName() = 0;
  // The check has ended (finished or failed): the wait view may close.
  virtual void UpdateCheckEnded(bool succeeded) = 0;

 protected:
  ~IUpdateManagerHost() = default;
};
