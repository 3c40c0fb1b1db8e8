#include "server/event_scheduler.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "core/thread_helpers.h"
#include "io/socket_io_handler.h"
#include "server/tcp_server.h"

namespace kiv {

namespace {

// The phases of a slot, in the low byte of its state: free; served by a
// thread; being parked by its thread (not yet armed); parked; being parked when
// a report came, so its thread serves it on.
enum : std::uint64_t { kFree = 0, kRunning = 1, kParking = 2, kParked = 3, kWoken = 4 };

constexpr std::uint64_t kPhaseMask = 0xFF;
// Reports about listening sockets carry this bit and the listener's number.
constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 63;
// Accepted in one go before the worker looks at its other work.
constexpr int kAcceptBatch = 16;
// The longest wait of a worker: deadlines are met within this much even when
// an earlier one is set while every worker waits.
constexpr int kLongestWait = 1000;

std::uint64_t StateOf(std::uint64_t APark, std::uint64_t APhase) {
  return APark << 8 | APhase;
}

std::uint64_t ParkOf(std::uint64_t AState) {
  return AState >> 8;
}

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TKvEventWorker::TKvEventWorker(TKvSchedulerOfEvents& AScheduler, std::string AName)
    : TKvThread(true, true, std::move(AName)), Scheduler_(AScheduler) {}

TKvEventWorker::~TKvEventWorker() {
  TerminateAndJoin();
}

void TKvEventWorker::LoopStep() {
  // Pass after pass without the thread's own checks between them: the
  // scheduler's stop (which comes before any end of its workers) ends them.
  while (Scheduler_.RunOnce()) {
  }
  StopThread();
}

TKvSchedulerOfEvents::~TKvSchedulerOfEvents() {
  EndAllYarns();
}

TKvYarn* TKvSchedulerOfEvents::ProvideYarn() {
  EKvException::RaiseNew("This scheduler accepts its connections itself");
}

void TKvSchedulerOfEvents::LaunchOnYarn(TKvYarn* /*AYarn*/, std::unique_ptr<TKvTask> /*ATask*/) {
  EKvException::RaiseNew("This scheduler accepts its connections itself");
}

void TKvSchedulerOfEvents::EndYarn(TKvYarn* /*AYarn*/) {}

void TKvSchedulerOfEvents::StartAccepting(TKvCustomTCPServer& AServer) {
  KV_CHECK(Workers_.empty());
  Server_ = &AServer;
  Stopping_ = false;
  Set_ = std::make_unique<TKvReadinessSet>();
  TKvSocketHandles& bindings = AServer.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    // Accepting never waits: the set says when a connection is pending, and a
    // worker that finds none left goes back to its wait.
    bindings.Items(i).SetBlocking(false);
    Set_->Add(bindings.Items(i).OSHandle(), kListenerTag | static_cast<std::uint64_t>(i), false);
  }
  const std::int32_t count =
      WorkerCount_ > 0
          ? WorkerCount_
          : static_cast<std::int32_t>(std::max(1U, std::thread::hardware_concurrency()));
  for (std::int32_t i = 0; i < count; ++i) {
    Workers_.push_back(
        std::make_unique<TKvEventWorker>(*this, Name() + " Worker #" + std::to_string(i + 1)));
    Workers_.back()->StartThread();
  }
}

void TKvSchedulerOfEvents::StopAccepting() {
  if (Server_ == nullptr || Set_ == nullptr) return;
  TKvSocketHandles& bindings = Server_->Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    if (bindings.Items(i).IsAllocated()) Set_->Remove(bindings.Items(i).OSHandle());
  }
}

void TKvSchedulerOfEvents::IdleConnectionClosed(TKvContext& AContext) {
  // The context's yarn is its slot; its socket is closed, so the set will not
  // report it: it runs its step now and ends. Woken like an arrival, so a step
  // that is just parking it serves on instead.
  TSlot& slot = *static_cast<TSlot*>(AContext.TaskYarn());
  if (Wake(slot, slot.Generation.load())) HandOver(slot);
}

