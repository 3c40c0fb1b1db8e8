/*
 * Runs the server's session store. NewSessionKey makes random keys from the system's random
 * source. Each session keeps its last access twice: as wall time for reading, and as a
 * steady-clock tick that IsExpired measures idle time against. TKvHTTPDefaultSessionList keeps
 * shared sessions in a vector under SessionLock_. A session leaves it either ended (OnSessionEnd
 * raised once, owner cleared) or only forgotten. Ended sessions go into a local vector declared
 * before the guard, so their last references are dropped after the lock is released. The cleaner
 * thread wakes every SweepInterval, or early on a stop, and drops expired sessions; on termination
 * it ends them all.
 */
#include "http/session.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/exceptions.h"
#include "core/text_helpers.h"
#include "rtl/exception.h"

namespace kiv {

namespace {

constexpr std::string_view kKeyAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// With 62 characters, kUsableBytes is 4 * 62 = 248. Bytes 248 to 255 are rejected, and each kept
// byte maps by its remainder, so every character comes from exactly four byte values.
static_assert(kKeyAlphabet.size() == 62);
// The largest multiple of the alphabet's size that a byte can hold: bytes from
// here up are thrown away, so that every character is equally likely.
constexpr unsigned kUsableBytes = 256 / kKeyAlphabet.size() * kKeyAlphabet.size();

// Loops because getrandom may return fewer bytes than asked. EINTR is retried; any other failure
// raises EKvException with the system's error text.
void FillRandom(std::uint8_t* ABuffer, std::size_t ACount) {
  while (ACount > 0) {
    const ssize_t got = ::getrandom(ABuffer, ACount, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      EKvException::RaiseNew(std::string("Cannot read the system's random source: ") +
                             std::strerror(errno));
    }
    ABuffer += got;
    ACount -= static_cast<std::size_t>(got);
  }
}

}  // namespace

// A length of 0 or less gives an empty key. The buffer starts out "used up" (used == 64), so the
// first pass fills it.
std::string NewSessionKey(int ALength) {
  std::string key;
  if (ALength <= 0) return key;
  key.reserve(static_cast<std::size_t>(ALength));
  std::array<std::uint8_t, 64> random{};
  std::size_t used = random.size();
  while (key.size() < static_cast<std::size_t>(ALength)) {
    // Only the buffer's tail is refilled. For ALength 15, want is 15 + 8 = 23, so bytes 41 to 63
    // are read. If more than 8 are rejected, the loop reaches 64 again and refills for what is
    // still missing.
    if (used == random.size()) {
      // A few bytes more than the key needs, as some are rejected.
      const std::size_t want =
          std::min(random.size(), static_cast<std::size_t>(ALength) - key.size() + 8);
      used = random.size() - want;
      FillRandom(random.data() + used, want);
    }
    const std::uint8_t byte = random[used++];
    if (byte < kUsableBytes) key += kKeyAlphabet[byte % kKeyAlphabet.size()];
  }
  return key;
}

// Converts the day difference to milliseconds, truncated toward zero, and saturates at the int32
// range. Any span beyond about 24.8 days (2147483647 ms) counts as that much.
std::int32_t ElapsedMilliseconds(TDateTime ALater, TDateTime AEarlier) {
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  const double span = std::trunc((ALater - AEarlier) * rtl::kMSecsPerDay);
  // Converting a value outside the range is undefined; NaN counts as far apart.
  if (std::isnan(span) || span >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (span <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(span);
}

// A last access of 0.0 lies far in the past, so the elapsed time saturates. The steady tick is set
// about 24.8 days back, and the session is expired unless SessionTimeout is longer than that.
TKvHTTPSession::TKvHTTPSession(TKvHTTPCustomSessionList* AOwner) : OwnerList_(AOwner) {
  SetLastAccess(0.0);
  if (AOwner != nullptr && AOwner->OnSessionStart) AOwner->OnSessionStart(*this);
}

TKvHTTPSession::TKvHTTPSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                               std::string AClientAddress)
    : SessionKey_(std::move(ASessionKey)),
      ClientAddress_(std::move(AClientAddress)),
      OwnerList_(AOwner) {
  Touch();
  if (AOwner != nullptr && AOwner->OnSessionStart) AOwner->OnSessionStart(*this);
}

// Unlike the other two constructors, this one does not raise OnSessionStart.
TKvHTTPSession::TKvHTTPSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                               std::string AClientAddress, TDateTime ALastAccess)
    : SessionKey_(std::move(ASessionKey)),
      ClientAddress_(std::move(AClientAddress)),
      OwnerList_(AOwner) {
  SetLastAccess(ALastAccess);
}

TKvHTTPSession::~TKvHTTPSession() {
  // A store ends its sessions before it lets go of them; this is for a session
  // that never joined one. (A derived class's NotifyEnd no longer runs here.)
  try {
    NotifyEnd();
  } catch (...) {
    // A destructor cannot pass on the handler's failure.
  }
}

// A session with no owner list is never expired. Idle time comes from the steady tick, so changes
// to the wall clock do not move it. It must exceed SessionTimeout strictly.
bool TKvHTTPSession::IsExpired() {
  const TKvHTTPCustomSessionList* owner = OwnerList();
  if (owner == nullptr) return false;
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                        Clock::now() - Clock::time_point(Clock::duration(LastAccessTick_.load())))
                        .count();
  const std::int64_t clamped = std::clamp<std::int64_t>(
      idle, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  return clamped > owner->SessionTimeout();
}

// The exchange makes OnSessionEnd run at most once, even when the store and the destructor both
// call this. Without an owner, Ended_ stays unset.
void TKvHTTPSession::NotifyEnd() {
  TKvHTTPCustomSessionList* owner = OwnerList();
  if (owner == nullptr || Ended_.exchange(true)) return;
  if (owner->OnSessionEnd) owner->OnSessionEnd(*this);
}

// Maps a wall time onto the steady clock by going back the elapsed milliseconds from the steady
// now. A value in the future gives a negative span and a tick after now.
void TKvHTTPSession::SetLastAccess(TDateTime AValue) {
  const auto now = Clock::now();
  const std::chrono::milliseconds ago(ElapsedMilliseconds(rtl::Now(), AValue));
  LastAccess_.store(AValue);
  LastAccessTick_.store(
      (now - std::chrono::duration_cast<Clock::duration>(ago)).time_since_epoch().count());
}

void TKvHTTPSession::Touch() {
  LastAccessTick_.store(Clock::now().time_since_epoch().count());
  LastAccess_.store(rtl::Now());
}

TKvHTTPDefaultSessionList::~TKvHTTPDefaultSessionList() {
  try {
    CloseAll();
  } catch (...) {
    // An OnSessionEnd handler failed; the sessions are gone all the same.
  }
}

void TKvHTTPDefaultSessionList::SetupComponent() {
  TKvHTTPCustomSessionList::SetupComponent();
  rtl::CriticalSection::Guard guard(SessionLock_);
  SessionItems_.reserve(kInitialCapacity);
}

// The caller holds SessionLock_. Clearing the owner after the notice makes later IsExpired and
// NotifyEnd calls inert. The moved pointer keeps the session alive until the caller's ended vector
// goes.
void TKvHTTPDefaultSessionList::EndAt(std::size_t AIndex,
                                      std::vector<std::shared_ptr<TKvHTTPSession>>& VEnded) {
  const std::shared_ptr<TKvHTTPSession>& session = SessionItems_[AIndex];
  session->NotifyEnd();
  session->SetOwnerList(nullptr);
  VEnded.push_back(std::move(SessionItems_[AIndex]));
  SessionItems_.erase(SessionItems_.begin() + static_cast<std::ptrdiff_t>(AIndex));
}

// Removes without ending: no OnSessionEnd and the owner list stays set. Answers null when the
// session is not in the list.
std::shared_ptr<TKvHTTPSession> TKvHTTPDefaultSessionList::ForgetSession(TKvHTTPSession* ASession) {
  std::shared_ptr<TKvHTTPSession> forgotten;
  rtl::CriticalSection::Guard guard(SessionLock_);
  const auto found = std::find_if(SessionItems_.begin(), SessionItems_.end(),
                                  [ASession](const auto& item) { return item.get() == ASession; });
  if (found != SessionItems_.end()) {
    forgotten = std::move(*found);
    SessionItems_.erase(found);
  }
  return forgotten;
}

void TKvHTTPDefaultSessionList::CloseAll() {
  // Declared before the guard: the sessions are freed after the lock is released.
  std::vector<std::shared_ptr<TKvHTTPSession>> ended;
  rtl::CriticalSection::Guard guard(SessionLock_);
  ended.reserve(SessionItems_.size());
  // Walks from the end, so erasing at i never shifts an index still to be visited.
  for (std::size_t i = SessionItems_.size(); i-- > 0;) {
    if (SessionItems_[i] != nullptr) EndAt(i, ended);
  }
  // Swapping with an empty vector frees the capacity that clear would keep; the reserve then
  // restores the starting size.
  std::vector<std::shared_ptr<TKvHTTPSession>>().swap(SessionItems_);
  SessionItems_.reserve(kInitialCapacity);
}

// APurgeAll ends every session; otherwise only those IsExpired reports.
void TKvHTTPDefaultSessionList::DropExpired(bool APurgeAll) {
  std::vector<std::shared_ptr<TKvHTTPSession>> ended;
  rtl::CriticalSection::Guard guard(SessionLock_);
  for (std::size_t i = SessionItems_.size(); i-- > 0;) {
    const auto& session = SessionItems_[i];
    if (session != nullptr && (APurgeAll || session->IsExpired())) EndAt(i, ended);
  }
}

std::shared_ptr<TKvHTTPSession> TKvHTTPDefaultSessionList::OpenUniqueSession(
    const std::string& AClientAddress) {
  // Retries while the key is already held by a session of this client address. An empty address
  // matches any session.
  std::string key = NewSessionKey(15);
  while (FindSession(key, AClientAddress) != nullptr) key = NewSessionKey(15);
  return OpenSessionWith(AClientAddress, key);
}

std::shared_ptr<TKvHTTPSession> TKvHTTPDefaultSessionList::OpenSessionWith(
    const std::string& AClientAddress, const std::string& ASessionKey) {
  auto session = std::make_shared<TKvHTTPSession>(this, ASessionKey, AClientAddress);
  AdoptSession(session);
  return session;
}

// An empty AClientAddress matches any client. A found session is touched, which restarts its idle
// time.
std::shared_ptr<TKvHTTPSession> TKvHTTPDefaultSessionList::FindSession(
    const std::string& ASessionKey, const std::string& AClientAddress) {
  // An empty key would find a session made without one.
  if (ASessionKey.empty()) return nullptr;
  rtl::CriticalSection::Guard guard(SessionLock_);
  for (const auto& session : SessionItems_) {
    KV_CHECK(session != nullptr);
    if (TextMatches(session->SessionKey(), ASessionKey) &&
        (AClientAddress.empty() || TextMatches(session->ClientAddress(), AClientAddress))) {
      session->Touch();
      return session;
    }
  }
  return nullptr;
}

// Null and a session already in the list are ignored. The session's owner list is not changed
// here.
void TKvHTTPDefaultSessionList::AdoptSession(std::shared_ptr<TKvHTTPSession> ASession) {
  if (ASession == nullptr) return;
  rtl::CriticalSection::Guard guard(SessionLock_);
  if (std::find(SessionItems_.begin(), SessionItems_.end(), ASession) == SessionItems_.end()) {
    SessionItems_.push_back(std::move(ASession));
  }
}

// Answers false when the session is not in this list, ending nothing.
bool TKvHTTPDefaultSessionList::EndSession(TKvHTTPSession* ASession) {
  std::vector<std::shared_ptr<TKvHTTPSession>> ended;
  rtl::CriticalSection::Guard guard(SessionLock_);
  const auto found = std::find_if(SessionItems_.begin(), SessionItems_.end(),
                                  [ASession](const auto& item) { return item.get() == ASession; });
  if (found == SessionItems_.end()) return false;
  EndAt(static_cast<std::size_t>(found - SessionItems_.begin()), ended);
  return true;
}

int TKvHTTPDefaultSessionList::SessionCount() {
  rtl::CriticalSection::Guard guard(SessionLock_);
  return static_cast<int>(SessionItems_.size());
}

// The thread is not freed on terminate: its owner deletes it, and the destructor waits for it.
TKvHTTPSessionCleanerThread::TKvHTTPSessionCleanerThread(TKvHTTPCustomSessionList* AWatchedList,
                                                         std::chrono::milliseconds ASweepInterval)
    : TKvThread(false, true, {}), WatchedList_(AWatchedList), SweepInterval_(ASweepInterval) {
  SetPriority(TThreadPriority::tpLowest);
  SetFreeOnTerminate(false);
}

TKvHTTPSessionCleanerThread::~TKvHTTPSessionCleanerThread() {
  // The thread waits on members of this class: it must be gone before they are.
  RequestTermination();
  WaitFor();
}

// StopRequested_ is set under WaitLock_ before the notify, so a LoopStep between its predicate
// check and its wait cannot miss the wake.
void TKvHTTPSessionCleanerThread::RequestTermination() {
  TKvThread::RequestTermination();
  {
    std::lock_guard<std::mutex> lock(WaitLock_);
    StopRequested_ = true;
  }
  Wake_.notify_all();
}

// Waits up to SweepInterval, returning early on a stop. Once terminated, the pass purges every
// session.
void TKvHTTPSessionCleanerThread::LoopStep() {
  {
    std::unique_lock<std::mutex> lock(WaitLock_);
    Wake_.wait_for(lock, SweepInterval_, [this] { return StopRequested_; });
  }
  if (WatchedList_ != nullptr) WatchedList_->DropExpired(Terminated());
}

void TKvHTTPSessionCleanerThread::AfterLoop() {
  if (WatchedList_ != nullptr) WatchedList_->DropExpired(true);
  TKvThread::AfterLoop();
}

// When AfterLoop already ran, this second purge finds the list empty and ends nothing.
void TKvHTTPSessionCleanerThread::FinishThread() {
  // A stop that comes before the first pass skips AfterLoop; the sessions end all the same.
  if (WatchedList_ != nullptr) WatchedList_->DropExpired(true);
  TKvThread::FinishThread();
}

}  // namespace kiv
