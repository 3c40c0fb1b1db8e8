/*
 * Provides status texts, progress accounting and socket-stack registration for network components.
 * OpenWork, AddWork and CloseWork keep a nesting level for each mode. Only the outermost open
 * resets the counters and fires OnWorkBegin, and only the outermost close fires OnWorkEnd. All
 * three forward to WorkRelay when it is set. Counts are 64-bit but the events take 32-bit values,
 * narrowed through EventCount.
 */
#include "runtime/component.h"

#include <limits>

#include "net/socket_stack.h"
#include "rtl/exception.h"

namespace kiv {

namespace {

// Narrows a count for an event and raises ERangeError instead of truncating: 2,000,000,000 passes,
// while 3,000,000,000 raises.
std::int32_t EventCount(std::int64_t ACount) {
  if (ACount < std::numeric_limits<std::int32_t>::min() ||
      ACount > std::numeric_limits<std::int32_t>::max()) {
    throw rtl::ERangeError();
  }
  return static_cast<std::int32_t>(ACount);
}

}  // namespace

const char* StatusText(TKvStatus AStatus) {
  switch (AStatus) {
    case TKvStatus::hsResolving:
      return "Resolving hostname %s.";
    case TKvStatus::hsConnecting:
      return "Connecting to %s.";
    case TKvStatus::hsConnected:
      return "Connected.";
    case TKvStatus::hsDisconnecting:
      return "Disconnecting.";
    case TKvStatus::hsDisconnected:
      return "Disconnected.";
    default:
      return "%s";
  }
}

void TKvComponent::SetupComponent() {
  TKvBaseComponent::SetupComponent();
  // StackAcquired_ is set only after AcquireStack returns, so the destructor releases only a stack
  // that was actually acquired.
  TKvStack::AcquireStack();
  StackAcquired_ = true;
}

TKvComponent::~TKvComponent() {
  if (StackAcquired_) TKvStack::ReleaseStack();
}

void TKvComponent::OpenWork(TWorkMode AWorkMode, std::int64_t AWorkCountMax) {
  if (WorkRelay_ != nullptr) {
    WorkRelay_->OpenWork(AWorkMode, AWorkCountMax);
    return;
  }
  TWorkState& state = StateOf(AWorkMode);
  // Checked before the increment so the level cannot wrap.
  if (state.NestingLevel == std::numeric_limits<std::int32_t>::max()) throw rtl::EIntOverflow();
  ++state.NestingLevel;
  if (state.NestingLevel != 1) return;
  state.CountExpected = AWorkCountMax;
  state.CountSoFar = 0;
  if (OnWorkBegin) OnWorkBegin(*this, AWorkMode, EventCount(state.CountExpected));
}

void TKvComponent::AddWork(TWorkMode AWorkMode, std::int64_t ACount) {
  if (WorkRelay_ != nullptr) {
    WorkRelay_->AddWork(AWorkMode, ACount);
    return;
  }
  TWorkState& state = StateOf(AWorkMode);
  // Work added outside any open block is dropped without an event.
  if (state.NestingLevel <= 0) return;
  state.CountSoFar += ACount;
  if (OnWork) OnWork(*this, AWorkMode, EventCount(state.CountSoFar));
}

void TKvComponent::CloseWork(TWorkMode AWorkMode) {
  if (WorkRelay_ != nullptr) {
    WorkRelay_->CloseWork(AWorkMode);
    return;
  }
  TWorkState& state = StateOf(AWorkMode);
  // Tested before the decrement, so OnWorkEnd fires as the outermost block closes.
  if (state.NestingLevel == 1 && OnWorkEnd) OnWorkEnd(*this, AWorkMode);
  --state.NestingLevel;
}

}  // namespace kiv
