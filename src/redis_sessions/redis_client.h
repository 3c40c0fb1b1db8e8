#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/exceptions.h"
#include "redis_sessions/redis_protocol.h"

namespace kiv {

class TKvIOHandlerStack;
class TKvTLSContext;

// Redis cannot be reached, or did not answer in time: the operation was not done
// (or its outcome is unknown). The message says which server and why.
class EKvRedisUnavailable : public TKvExceptionOf<EKvRedisUnavailable, EKvException> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};

// Where Redis is and how to talk to it. Times are milliseconds.
struct TKvRedisSettings {
  std::string Host = "127.0.0.1";
  std::int32_t Port = 6379;
  // AUTH: with a user (an ACL user) or the password alone; none when empty.
  std::string User;
  std::string Password;
  // SELECT after connecting.
  std::int32_t Database = 0;
  // TLS with the server's certificate checked against TrustedFile (PEM; the
  // system's store when empty) and its name against Host.
  bool UseTLS = false;
  std::string TrustedFile;
  // The most connections open at once; a caller waits for a free one up to
  // CommandTimeout.
  std::int32_t PoolSize = 4;
  std::int32_t ConnectTimeout = 1000;
  // From sending a command to its whole reply.
  std::int32_t CommandTimeout = 500;
  // After a failed connect no new one is tried for RetryDelayMin, doubling up to
  // RetryDelayMax while they keep failing; calls meanwhile fail at once.
  std::int32_t RetryDelayMin = 50;
  std::int32_t RetryDelayMax = 500;
  TKvRedisReplyLimits ReplyLimits;

  // redis://[[user]:password@]host[:port][/db], or rediss:// for TLS; the user and
  // password may be percent-encoded, an IPv6 host stands in brackets. Raises
  // EKvException naming what is wrong.
  static TKvRedisSettings FromURL(std::string_view AURL);
  // "host:port", for messages.
  std::string Address() const;
};

// One connection to Redis, used by one thread at a time; Close may come from
// another thread and wakes a wait. Raises on any failure, after which the
// connection is closed and not to be used again.
class TKvRedisConnection {
 public:
  TKvRedisConnection(const TKvRedisSettings& ASettings,
                     std::shared_ptr<const TKvTLSContext> ATLSContext);
  ~TKvRedisConnection();
  TKvRedisConnection(const TKvRedisConnection&) = delete;
  TKvRedisConnection& operator=(const TKvRedisConnection&) = delete;

  // Connects (within ConnectTimeout), shakes hands, authenticates and selects
  // the database.
  void Open();
  // Sends one command and answers its reply, which may be an error reply; a
  // failure on the wire, a reply that breaks the protocol or CommandTimeout
  // passing raises and closes the connection.
  TKvRedisReply Execute(const std::vector<std::string_view>& AArguments);
  void Close();

 private:
  // Raises with the error reply's text when AReply is one.
  static void ExpectSuccess(const TKvRedisReply& AReply, std::string_view AWhat);

  const TKvRedisSettings& Settings_;  // the pool's, which outlives its connections
  std::shared_ptr<const TKvTLSContext> TLSContext_;
  TKvRedisReplyReader Reader_;
  std::unique_ptr<TKvIOHandlerStack> IO_;
  std::string Output_;  // reused for every command
};

// A small pool of connections to one Redis, safe to use from any number of
// threads. A command runs on an idle connection, or on a new one while fewer
// than PoolSize are open. A connection that fails is closed together with the
// idle ones (a restarted server has cut them all), and a command that failed on
// a reused connection runs once more on a fresh one. A failed connect starts a
// back-off (see TKvRedisSettings) during which commands fail at once, so that
// callers are answered quickly while Redis is away; the first connect after it
// that succeeds ends it.
class TKvRedisPool {
 public:
  // Raises EKvException when the TLS settings cannot be used (a missing or
  // unreadable trusted file).
  explicit TKvRedisPool(TKvRedisSettings ASettings);
  ~TKvRedisPool();
  TKvRedisPool(const TKvRedisPool&) = delete;
  TKvRedisPool& operator=(const TKvRedisPool&) = delete;

  const TKvRedisSettings& Settings() const { return Settings_; }

  // The reply (an error reply too) or EKvRedisUnavailable.
  TKvRedisReply Execute(const std::vector<std::string_view>& AArguments);
  // Closes the idle connections; those in use close when they come back.
  void CloseIdle();

 private:
  using Clock = std::chrono::steady_clock;

  // A connection to run a command on; AReused tells whether it ran one before.
  std::unique_ptr<TKvRedisConnection> Acquire(Clock::time_point ADeadline, bool& VReused);
  void Release(std::unique_ptr<TKvRedisConnection> AConnection);
  // A connection failed: it and the idle ones are closed.
  void Discard(std::unique_ptr<TKvRedisConnection> AConnection);
  void MarkDown(const std::string& AReason);
  void MarkUp();
  [[noreturn]] void RaiseUnavailable(const std::string& AReason) const;

  const TKvRedisSettings Settings_;
  std::shared_ptr<const TKvTLSContext> TLSContext_;
  std::mutex Lock_;
  std::condition_variable Released_;
  // Guarded by Lock_.
  std::vector<std::unique_ptr<TKvRedisConnection>> Idle_;
  std::int32_t OpenCount_ = 0;  // idle, in use and being opened
  bool Down_ = false;
  bool Probing_ = false;  // one connect at a time while down
  std::string DownReason_;
  Clock::time_point RetryAt_;
  std::int32_t RetryDelay_ = 0;
};

}  // namespace kiv
