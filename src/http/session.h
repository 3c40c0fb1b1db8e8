#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/date_time.h"
#include "rtl/string_list.h"
#include "runtime/component.h"
#include "runtime/thread.h"
#include "runtime/thread_safe.h"

namespace kiv {

class TKvHTTPSession;
class TKvHTTPCustomSessionList;

using TOnSessionStartEvent = std::function<void(TKvHTTPSession& Sender)>;
using TOnSessionEndEvent = std::function<void(TKvHTTPSession& Sender)>;

// A key of ALength characters, each drawn uniformly from a-z, A-Z and 0-9 with the
// kernel's cryptographic random source. Safe from any thread. Raises EKvException
// when the source cannot be read.
std::string NewSessionKey(int ALength);

// (ALater - AEarlier) in whole milliseconds, truncated toward zero. A span beyond
// the 32-bit range is clamped to its nearest end (a date of 0, "not set", is
// therefore very long ago).
std::int32_t ElapsedMilliseconds(TDateTime ALater, TDateTime AEarlier);

// One client's session: a random key bound to the client's address, with data the
// application keeps across requests.
//
// Sessions are shared: the store holds one reference while the session is live,
// and whoever uses it (a request being served, a handler) holds another, so a
// session that expires or is closed while in use stays valid until its last user
// lets go. Ending it (OnSessionEnd) and freeing it are therefore separate: the
// store ends a session when it expires it or closes it, and clears its OwnerList;
// a session freed while its OwnerList is still set (one that never joined the
// store, or was taken out with ForgetSession) ends then, through that list, so it
// must not outlive the list. Either way OnSessionEnd runs once per session.
//
// Key and address never change. LastAccess is written under the store's lock and
// may be read anywhere. DataList is the application's, guarded by AccessLock,
// which the library never takes.
class TKvHTTPSession {
 public:
  // Key and address empty, LastAccess 0 (not set).
  explicit TKvHTTPSession(TKvHTTPCustomSessionList* AOwner);
  // LastAccess now.
  TKvHTTPSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                 std::string AClientAddress);
  virtual ~TKvHTTPSession();
  TKvHTTPSession(const TKvHTTPSession&) = delete;
  TKvHTTPSession& operator=(const TKvHTTPSession&) = delete;

  // Idle for longer than the owner list's SessionTimeout. A session without an
  // owner list has no timeout and never expires.
  virtual bool IsExpired();
  // Raises the owner list's OnSessionEnd, the first time only.
  virtual void NotifyEnd();

  const std::string& SessionKey() const { return SessionKey_; }
  const std::string& ClientAddress() const { return ClientAddress_; }
  // Local date-time of creation or of the last successful lookup. Idleness is
  // measured on a monotonic clock, so a change of the wall clock (daylight saving,
  // a manual setting) neither ends sessions early nor keeps them alive.
  TDateTime LastAccess() const { return LastAccess_.load(); }
  void SetLastAccess(TDateTime AValue);
  // What a successful lookup does: LastAccess becomes now.
  void Touch();

  rtl::StringList& DataList() { return DataList_; }
  TKvCriticalSection& AccessLock() { return AccessLock_; }

  // Not owned: the list the session belongs to, or none.
  TKvHTTPCustomSessionList* OwnerList() const { return OwnerList_.load(); }
  void SetOwnerList(TKvHTTPCustomSessionList* AValue) { OwnerList_.store(AValue); }

 protected:
  // A session that already exists elsewhere, as a store kept outside this
  // process hands out a copy of it: OnSessionStart does not run again, and
  // LastAccess is the store's.
  TKvHTTPSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                 std::string AClientAddress, TDateTime ALastAccess);

 private:
  using Clock = std::chrono::steady_clock;

  std::string SessionKey_;
  std::string ClientAddress_;
  std::atomic<TDateTime> LastAccess_{0.0};
  std::atomic<Clock::rep> LastAccessTick_{0};  // Clock ticks of LastAccess
  rtl::StringList DataList_;
  TKvCriticalSection AccessLock_;
  std::atomic<TKvHTTPCustomSessionList*> OwnerList_;
  std::atomic<bool> Ended_{false};
};

