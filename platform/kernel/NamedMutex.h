#pragma once
// Named mutexes that mark presence between processes. Each name is a lock file; whoever
// holds the mutex open holds a shared flock on it, so "the mutex exists" means "some live
// process holds it open" and a crashed process leaves nothing behind. Plain names live in
// the per-user runtime folder (only this user sees them), "Global\" names in a folder
// every account shares.
#include "platform/WinTypes.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class NamedMutex {
 public:
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // CreateMutexW: creates the mutex, or opens it when a live process already holds it, in
  // which case the last error is ERROR_ALREADY_EXISTS (ERROR_SUCCESS otherwise) and the
  // initial-owner request is ignored. Two processes creating one name at once never both
  // see it created. Null with the last error set on failure.
  static std::unique_ptr<NamedMutex> Create(std::u16string_view name, bool initialOwner);

  // OpenMutexW: null with ERROR_FILE_NOT_FOUND when no live process holds the name.
  static std::unique_ptr<NamedMutex> Open(std::u16string_view name);

  // Whether a live process holds the name, without opening it.
  static bool Exists(std::u16string_view name);

  bool IsOwned() const { return owned_; }

 private:
  NamedMutex(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

}  // namespace platform
