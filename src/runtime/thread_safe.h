#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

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

// A locked list of items that others own.
template <class T>
class TKvThreadSafeList : public rtl::ThreadList<T> {
 public:
  static constexpr bool FreesItems() { return false; }
};

// A locked list that owns its items: Add takes them, Remove frees one, and the
// list frees whatever is left when it goes.
template <class T>
class TKvThreadSafeObjectList : public rtl::ThreadList<T> {
 public:
  ~TKvThreadSafeObjectList() override { Clear(); }

  static constexpr bool FreesItems() { return true; }

  void Add(std::unique_ptr<T> AItem) { rtl::ThreadList<T>::Add(AItem.release()); }
  void Remove(T* AItem) override {
    rtl::CriticalSection::Guard guard(this->ListLock());
    const auto found = std::find(this->Items().begin(), this->Items().end(), AItem);
    if (found == this->Items().end()) return;
    this->Items().erase(found);
    delete AItem;
  }
  void Clear() {
    typename rtl::ThreadList<T>::Locked items(*this);
    while (!items->empty()) {
      std::unique_ptr<T> last(items->back());
      items->pop_back();
    }
  }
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