void TKvSchedulerOfEvents::EndAllYarns() {
  if (Workers_.empty() && Set_ == nullptr) return;
  Stopping_ = true;
  if (Set_ != nullptr) Set_->Wake();
  // Each worker ends the step it runs (the server has closed every
  // connection, so it ends soon) and then its loop.
  for (auto& worker : Workers_) worker->TerminateAndJoin();
  Workers_.clear();
  // What is left is parked, or was handed over and not yet served: no thread
  // is in it any more.
  std::vector<TSlot*> left;
  {
    std::lock_guard<std::mutex> lock(SlotLock_);
    for (std::uint32_t i = 0; i < SlotCount_; ++i) {
      TSlot& slot = SlotAt(i);
      if ((slot.State.load() & kPhaseMask) != kFree) left.push_back(&slot);
    }
  }
  {
    std::lock_guard<std::mutex> lock(HandOverLock_);
    HandedOver_.clear();
    HandOverPending_ = false;
  }
  for (TSlot* slot : left) {
    slot->State = StateOf(ParkOf(slot->State.load()), kRunning);
    if (slot->Run) Finish(*slot);
  }
  Parked_ = 0;
  Set_.reset();
  Server_ = nullptr;
}

bool TKvSchedulerOfEvents::RunOnce() {
  if (Stopping_) return false;
  std::array<TKvReadiness, 8> ready;
  bool woken = false;
  const int wait = NextWait();
  const int count =
      Set_->Wait(ready, wait < 0 ? kLongestWait : std::min(wait, kLongestWait), woken);
  // A stop leaves the wake in force, so every worker sees it.
  if (Stopping_) return false;
  if (woken) Set_->Drain();
  ExpireDue();
  for (int i = 0; i < count; ++i) {
    const std::uint64_t tag = ready[static_cast<std::size_t>(i)].Tag;
    if ((tag & kListenerTag) != 0) {
      AcceptOn(static_cast<std::size_t>(tag & ~kListenerTag));
      continue;
    }
    TSlot& slot = SlotAt(static_cast<std::uint32_t>(tag & 0xFFFFFFFF));
    // Before the wake, so the thread that serves it (this one, or one that was
    // parking it and serves on) sees it.
    if (ready[static_cast<std::size_t>(i)].Hangup && slot.Generation.load() == tag >> 32) {
      slot.HungUp = true;
    }
    if (Wake(slot, tag >> 32)) Serve(slot, false);
  }
  // After what the set reported: a connection that yielded runs again once
  // the others that were ready have had their turn.
  ServeHandedOver();
  return true;
}

void TKvSchedulerOfEvents::AcceptOn(std::size_t AListener) {
  TKvCustomTCPServer& server = *Server_;
  TKvSocketHandles& bindings = server.Bindings();
  if (AListener >= static_cast<std::size_t>(bindings.Count())) return;
  TKvSocketHandle& listening = bindings.Items(static_cast<int>(AListener));
  for (int i = 0; i < kAcceptBatch && !Stopping_; ++i) {
    std::unique_ptr<TKvIOHandler> handler;
    try {
      handler = server.IOHandler()->AcceptPending(&listening);
    } catch (const std::exception&) {
      // Out of descriptors or memory: the pending client was refused; the
      // set reports the socket again while more wait.
      return;
    }
    if (handler == nullptr) return;
    // The set waits for its bytes and for room for its output: a step takes
    // what came, sends what goes, and parks.
    handler->SetFillsWithoutWaiting(true);
    handler->SetSendsWithoutWaiting(true);
    TSlot& slot = NewSlot();
    std::unique_ptr<TKvContext> context;
    try {
      context = server.AdmitConnection(std::move(handler), &slot);
    } catch (const std::exception&) {
    }
    if (context == nullptr) {
      FreeSlot(slot);
      continue;
    }
    context->SetMayPark(true);
    // Two words, which the function keeps without an allocation of its own.
    TSlot* woken = &slot;
    const std::uint64_t generation = slot.Generation.load();
    context->SetWakeRequest([woken, generation] {
      if (woken->Owner->Wake(*woken, generation)) woken->Owner->HandOver(*woken);
    });
    slot.Context = std::move(context);
    slot.Run.emplace(*slot.Context);
    Serve(slot, false);
  }
}

