#pragma once

#include <algorithm>
#include <vector>

#include "rtl/locks.h"

namespace kiv::rtl {

// A list of object references with its own re-entrant lock. LockList answers the
// inner list and must be paired with UnlockList (use ThreadList::Locked); Add and
// Remove lock by themselves. The list never owns its items.
template <class T>
class ThreadList {
 public:
  virtual ~ThreadList() = default;

  std::vector<T*>& LockList() {
    lock_.Enter();
    return items_;
  }
  void UnlockList() { lock_.Leave(); }

  // Adds the item unless it is already in the list.
  void Add(T* AItem) {
    CriticalSection::Guard guard(lock_);
    if (std::find(items_.begin(), items_.end(), AItem) == items_.end()) items_.push_back(AItem);
  }
  // Takes the item out when it is there.
  virtual void Remove(T* AItem) {
    CriticalSection::Guard guard(lock_);
    items_.erase(std::remove(items_.begin(), items_.end(), AItem), items_.end());
  }
  int Count() {
    CriticalSection::Guard guard(lock_);
    return static_cast<int>(items_.size());
  }

  // Holds the list's lock for its lifetime and gives access to the items.
  class Locked {
   public:
    explicit Locked(ThreadList& AList) : list_(AList), items_(AList.LockList()) {}
    ~Locked() { list_.UnlockList(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    std::vector<T*>& operator*() { return items_; }
    std::vector<T*>* operator->() { return &items_; }

   private:
    ThreadList& list_;
    std::vector<T*>& items_;
  };

 protected:
  // For derived lists that wait on a condition under the list's own lock.
  CriticalSection& ListLock() { return lock_; }
  std::vector<T*>& Items() { return items_; }

 private:
  CriticalSection lock_;
  std::vector<T*> items_;
};

}  // namespace kiv::rtl
