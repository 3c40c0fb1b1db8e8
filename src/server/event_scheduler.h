#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/readiness_set.h"
#include "runtime/thread.h"
#include "server/connection.h"
#include "server/scheduler.h"

namespace kiv {

class TKvCustomTCPServer;
class TKvSchedulerOfEvents;

// One worker of an event scheduler: its loop waits in the scheduler's set and
// serves what it brings. Owned and joined by the scheduler.
class TKvEventWorker : public TKvThread {
 public:
  TKvEventWorker(TKvSchedulerOfEvents& AScheduler, std::string AName);
  ~TKvEventWorker() override;

 protected:
  void LoopStep() override;

 private:
  TKvSchedulerOfEvents& Scheduler_;  // owns this thread
};

// The scheduler of connections that wait without a thread. A fixed set of
// worker threads share one readiness set holding the server's listening
// sockets and every parked connection. A connection runs its steps on whichever
// worker learns that it is ready, and when a step asks to park (between two
// requests, say) its socket goes back into the set with the step's deadline
// and the worker is free for others. No thread waits on behalf of a parked
// connection, and no queue stands between a ready socket and the thread that
// serves it: the worker woken by the set serves it (the set wakes one waiting
// worker per ready socket). Deadlines of parked connections sit in a heap that
// the workers consult for the length of their waits; one that passes runs the
// connection's next step with ParkTimedOut set.
//
// Accepting happens in the same set, so the server starts no listener thread
// for it: AcceptsConnections. The connection cap holds as with the other
// schedulers; MaxThreads does not apply (the workers are all the threads).
//
// A connection is served by one worker at a time; ownership passes between
// workers through the slot's state. Deactivation and drain close parked
// connections at once and let busy ones finish their step.
class TKvSchedulerOfEvents : public TKvScheduler {
 public:
  using TKvScheduler::TKvScheduler;
  ~TKvSchedulerOfEvents() override;

  // Worker threads started at activation; 0 or less: one per processor.
  std::int32_t WorkerCount() const { return WorkerCount_; }
  void SetWorkerCount(std::int32_t AValue) { WorkerCount_ = AValue; }
  // Connections parked now, waiting without a thread.
  std::int32_t ParkedCount() const { return Parked_.load(); }

  bool AcceptsConnections() const override { return true; }
  void StartAccepting(TKvCustomTCPServer& AServer) override;
  void StopAccepting() override;
  void IdleConnectionClosed(TKvContext& AContext) override;

  // Yarns are the scheduler's own, made when it accepts: no listener asks.
  TKvYarn* ProvideYarn() override;
  void LaunchOnYarn(TKvYarn* AYarn, std::unique_ptr<TKvTask> ATask) override;
  void EndYarn(TKvYarn* AYarn) override;
  // Stops the workers (each finishes the step it runs) and ends every
  // connection still parked, on the calling thread.
  void EndAllYarns() override;

 protected:
  friend class TKvEventWorker;

  // One pass of a worker: a wait in the set and the work it brings. False once
  // the scheduler stops.
  bool RunOnce();

 private:
  // One connection's place. Slots are never freed while the scheduler runs,
  // so a report about a connection that has gone since finds a slot whose
  // state no longer matches and is let go.
  struct TSlot : TKvYarn {
    // The park number (from bit 8 up) and the phase (the low byte). A deadline
    // claims the slot only for the park number it was set for; a report only
    // for the connection (Generation) it was registered for.
    std::atomic<std::uint64_t> State{0};
    std::unique_ptr<TKvContext> Context;
    std::optional<TKvTaskRun> Run;
    TKvSchedulerOfEvents* Owner = nullptr;  // not owned: the scheduler whose slot it is
    std::uint32_t Index = 0;
    TKvSocket Socket = KvInvalidSocket;  // in the set (on arrival) since the first park
    bool Writable = false;               // the set reports room for output too
    // Under TimerLock_: its deadline and place in the heap, for which park.
    std::int64_t Deadline = 0;
    std::uint64_t DeadlinePark = 0;
    std::size_t HeapPlace = kNotInHeap;
    // A wake asked for while a thread serves it: its next step runs at once.
    std::atomic<bool> WakePending{false};
    // A report said the peer closed its side: the next step is told so
    // (NoteSourceEnding) before it runs, since no report follows for what is
    // left to read.
    std::atomic<bool> HungUp{false};
    // Counts the connections the slot has held, so a wake meant for an earlier
    // one is let go.
    std::atomic<std::uint64_t> Generation{0};
  };
  static constexpr std::size_t kNotInHeap = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kChunkSize = 1024;
  static constexpr std::uint32_t kMaxChunks = 4096;