void TKvSchedulerOfEvents::Serve(TSlot& ASlot, bool ATimedOut) {
  TKvContext& context = *ASlot.Context;
  if (TKvIOHandler* handler = context.Connection()->IOHandler()) handler->MoveToThisThread();
  context.ResumeFromPark(ATimedOut);
  const auto tell_hangup = [&ASlot, &context] {
    if (ASlot.HungUp.load() && ASlot.HungUp.exchange(false)) {
      if (TKvIOHandler* handler = context.Connection()->IOHandler()) handler->NoteSourceEnding();
    }
  };
  try {
    tell_hangup();
    // The begin (once), then steps until one asks to park or the task is done.
    while (ASlot.Run->Next()) {
      if (!context.ParkRequested()) continue;
      const TParked parked = Park(ASlot);
      if (parked == TParked::pkParked) return;
      if (parked == TParked::pkEnd) break;
      context.ResumeFromPark(false);
      tell_hangup();
    }
  } catch (...) {
    // What a step raises ends its connection only.
  }
  Finish(ASlot);
}

TKvSchedulerOfEvents::TParked TKvSchedulerOfEvents::Park(TSlot& ASlot) {
  if (Stopping_) return TParked::pkEnd;
  TKvContext& context = *ASlot.Context;
  TKvIOHandlerSocket* handler = context.Connection()->SocketHandler();
  if (handler == nullptr || handler->SocketBinding() == nullptr ||
      !handler->SocketBinding()->IsAllocated()) {
    return TParked::pkEnd;
  }
  const TKvSocket socket = handler->SocketBinding()->OSHandle();
  const std::uint64_t tag = ASlot.Generation.load() << 32 | ASlot.Index;
  try {
    if (ASlot.Socket != socket) {
      // Registered once, at the first park: from then on the set reports every
      // arrival, and a park costs no system call.
      Set_->Add(socket, tag, true, context.ParkForOutput());
      ASlot.Socket = socket;
      ASlot.Writable = context.ParkForOutput();
    } else if (context.ParkForOutput() && !ASlot.Writable) {
      // The first wait for a peer to take output: room is reported from now
      // on too (only after a send has found none, so it costs the others
      // nothing), and room that appeared since is reported at once.
      Set_->Modify(socket, tag, true);
      ASlot.Writable = true;
    }
  } catch (const std::exception&) {
    return TParked::pkEnd;
  }
  const std::int64_t deadline = context.ParkDeadline();
  const bool yields = context.ParkYields();
  const std::uint64_t generation = ASlot.Generation.load();
  const std::uint64_t park = ParkOf(ASlot.State.load()) + 1;
  // Marked first, so a report from now on finds the slot being parked; one
  // that came while the step ran left WakePending.
  ASlot.State = StateOf(park, kParking);
  std::uint64_t expected = StateOf(park, kParking);
  if (ASlot.WakePending.exchange(false) ||
      !ASlot.State.compare_exchange_strong(expected, StateOf(park, kParked),
                                           std::memory_order_acq_rel)) {
    // Bytes came (or work was handed over) after the step looked: serve on.
    ASlot.State = StateOf(park, kRunning);
    return TParked::pkGoOn;
  }
  ++Parked_;
  // From here another thread may own the slot: only what was read before.
  if (deadline > 0) Schedule(ASlot, deadline, park);
  // Work is left: the connection goes to the back of the line at once.
  if (yields && Wake(ASlot, generation)) HandOver(ASlot);
  return TParked::pkParked;
}

bool TKvSchedulerOfEvents::Claim(TSlot& ASlot, std::uint64_t APark) {
  std::uint64_t expected = StateOf(APark, kParked);
  if (!ASlot.State.compare_exchange_strong(expected, StateOf(APark, kRunning),
                                           std::memory_order_acq_rel)) {
    return false;
  }
  --Parked_;
  return true;
}

