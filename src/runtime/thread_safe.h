#pragma once

#include <cstdint>

#include "rtl/locks.h"
#include "rtl/thread_list.h"

namespace kiv {

// The library's lock: re-entrant, no time-out.
class TKvCriticalSection : public rtl::CriticalSection {};

// Base of lock-guarded values: one lock per value.
class TKvThreadSafe {
 public:
  void LockValue() { Guard_.Enter(); }
  void UnlockValue() { Guard_.Leave(); }

 protected:
  TKvCriticalSection Guard_;
};

// A 32-bit counter changed under its lock. AddOne and SubtractOne answer the value
// before the change; leaving the 32-bit range raises rtl::EIntOverflow and changes
// nothing.
class TKvThreadSafeInteger : public TKvThreadSafe {
 public:
  std::int32_t Value();
  void SetValue(std::int32_t AValue);
  std::int32_t AddOne();
  std::int32_t SubtractOne();

 private:
  std::int32_t Value_ = 0;
};

// A locked list that may free its items when it is destroyed (FreesItems).
template <class T>
class TKvThreadSafeList : public rtl::ThreadList<T> {
 public:
  ~TKvThreadSafeList() override {
    if (!FreesItems_) return;
    typename rtl::ThreadList<T>::Locked items(*this);
    for (T* item : *items) delete item;
    items->clear();
  }

  bool FreesItems() const { return FreesItems_; }
  void SetFreesItems(bool AValue) { FreesItems_ = AValue; }

 private:
  bool FreesItems_ = false;
};

// Admission test: true when there is no list, otherwise whether it holds fewer
// than ACount items at the moment of asking. The answer may be stale at once; it
// is not a reservation.
template <class T>
bool HasFewerThan(rtl::ThreadList<T>* AList, std::int32_t ACount) {
  if (AList == nullptr) return true;
  return AList->Count() < ACount;
}

}  // namespace kiv
