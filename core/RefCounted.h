#pragma once
// Reference counting for objects that cross threads: created with a count of 1, the count
// changed atomically, destroyed by the release that takes it to 0. Whoever keeps or posts
// such an object takes a reference; the receiver releases it. RefPtr holds one reference.
#include "platform/WinTypes.h"

#include <atomic>
#include <cstdint>
#include <utility>

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);

class CRefCounted {
 public:
  // None of these objects answers an interface query.
  virtual HRESULT QueryInterface(const void* /*iid*/, void** object) {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  virtual uint32_t AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  virtual uint32_t Release() {
    const uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  CRefCounted() = default;
  virtual ~CRefCounted() = default;
  CRefCounted(const CRefCounted&) = delete;
  CRefCounted& operator=(const CRefCounted&) = delete;

 private:
  std::atomic<uint32_t> count_{1};
};

template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Takes over the reference the caller holds (a new object's first one).
  static RefPtr Adopt(T* object) {
    RefPtr p;
    p.object_ = object;
    return p;
  }
  // Takes a reference of its own.
  explicit RefPtr(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ~RefPtr() { reset(); }
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }
  // Hands the reference to the caller (to carry it in a message, say).
  T* Detach() { return std::exchange(object_, nullptr); }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};