void TKvSchedulerOfEvents::Finish(TSlot& ASlot) {
  try {
    ASlot.Run->Finish();
  } catch (...) {
    // The connection is closed by now either way.
  }
  Unschedule(ASlot);
  FreeSlot(ASlot);
}

TKvSchedulerOfEvents::TSlot& TKvSchedulerOfEvents::SlotAt(std::uint32_t AIndex) const {
  TSlot* chunk = Chunks_[AIndex / kChunkSize].load(std::memory_order_acquire);
  return chunk[AIndex % kChunkSize];
}

TKvSchedulerOfEvents::TSlot& TKvSchedulerOfEvents::NewSlot() {
  std::lock_guard<std::mutex> lock(SlotLock_);
  if (FreeSlots_.empty()) {
    EKvException::RaiseIfTrue(SlotCount_ >= kChunkSize * kMaxChunks,
                              "Too many connections for the scheduler");
    if (SlotCount_ % kChunkSize == 0) {
      OwnedChunks_.push_back(std::make_unique<TSlot[]>(kChunkSize));
      Chunks_[SlotCount_ / kChunkSize].store(OwnedChunks_.back().get(), std::memory_order_release);
    }
    TSlot& slot = SlotAt(SlotCount_);
    slot.Owner = this;
    slot.Index = SlotCount_++;
    slot.State = StateOf(0, kRunning);
    return slot;
  }
  TSlot& slot = SlotAt(FreeSlots_.back());
  FreeSlots_.pop_back();
  // A new park number, so reports about the slot's last connection miss.
  slot.State = StateOf(ParkOf(slot.State.load()) + 1, kRunning);
  return slot;
}

void TKvSchedulerOfEvents::FreeSlot(TSlot& ASlot) {
  ASlot.Run.reset();
  // Frees the connection, which closes its socket and takes it out of the set.
  ASlot.Context.reset();
  ASlot.Socket = KvInvalidSocket;
  ASlot.Writable = false;
  std::lock_guard<std::mutex> lock(SlotLock_);
  ++ASlot.Generation;
  ASlot.WakePending = false;
  ASlot.HungUp = false;
  ASlot.State = StateOf(ParkOf(ASlot.State.load()) + 1, kFree);
  FreeSlots_.push_back(ASlot.Index);
}

void TKvSchedulerOfEvents::Schedule(TSlot& ASlot, std::int64_t ADeadline, std::uint64_t APark) {
  std::lock_guard<std::mutex> lock(TimerLock_);
  // A later park of the same connection may have set its deadline already.
  if (APark < ASlot.DeadlinePark) return;
  ASlot.DeadlinePark = APark;
  ASlot.Deadline = ADeadline;
  if (ASlot.HeapPlace == kNotInHeap) {
    ASlot.HeapPlace = Heap_.size();
    Heap_.push_back(&ASlot);
    HeapUp(ASlot.HeapPlace);
  } else {
    HeapUp(ASlot.HeapPlace);
    HeapDown(ASlot.HeapPlace);
  }
  NoteEarliest();
}

void TKvSchedulerOfEvents::Unschedule(TSlot& ASlot) {
  std::lock_guard<std::mutex> lock(TimerLock_);
  if (ASlot.HeapPlace != kNotInHeap) HeapRemove(ASlot.HeapPlace);
  ASlot.DeadlinePark = 0;
  NoteEarliest();
}

void TKvSchedulerOfEvents::NoteEarliest() {
  Earliest_ = Heap_.empty() ? std::numeric_limits<std::int64_t>::max() : Heap_.front()->Deadline;
}

