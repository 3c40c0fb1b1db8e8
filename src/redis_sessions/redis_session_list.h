#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/session.h"
#include "redis_sessions/redis_client.h"

namespace kiv {

// A session's values as name and value pairs, a name once (its first line).
using TKvSessionValues = std::vector<std::pair<std::string, std::string>>;

// The values of a session's DataList: each line's name (the text before its
// first "=", or the whole line) with its value, a name's first line only (names
// ignoring case, as the list reads them).
TKvSessionValues SessionValuesOf(const rtl::StringList& ADataList);

// The copy of a Redis session that one request works on. It remembers the values
// it was loaded with, so that the write-back after the request sends only what
// the handler changed. Owned by whoever holds it (the request); it neither
// starts nor ends the session it stands for, except the one made for a new
// session, whose construction raises OnSessionStart.
class TKvRedisSession : public TKvHTTPSession {
 public:
  // A new session (OnSessionStart runs), with no values yet.
  TKvRedisSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                  std::string AClientAddress);
  // A session loaded from Redis, just looked up.
  TKvRedisSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                  std::string AClientAddress, TKvSessionValues AValues);
  ~TKvRedisSession() override;

  // The values as Redis held them at the lookup or the last write-back.
  const TKvSessionValues& Snapshot() const { return Snapshot_; }
  void SetSnapshot(TKvSessionValues AValues) { Snapshot_ = std::move(AValues); }

 private:
  TKvSessionValues Snapshot_;
};

// Tells the operator when the store's Redis stops answering (AAvailable false,
// with the reason) and when it answers again; once per change, on the thread
// that noticed it.
using TKvRedisStoreStatusEvent = std::function<void(bool AAvailable, const std::string& AMessage)>;

// A session store in Redis, shared by every server that uses the same Redis and
// KeyPrefix, so a client's session follows it from one server to another.
//
// Each session is a hash at KeyPrefix "session:" key, with the fields "address"
// (the client's), "last_access" (Unix milliseconds by Redis's clock) and one
// field "v:" name per value of DataList, and it expires in Redis after
// SessionTimeout ms without a lookup; every lookup refreshes it. The sorted set
// KeyPrefix "sessions:expiry" holds each session's key and address scored by
// when it expires: the sweep (DropExpired) of any one of the servers takes the
// sessions that expired out of it and raises OnSessionEnd for each, so a session
// ends once across all of them, within a sweep interval of its expiry.
//
// Every lookup hands out a fresh TKvRedisSession. What the handler changed in
// its DataList goes back after the request (WriteBack), value by value: values
// the handler did not touch are not written, so two requests of one session on
// two servers that change different values both keep theirs, and for one value
// the write-back that comes last wins. A value is never torn: each is written
// whole, and all of one request's changes in one step. A write-back after the
// session ended (expired or ended elsewhere) is dropped, not revived.
//
// Differences from the in-memory store: keys are compared exactly (a key in
// other letter case is another key); DataList keeps name=value pairs, so a line
// without "=" comes back as a name with an empty value and the order of lines
// is Redis's; and as the sessions belong to every server, CloseAll and
// DropExpired(true) (a server stopping) end none of them, they only close this
// store's idle connections. EndSession ends a session for all servers.
//
// When Redis cannot be reached, or answers with an error, lookups and the
// operations that make or end a session raise EKvHTTPSessionStoreUnavailable
// and OnStoreStatus tells why; a sweep that fails waits for the next.
//
// Settings are set before the store is used; any number of threads use it then.
// Create with NewComponent.
class TKvRedisSessionList : public TKvHTTPCustomSessionList {
 public:
  // Sessions whose end one sweep raises at most; the rest wait for the next.
  static constexpr int KvMaxEndsPerSweep = 4096;
  // Bytes of a session key: the store makes 15, a program may choose others up
  // to this. A cookie with a longer key is not looked up.
  static constexpr std::size_t KvMaxSessionKeyLength = 256;

  using TKvHTTPCustomSessionList::TKvHTTPCustomSessionList;
  ~TKvRedisSessionList() override;

  const TKvRedisSettings& Settings() const { return Pool_->Settings(); }
  // Raises EKvException when the TLS settings cannot be used.
  void SetSettings(TKvRedisSettings ASettings);
  // What the store's Redis keys begin with ("kiv:"), so several sets of
  // servers can share one Redis database.
  const std::string& KeyPrefix() const { return KeyPrefix_; }
  void SetKeyPrefix(std::string AValue) { KeyPrefix_ = std::move(AValue); }

  // Deletes the session in Redis without raising OnSessionEnd; answers none, as
  // the store holds no session objects.
  std::shared_ptr<TKvHTTPSession> ForgetSession(TKvHTTPSession* ASession) override;
  void CloseAll() override;
  void DropExpired(bool APurgeAll) override;
  std::shared_ptr<TKvHTTPSession> OpenUniqueSession(const std::string& AClientAddress) override;
  // Replaces a session that has the key already (its end is not raised).
  // Raises EKvException for an empty key or one past KvMaxSessionKeyLength.
  std::shared_ptr<TKvHTTPSession> OpenSessionWith(const std::string& AClientAddress,
                                                  const std::string& ASessionKey) override;
  std::shared_ptr<TKvHTTPSession> FindSession(const std::string& ASessionKey,
                                              const std::string& AClientAddress) override;
  // Writes the session with its values into Redis unless its key is there
  // already, and clears its OwnerList: from then on it is Redis's, and the
  // object a copy whose end the store raises with another object.
  void AdoptSession(std::shared_ptr<TKvHTTPSession> ASession) override;
  bool EndSession(TKvHTTPSession* ASession) override;
  void WriteBack(TKvHTTPSession& ASession) override;

  TKvRedisStoreStatusEvent OnStoreStatus;

 protected:
  void SetupComponent() override;

 private:
  using Clock = std::chrono::steady_clock;
  struct TScript;

  // Raises EKvException for a key the store cannot keep.
  static void CheckKey(const std::string& ASessionKey);
  std::string SessionKeyOf(const std::string& ASessionKey) const;
  std::string ExpiryKey() const;
  // Runs a script by its digest, sending its text only when Redis lacks it;
  // raises EKvHTTPSessionStoreUnavailable for an error reply or when Redis
  // cannot be reached.
  TKvRedisReply RunScript(const TScript& AScript, std::vector<std::string_view> AKeys,
                          std::vector<std::string_view> AArguments);
  // Writes a new session; false when its key is in use and AReplace is not set.
  bool CreateSession(const std::string& ASessionKey, const std::string& AClientAddress,
                     const TKvSessionValues& AValues, bool AReplace);
  std::string TimeoutText() const;
  void ReportFailure(const std::string& AReason);
  void ReportSuccess();

  std::unique_ptr<TKvRedisPool> Pool_;
  std::string KeyPrefix_ = "kiv:";
  // What was last told through OnStoreStatus.
  std::mutex StatusLock_;
  bool Failing_ = false;
  Clock::time_point FailingSince_;
  std::uint64_t FailuresWhileFailing_ = 0;
};

}  // namespace kiv
