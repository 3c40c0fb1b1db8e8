/*
 * Wraps a pthread that runs Execute once on a stack of the requested size, with one mutex guarding
 * every flag. Resume creates the OS thread. Its entry point, Run, records the kernel thread id,
 * applies a priority other than normal, and runs Execute while swallowing any exception. Run then
 * marks the thread finished and, for a free-on-terminate thread, detaches and deletes the object.
 * WaitFor joins at most once, recorded in joined_, so the destructor and explicit callers never
 * join the same handle twice.
 */
#include "rtl/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rtl/exception.h"

namespace kiv::rtl {

// suspended_ starts true whatever ACreateSuspended is, so that Resume here passes its guard and
// creates the OS thread.
Thread::Thread(bool ACreateSuspended, std::size_t AStackSize)
    : stack_size_(AStackSize), suspended_(true) {
  if (!ACreateSuspended) Resume();
}

Thread::~Thread() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Skips the join when no OS thread exists, when it was joined already, or when the destructor
  // runs on the thread itself (Run deleting a free-on-terminate object), since a thread cannot
  // join itself.
  if (!created_ || joined_ || IsCurrentThread()) return;
  terminated_ = true;
  // WaitFor takes the same non-recursive mutex, so the lock must be released first.
  lock.unlock();
  WaitFor();
}

void Thread::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!suspended_) return;
  suspended_ = false;
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, stack_size_);
  // Resume holds the lock until created_ is set, and Run locks first thing, so Run never sees a
  // half-recorded handle.
  const int error = ::pthread_create(&handle_, &attributes, &Thread::Run, this);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    // A failed creation returns to suspended with created_ still false, so a later Resume can try
    // again.
    suspended_ = true;
    throw Exception("Thread creation error: " + std::string(std::strerror(error)));
  }
  created_ = true;
}

bool Thread::Suspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspended_;
}

void Thread::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  terminated_ = true;
}

bool Thread::Terminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

bool Thread::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void Thread::WaitFor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_ || joined_) return;
    KV_CHECK(!IsCurrentThread());
    joined_ = true;
  }
  ::pthread_join(handle_, nullptr);
}

bool Thread::FreeOnTerminate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_on_terminate_;
}

void Thread::SetFreeOnTerminate(bool AValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_on_terminate_ = AValue;
}

TThreadPriority Thread::Priority() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return priority_;
}

void Thread::SetPriority(TThreadPriority APriority) {
  std::lock_guard<std::mutex> lock(mutex_);
  priority_ = APriority;
  // tid_ stays 0 until Run records it; until then the priority is only stored, and Run applies it.
  if (tid_ != 0) ApplyPriority();
}

void Thread::ApplyPriority() {
  // Linux threads carry their own nice value; lower is more urgent.
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), kNice[static_cast<int>(priority_)]);
}

bool Thread::IsCurrentThread() const {
  return created_ && ::pthread_equal(handle_, ::pthread_self()) != 0;
}

void* Thread::Run(void* AThread) {
  auto* self = static_cast<Thread*>(AThread);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->tid_ = ::gettid();
    if (self->priority_ != TThreadPriority::tpNormal) self->ApplyPriority();
  }
  try {
    self->Execute();
  } catch (...) {
    // Execute reports its own failures where it has a way to; whatever still
    // escapes ends this thread only, never the process.
  }

  bool free_self = false;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->finished_ = true;
    free_self = self->free_on_terminate_;
    if (free_self) {
      // Nobody will join a thread that frees itself.
      self->joined_ = true;
      ::pthread_detach(::pthread_self());
    }
  }
  // The delete comes after the guard's scope because mutex_ is a member of the object being
  // deleted.
  if (free_self) delete self;
  return nullptr;
}

}  // namespace kiv::rtl