  TSlot& SlotAt(std::uint32_t AIndex) const;
  TSlot& NewSlot();
  void FreeSlot(TSlot& ASlot);
  // Accepts what is pending on the listening socket and serves each.
  void AcceptOn(std::size_t AListener);
  // Runs the connection's steps until it parks or ends. The caller has claimed
  // the slot.
  void Serve(TSlot& ASlot, bool ATimedOut);
  // Puts the connection back into the set: pkParked; pkEnd when it cannot wait
  // there (closed, or the scheduler stops) and must end now; pkGoOn when bytes
  // came while it was being parked and its next step runs now.
  enum class TParked { pkParked, pkEnd, pkGoOn };
  TParked Park(TSlot& ASlot);
  // Ends the task and lets the slot go.
  void Finish(TSlot& ASlot);
  // Claims a parked slot for the given park number; false when it is not parked
  // under that number any more.
  bool Claim(TSlot& ASlot, std::uint64_t APark);

  void Schedule(TSlot& ASlot, std::int64_t ADeadline, std::uint64_t APark);
  void Unschedule(TSlot& ASlot);
  // Milliseconds until the earliest deadline (-1: none), for the next wait.
  int NextWait();
  // Serves every parked connection whose deadline has passed.
  void ExpireDue();
  void HeapSwap(std::size_t A, std::size_t B);
  void HeapUp(std::size_t APlace);
  void HeapDown(std::size_t APlace);
  void HeapRemove(std::size_t APlace);
  // Under TimerLock_, after the heap changed: Earliest_ follows it.
  void NoteEarliest();
  // Serves the slots handed over to the workers (by a drain, or a wake).
  void ServeHandedOver();
  void HandOver(TSlot& ASlot);
  // A report (bytes came, or RequestWake) for the slot's connection of that
  // generation: true when it was parked and is now claimed for the caller to
  // serve; otherwise the thread serving it, or parking it, serves on.
  bool Wake(TSlot& ASlot, std::uint64_t AGeneration);

  std::int32_t WorkerCount_ = 0;
  TKvCustomTCPServer* Server_ = nullptr;  // not owned: while accepting
  std::unique_ptr<TKvReadinessSet> Set_;
  std::vector<std::unique_ptr<TKvEventWorker>> Workers_;
  std::atomic<bool> Stopping_{false};
  std::atomic<std::int32_t> Parked_{0};

  std::mutex SlotLock_;
  std::array<std::atomic<TSlot*>, kMaxChunks> Chunks_{};  // each kChunkSize slots
  std::vector<std::unique_ptr<TSlot[]>> OwnedChunks_;     // under SlotLock_
  std::vector<std::uint32_t> FreeSlots_;                  // under SlotLock_
  std::uint32_t SlotCount_ = 0;                           // under SlotLock_

  std::mutex TimerLock_;
  std::vector<TSlot*> Heap_;  // under TimerLock_: a min-heap on Deadline
  // The heap's first deadline (the largest value when it is empty), written
  // under TimerLock_: a worker's pass reads it without the lock.
  std::atomic<std::int64_t> Earliest_{std::numeric_limits<std::int64_t>::max()};

  std::mutex HandOverLock_;
  std::vector<TSlot*> HandedOver_;            // under HandOverLock_: claimed, to be served
  std::atomic<bool> HandOverPending_{false};  // HandedOver_ is not empty
};

}  // namespace kiv