// The session store's interface. SessionTimeout may change at any time; the two
// events are set while the store is not in use (the server copies them at
// activation) and run on the thread that starts or ends the session.
//
// A store kept outside the process (shared by several servers) may fail to
// answer: its lookups and the operations that make a session then raise
// EKvHTTPSessionStoreUnavailable, and the server answers the request 503. It
// hands out a copy of the session per lookup, so what a handler changes in
// DataList reaches the store through WriteBack, which the server calls once
// the handler has run.
class TKvHTTPCustomSessionList : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;

  // Milliseconds of idleness after which a session expires.
  std::int32_t SessionTimeout() const { return SessionTimeout_.load(); }
  void SetSessionTimeout(std::int32_t AValue) { SessionTimeout_.store(AValue); }

  // Takes the session out of the list without ending it, and hands the list's
  // reference to the caller (none when it was not in the list).
  virtual std::shared_ptr<TKvHTTPSession> ForgetSession(TKvHTTPSession* ASession) = 0;
  // Ends every session and empties the list.
  virtual void CloseAll() = 0;
  // Ends every expired session, or every session when APurgeAll is set.
  virtual void DropExpired(bool APurgeAll) = 0;
  // A new session for the address with a key no session of that address has.
  virtual std::shared_ptr<TKvHTTPSession> OpenUniqueSession(const std::string& AClientAddress) = 0;
  // A new session with the given key (OnSessionStart runs), added to the list.
  virtual std::shared_ptr<TKvHTTPSession> OpenSessionWith(const std::string& AClientAddress,
                                                          const std::string& ASessionKey) = 0;
  // The session with that key (letter case ignored) whose address matches (an
  // empty address matches any), its LastAccess refreshed; none otherwise.
  virtual std::shared_ptr<TKvHTTPSession> FindSession(const std::string& ASessionKey,
                                                      const std::string& AClientAddress) = 0;
  // Adds a session made elsewhere; one already in the list stays a single entry.
  virtual void AdoptSession(std::shared_ptr<TKvHTTPSession> ASession) = 0;
  // Ends one session now (OnSessionEnd) and takes it out of the list; answers
  // whether it was in the list.
  virtual bool EndSession(TKvHTTPSession* ASession) = 0;
  // Keeps what the request's handler changed in the session's DataList. A store
  // whose sessions are the objects it hands out (this process's own) has
  // nothing to do.
  virtual void WriteBack(TKvHTTPSession& /*ASession*/) {}

  TOnSessionEndEvent OnSessionEnd;
  TOnSessionStartEvent OnSessionStart;

 private:
  std::atomic<std::int32_t> SessionTimeout_{0};
};

// The store the HTTP server keeps: the sessions in a list under one re-entrant
// lock. OnSessionEnd handlers run while that lock is held and must not wait for a
// thread that needs the store; the sessions they end are freed after the lock is
// released (once no one else holds them). Create with NewComponent.
class TKvHTTPDefaultSessionList : public TKvHTTPCustomSessionList {
 public:
  using TKvHTTPCustomSessionList::TKvHTTPCustomSessionList;
  ~TKvHTTPDefaultSessionList() override;

  std::shared_ptr<TKvHTTPSession> ForgetSession(TKvHTTPSession* ASession) override;
  void CloseAll() override;
  void DropExpired(bool APurgeAll) override;
  std::shared_ptr<TKvHTTPSession> OpenUniqueSession(const std::string& AClientAddress) override;
  std::shared_ptr<TKvHTTPSession> OpenSessionWith(const std::string& AClientAddress,
                                                  const std::string& ASessionKey) override;
  std::shared_ptr<TKvHTTPSession> FindSession(const std::string& ASessionKey,
                                              const std::string& AClientAddress) override;
  void AdoptSession(std::shared_ptr<TKvHTTPSession> ASession) override;
  bool EndSession(TKvHTTPSession* ASession) override;

  int SessionCount();

 protected:
  void SetupComponent() override;

 private:
  static constexpr std::size_t kInitialCapacity = 128;

  // Ends the session at AIndex and moves the list's reference into VEnded.
  void EndAt(std::size_t AIndex, std::vector<std::shared_ptr<TKvHTTPSession>>& VEnded);

  TKvCriticalSection SessionLock_;
  std::vector<std::shared_ptr<TKvHTTPSession>> SessionItems_;
};

// Sweeps a session store on a thread of its own: every SweepInterval it ends the
// expired sessions, and when it stops it ends every session still there.
//
// It waits between sweeps on a condition that a termination request signals, so
// TerminateAndJoin returns as soon as the current sweep (if any) is done rather
// than after the rest of the interval. Create with NewThread (it starts at once);
// the owner stops it with TerminateAndJoin and then frees it.
class TKvHTTPSessionCleanerThread : public TKvThread {
 public:
  explicit TKvHTTPSessionCleanerThread(
      TKvHTTPCustomSessionList* AWatchedList,
      std::chrono::milliseconds ASweepInterval = std::chrono::milliseconds(1000));
  ~TKvHTTPSessionCleanerThread() override;

  TKvHTTPCustomSessionList* WatchedList() const { return WatchedList_; }
  std::chrono::milliseconds SweepInterval() const { return SweepInterval_; }

  void RequestTermination() override;

 protected:
  void LoopStep() override;
  void AfterLoop() override;
  void FinishThread() override;

 private:
  TKvHTTPCustomSessionList* WatchedList_;  // not owned: the server's store
  std::chrono::milliseconds SweepInterval_;
  std::mutex WaitLock_;
  std::condition_variable Wake_;
  bool StopRequested_ = false;
};

}  // namespace kiv
