#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>

namespace kiv::rtl {

enum class TThreadPriority {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// An operating-system thread (pthread) with an explicit stack size that runs
// Execute once. Created suspended, it has no OS thread until Resume. Terminate
// only sets a flag that Execute is expected to look at; a running thread that
// needs to wait for a signal waits on a condition of its own class.
//
// Lifetime: either the owner destroys the object after WaitFor, or the thread is
// FreeOnTerminate and deletes itself when Execute returns (the only object in the
// library that deletes itself). Destroying a thread whose Execute is still running
// on another thread first terminates, resumes and joins it, but a derived class
// must not rely on that: its own members are already gone by then.
class Thread {
 public:
  // Small enough that thousands of connection threads cost little to create,
  // large enough for the request cycle; sanitizer builds need more.
  static constexpr std::size_t kDefaultStackSize =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      1024 * 1024;
#else
      256 * 1024;
#endif

  explicit Thread(bool ACreateSuspended, std::size_t AStackSize = kDefaultStackSize);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the OS thread of a suspended thread; does nothing afterwards.
  void Resume();
  // Whether the OS thread has not been started yet.
  bool Suspended() const;

  void Terminate();
  bool Terminated() const;
  // Whether Execute has returned.
  bool Finished() const;
  // Waits until Execute has returned. A thread that never started returns at once.
  void WaitFor();

  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool AValue);

  // Best effort: Linux lets an unprivileged process lower a thread's priority but
  // not raise it; a refused change is ignored.
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority APriority);

  // Whether the caller runs on this thread.
  bool IsCurrentThread() const;

 protected:
  virtual void Execute() = 0;

 private:
  static void* Run(void* AThread);
  void ApplyPriority();

  mutable std::mutex mutex_;
  std::size_t stack_size_;
  pthread_t handle_{};
  pid_t tid_ = 0;
  bool created_ = false;
  bool joined_ = false;
  bool suspended_;
  bool terminated_ = false;
  bool finished_ = false;
  bool free_on_terminate_ = false;
  TThreadPriority priority_ = TThreadPriority::tpNormal;
};

}  // namespace kiv::rtl
