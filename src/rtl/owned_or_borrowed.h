#pragma once

#include <memory>
#include <utility>

namespace kiv::rtl {

// A reference to an object that is either owned (freed with the holder, or when
// it is replaced) or borrowed from whoever owns it. For properties that hold an
// object made for them or one handed in by a caller: the ownership lives in the
// type, not in a flag beside a raw pointer. Replacing clears the reference
// before the old object is freed, so nothing reaches a half-freed object through it.
template <class T>
class OwnedOrBorrowed {
 public:
  OwnedOrBorrowed() = default;
  OwnedOrBorrowed(const OwnedOrBorrowed&) = delete;
  OwnedOrBorrowed& operator=(const OwnedOrBorrowed&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool Owned() const { return owned_ != nullptr; }

  void Borrow(T* AObject) { Replace(AObject, nullptr); }
  void Own(std::unique_ptr<T> AObject) {
    T* object = AObject.get();
    Replace(object, std::move(AObject));
  }
  void Reset() { Replace(nullptr, nullptr); }
  // Takes ownership of the object held, or gives it up (the caller then answers
  // for freeing it).
  void SetOwned(bool AValue) {
    if (AValue && owned_ == nullptr) owned_.reset(object_);
    if (!AValue) static_cast<void>(owned_.release());
  }

 private:
  void Replace(T* AObject, std::unique_ptr<T> AOwned) {
    std::unique_ptr<T> old = std::move(owned_);
    object_ = nullptr;
    old.reset();
    owned_ = std::move(AOwned);
    object_ = AObject;
  }

  T* object_ = nullptr;
  std::unique_ptr<T> owned_;
};

}  // namespace kiv::rtl