int TKvSchedulerOfEvents::NextWait() {
  const std::int64_t earliest = Earliest_.load();
  if (earliest == std::numeric_limits<std::int64_t>::max()) return -1;
  const std::int64_t left = earliest - NowMilliseconds();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

void TKvSchedulerOfEvents::ExpireDue() {
  // Most passes: nothing is due, and the heap's lock is left alone.
  const std::int64_t earliest = Earliest_.load();
  if (earliest == std::numeric_limits<std::int64_t>::max() || earliest > NowMilliseconds()) return;
  std::vector<std::pair<TSlot*, std::uint64_t>> due;
  {
    std::unique_lock<std::mutex> lock(TimerLock_, std::try_to_lock);
    // Another worker is at it.
    if (!lock.owns_lock()) return;
    const std::int64_t now = NowMilliseconds();
    while (!Heap_.empty() && Heap_.front()->Deadline <= now) {
      TSlot* slot = Heap_.front();
      due.emplace_back(slot, slot->DeadlinePark);
      HeapRemove(0);
    }
    NoteEarliest();
  }
  for (const auto& [slot, park] : due) {
    if (Claim(*slot, park)) Serve(*slot, true);
  }
}

bool TKvSchedulerOfEvents::Wake(TSlot& ASlot, std::uint64_t AGeneration) {
  for (;;) {
    if (ASlot.Generation.load() != AGeneration) return false;
    const std::uint64_t state = ASlot.State.load();
    switch (state & kPhaseMask) {
      case kFree:
        return false;
      case kParked:
        if (Claim(ASlot, ParkOf(state))) return true;
        continue;
      case kParking: {
        // Its thread serves on instead of leaving it.
        std::uint64_t expected = state;
        if (ASlot.State.compare_exchange_strong(expected, StateOf(ParkOf(state), kWoken),
                                                std::memory_order_acq_rel)) {
          return false;
        }
        continue;
      }
      default:
        // Served now: its thread looks at this before it parks. It may have
        // parked meanwhile, before it saw it.
        ASlot.WakePending = true;
        if (ASlot.State.load() == state) return false;
        continue;
    }
  }
}

void TKvSchedulerOfEvents::HandOver(TSlot& ASlot) {
  {
    std::lock_guard<std::mutex> lock(HandOverLock_);
    HandedOver_.push_back(&ASlot);
    HandOverPending_ = true;
  }
  Set_->Wake();
}

void TKvSchedulerOfEvents::ServeHandedOver() {
  if (!HandOverPending_.load()) return;
  std::vector<TSlot*> slots;
  {
    std::lock_guard<std::mutex> lock(HandOverLock_);
    slots.swap(HandedOver_);
    HandOverPending_ = false;
  }
  for (TSlot* slot : slots) Serve(*slot, false);
}

void TKvSchedulerOfEvents::HeapSwap(std::size_t A, std::size_t B) {
  std::swap(Heap_[A], Heap_[B]);
  Heap_[A]->HeapPlace = A;
  Heap_[B]->HeapPlace = B;
}

void TKvSchedulerOfEvents::HeapUp(std::size_t APlace) {
  while (APlace > 0) {
    const std::size_t parent = (APlace - 1) / 2;
    if (Heap_[parent]->Deadline <= Heap_[APlace]->Deadline) return;
    HeapSwap(parent, APlace);
    APlace = parent;
  }
}

void TKvSchedulerOfEvents::HeapDown(std::size_t APlace) {
  for (;;) {
    const std::size_t left = 2 * APlace + 1;
    if (left >= Heap_.size()) return;
    std::size_t least = left;
    if (left + 1 < Heap_.size() && Heap_[left + 1]->Deadline < Heap_[left]->Deadline) {
      least = left + 1;
    }
    if (Heap_[APlace]->Deadline <= Heap_[least]->Deadline) return;
    HeapSwap(APlace, least);
    APlace = least;
  }
}

void TKvSchedulerOfEvents::HeapRemove(std::size_t APlace) {
  TSlot* removed = Heap_[APlace];
  const std::size_t last = Heap_.size() - 1;
  if (APlace != last) HeapSwap(APlace, last);
  Heap_.pop_back();
  removed->HeapPlace = kNotInHeap;
  if (APlace < Heap_.size()) {
    HeapUp(APlace);
    HeapDown(APlace);
  }
}

}  // namespace kiv
