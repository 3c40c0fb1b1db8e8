#pragma once

#include <mutex>
#include <shared_mutex>

namespace kiv::rtl {

// A re-entrant lock: the thread that holds it may enter it again, and leaves it
// as often as it entered. Use it through CriticalSection::Guard.
class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

  class Guard {
   public:
    explicit Guard(CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
    ~Guard() { lock_.Leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CriticalSection& lock_;
  };

  // Lockable names, so std::unique_lock and std::scoped_lock accept it too.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

// Many readers or one writer. Not re-entrant: a thread must not take it twice.
class MultiReadExclusiveWrite {
 public:
  void BeginRead() { mutex_.lock_shared(); }
  void EndRead() { mutex_.unlock_shared(); }
  void BeginWrite() { mutex_.lock(); }
  void EndWrite() { mutex_.unlock(); }

  class ReadGuard {
   public:
    explicit ReadGuard(MultiReadExclusiveWrite& lock) : lock_(lock) { lock_.BeginRead(); }
    ~ReadGuard() { lock_.EndRead(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    MultiReadExclusiveWrite& lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(MultiReadExclusiveWrite& lock) : lock_(lock) { lock_.BeginWrite(); }
    ~WriteGuard() { lock_.EndWrite(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    MultiReadExclusiveWrite& lock_;
  };

 private:
  std::shared_mutex mutex_;
};

}  // namespace kiv::rtl
