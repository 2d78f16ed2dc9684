#pragma once
// Holds one reference to a reference-counted record store object (AddRef/Release).
#include <utility>

template <typename T>
class TesselPtr {
 public:
  TesselPtr() = default;
  // Takes over a reference that the caller already holds (a factory's or getter's result).
  static TesselPtr Adopt(T* object) {
    TesselPtr holder;
    holder.object_ = object;
    return holder;
  }
  TesselPtr(const TesselPtr& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  TesselPtr(TesselPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  TesselPtr& operator=(TesselPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~TesselPtr() { Reset(); }

  void Reset() {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  // The out-parameter of a call that hands out a new reference; drops the old one first.
  T** Receive() {
    Reset();
    return &object_;
  }
  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};
