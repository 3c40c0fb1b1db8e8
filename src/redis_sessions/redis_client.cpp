#include "redis_sessions/redis_client.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "http/uri.h"
#include "io/socket_io_handler.h"
#include "rtl/text.h"
#include "tls/tls_context.h"
#include "tls/tls_io_handler.h"

namespace kiv {

namespace {

// The URL as a message shows it: messages end up in logs, so whatever stands
// before the last "@" after the scheme (user and password) is left out.
std::string ShownURL(std::string_view AURL) {
  const std::size_t scheme = AURL.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = AURL.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(AURL);
  return std::string(AURL.substr(0, start)) + "***" + std::string(AURL.substr(at));
}

void RaiseBadURL(std::string_view AURL, std::string_view AWhat) {
  EKvException::RaiseNew("The Redis URL \"" + ShownURL(AURL) + "\" " + std::string(AWhat));
}

// Accepts only a whole decimal in 1..65535, so "", "0", "70000" and "80x" all raise.
std::int32_t PortNumber(std::string_view AText, std::string_view AURL) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (AText.empty() || error != std::errc() || end != AText.data() + AText.size() || value < 1 ||
      value > 65535) {
    RaiseBadURL(AURL, "has no valid port");
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// TKvRedisSettings

TKvRedisSettings TKvRedisSettings::FromURL(std::string_view AURL) {
  const auto fail = [AURL](std::string_view AWhat) { RaiseBadURL(AURL, AWhat); };
  TKvRedisSettings settings;
  std::string_view rest = AURL;
  if (rest.starts_with("redis://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("rediss://")) {
    rest.remove_prefix(9);
    settings.UseTLS = true;
  } else {
    fail("does not start with redis:// or rediss://");
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view database = rest.substr(slash + 1);
    if (!database.empty()) {
      const auto [end, error] =
          std::from_chars(database.data(), database.data() + database.size(), settings.Database);
      if (error != std::errc() || end != database.data() + database.size() ||
          settings.Database < 0) {
        fail("has no valid database number");
      }
    }
  }
  // The last "@" splits, so a raw "@" may stand in the user part.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first ":" splits, so the password may hold ":"; with ":secret" the user is empty and
    // Open sends AUTH with the password alone.
    const std::size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) {
      // A lone name is the password, as for AUTH with one argument.
      settings.Password = TKvURI::DecodeURLText(credentials);
    } else {
      settings.User = TKvURI::DecodeURLText(credentials.substr(0, colon));
      settings.Password = TKvURI::DecodeURLText(credentials.substr(colon + 1));
    }
  }
  // Example: "[::1]:6380" gives Host "::1" and Port 6380; without a port the default 6379 stays.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) fail("has an IPv6 address without its ']'");
    settings.Host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') fail("has text after its IPv6 address");
      settings.Port = PortNumber(authority.substr(1), AURL);
    }
  } else {
    // rfind of npos keeps the whole authority as Host, so "h" alone leaves Port at 6379.
    const std::size_t colon = authority.rfind(':');
    settings.Host = authority.substr(0, colon);
    if (colon != std::string_view::npos)
      settings.Port = PortNumber(authority.substr(colon + 1), AURL);
  }
  if (settings.Host.empty()) fail("names no host");
  return settings;
}

std::string TKvRedisSettings::Address() const {
  // Example: Host "::1" and Port 6379 give "[::1]:6379".
  const bool ipv6 = Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

// ---------------------------------------------------------------------------
// TKvRedisConnection

TKvRedisConnection::TKvRedisConnection(const TKvRedisSettings& ASettings,
                                       std::shared_ptr<const TKvTLSContext> ATLSContext)
    : Settings_(ASettings), TLSContext_(std::move(ATLSContext)), Reader_(ASettings.ReplyLimits) {}

// Close may raise, and a destructor must not let it out.
TKvRedisConnection::~TKvRedisConnection() {
  try {
    Close();
  } catch (...) {
    // Nothing is left to tell: the connection goes either way.
  }
}

// Does nothing before Open has created the handler.
void TKvRedisConnection::Close() {
  if (IO_ != nullptr) IO_->CloseIO();
}

void TKvRedisConnection::ExpectSuccess(const TKvRedisReply& AReply, std::string_view AWhat) {
  if (AReply.IsError()) {
    EKvRedisUnavailable::RaiseNew(std::string(AWhat) + " was refused: " + AReply.Text);
  }
}

// The handler type follows UseTLS; the IP version follows whether Host holds ":", as an IPv6
// literal does.
void TKvRedisConnection::Open() {
  if (Settings_.UseTLS) {
    auto tls = NewComponent<TKvIOHandlerTLS>();
    tls->AttachContext(TLSContext_);
    tls->SetHandshakeTimeout(Settings_.ConnectTimeout);
    IO_ = std::move(tls);
  } else {
    IO_ = NewComponent<TKvIOHandlerStack>();
  }
  const bool ipv6 = Settings_.Host.find(':') != std::string::npos;
  IO_->SetIPVersion(ipv6 ? TKvIPVersion::Kv_IPv6 : TKvIPVersion::Kv_IPv4);
  IO_->SetHost(Settings_.Host);
  IO_->SetPort(Settings_.Port);
  // A zero or negative setting is raised to 1 ms.
  IO_->SetConnectTimeout(std::max(Settings_.ConnectTimeout, 1));
  // Commands are small and wait for their reply: no delay for coalescing.
  IO_->SetUseNagle(false);
  IO_->OpenIO();
  // A send is bounded too: a server that stops reading must not hold the
  // caller past its time-out once the socket's buffer is full.
  IO_->SetSendTimeout(std::max(Settings_.CommandTimeout, 1));

  // AUTH goes before SELECT, because a server that requires a password refuses other commands
  // until it is given. A refusal raises through ExpectSuccess; a wire failure raises from Execute,
  // which also closes the connection.
  if (!Settings_.Password.empty()) {
    TKvRedisReply reply = Settings_.User.empty()
                              ? Execute({"AUTH", Settings_.Password})
                              : Execute({"AUTH", Settings_.User, Settings_.Password});
    ExpectSuccess(reply, "AUTH");
  }
  if (Settings_.Database != 0) {
    const std::string database = std::to_string(Settings_.Database);
    ExpectSuccess(Execute({"SELECT", database}), "SELECT " + database);
  }
}

TKvRedisReply TKvRedisConnection::Execute(const std::vector<std::string_view>& AArguments) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the send and every read, so the whole exchange stays within
  // CommandTimeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(Settings_.CommandTimeout);
  try {
    Output_.clear();
    AppendRedisCommand(Output_, AArguments);
    IO_->SendText(Output_);
    TKvBuffer& inbound = *IO_->InboundBuffer();
    for (;;) {
      // Measure gives 0 until a whole reply is buffered. Read then parses those bytes, and
      // DropHead removes only that reply's length, so bytes after it stay for the next reply.
      const std::size_t length = Reader_.Measure(inbound.View());
      if (length != 0) {
        TKvRedisReply reply = Reader_.Read(inbound.View());
        inbound.DropHead(static_cast<std::int32_t>(length));
        return reply;
      }
      // Rounding up means 0.3 ms left becomes 1 rather than 0, so the last fraction is still
      // waited for instead of raising early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        EKvRedisUnavailable::RaiseNew("no reply within " +
                                      std::to_string(Settings_.CommandTimeout) + " ms");
      }
      IO_->FillFromSource(true, static_cast<std::int32_t>(left), false);
    }
  } catch (...) {
    // A reply may still be on its way: the stream cannot be trusted for the next one.
    Close();
    // Rethrows the original exception, timeout or wire failure alike.
    throw;
  }
}

// ---------------------------------------------------------------------------
// TKvRedisPool

TKvRedisPool::TKvRedisPool(TKvRedisSettings ASettings) : Settings_(std::move(ASettings)) {
  // Built once and shared by every connection the pool opens, so a bad trusted file raises here
  // rather than on the first command.
  if (Settings_.UseTLS) TLSContext_ = TKvTLSContext::ForClient(Settings_.TrustedFile);
}

TKvRedisPool::~TKvRedisPool() {
  CloseIdle();
}

void TKvRedisPool::CloseIdle() {
  std::vector<std::unique_ptr<TKvRedisConnection>> idle;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // The connections are destroyed when idle leaves scope, after the guard has released Lock_.
    idle.swap(Idle_);
    OpenCount_ -= static_cast<std::int32_t>(idle.size());
  }
  // Closed outside the lock: a close may wait for the peer.
}

void TKvRedisPool::RaiseUnavailable(const std::string& AReason) const {
  EKvRedisUnavailable::RaiseNew("Redis at " + Settings_.Address() + ": " + AReason);
}

std::unique_ptr<TKvRedisConnection> TKvRedisPool::Acquire(Clock::time_point ADeadline,
                                                          bool& VReused) {
  std::unique_lock<std::mutex> lock(Lock_);
  for (;;) {
    // Takes from the back, so the most recently released connection is reused first.
    if (!Idle_.empty()) {
      std::unique_ptr<TKvRedisConnection> connection = std::move(Idle_.back());
      Idle_.pop_back();
      VReused = true;
      return connection;
    }
    // A PoolSize of 0 or less still allows one connection.
    if (OpenCount_ < std::max(Settings_.PoolSize, 1)) {
      // While down, callers fail at once with the last reason until RetryAt_ passes, and then only
      // one caller at a time may probe.
      if (Down_ && (Probing_ || Clock::now() < RetryAt_)) {
        // Copied under the lock, because MarkDown may overwrite DownReason_ once it is released.
        const std::string reason = DownReason_;
        lock.unlock();
        RaiseUnavailable(reason);
      }
      // The slot is counted before unlocking, so concurrent callers cannot open more than the
      // limit.
      ++OpenCount_;
      const bool probing = Down_;
      Probing_ = probing;
      lock.unlock();
      auto connection = std::make_unique<TKvRedisConnection>(Settings_, TLSContext_);
      try {
        connection->Open();
      } catch (const std::exception& failure) {
        const auto* known = dynamic_cast<const rtl::Exception*>(&failure);
        const std::string reason = known != nullptr ? known->Message() : failure.what();
        {
          std::lock_guard<std::mutex> guard(Lock_);
          // Gives the reserved slot back and wakes one waiter, which may then try its own connect,
          // unless MarkDown has set a new RetryAt_ first.
          --OpenCount_;
          if (probing) Probing_ = false;
        }
        Released_.notify_one();
        MarkDown(reason);
        RaiseUnavailable(reason);
      }
      if (probing) {
        std::lock_guard<std::mutex> guard(Lock_);
        Probing_ = false;
      }
      VReused = false;
      return connection;
    }
    // A timeout alone does not fail: a slot freed right at the deadline is still taken on the next
    // pass, and spurious wakeups just loop.
    if (Released_.wait_until(lock, ADeadline) == std::cv_status::timeout && Idle_.empty() &&
        OpenCount_ >= std::max(Settings_.PoolSize, 1)) {
      lock.unlock();
      RaiseUnavailable("all " + std::to_string(Settings_.PoolSize) +
                       " connections stayed busy for " + std::to_string(Settings_.CommandTimeout) +
                       " ms");
    }
  }
}

void TKvRedisPool::Release(std::unique_ptr<TKvRedisConnection> AConnection) {
  {
    std::lock_guard<std::mutex> guard(Lock_);
    Idle_.push_back(std::move(AConnection));
  }
  // Wakes one waiter, which takes the connection that was just pushed.
  Released_.notify_one();
}

void TKvRedisPool::Discard(std::unique_ptr<TKvRedisConnection> AConnection) {
  // The failed connection closes in its destructor before Lock_ is taken.
  AConnection.reset();
  std::vector<std::unique_ptr<TKvRedisConnection>> idle;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    idle.swap(Idle_);
    // Frees the failed connection's slot as well as those of the idle ones; notify_all because
    // several slots may have opened.
    OpenCount_ -= static_cast<std::int32_t>(idle.size()) + 1;
  }
  Released_.notify_all();
}

void TKvRedisPool::MarkDown(const std::string& AReason) {
  std::lock_guard<std::mutex> guard(Lock_);
  // With the defaults, successive failures give delays of 50, 100, 200, 400, then 500 ms, where it
  // stays.
  RetryDelay_ = Down_ ? std::min(RetryDelay_ * 2, Settings_.RetryDelayMax)
                      : std::min(Settings_.RetryDelayMin, Settings_.RetryDelayMax);
  RetryAt_ = Clock::now() + std::chrono::milliseconds(RetryDelay_);
  DownReason_ = AReason;
  Down_ = true;
}

void TKvRedisPool::MarkUp() {
  std::lock_guard<std::mutex> guard(Lock_);
  // RetryAt_ is left as is; once Down_ is false, Acquire no longer reads it.
  Down_ = false;
  RetryDelay_ = 0;
}

TKvRedisReply TKvRedisPool::Execute(const std::vector<std::string_view>& AArguments) {
  // This deadline bounds only the wait for a free connection; the command itself gets its own
  // CommandTimeout inside the connection.
  const auto deadline = Clock::now() + std::chrono::milliseconds(Settings_.CommandTimeout);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::unique_ptr<TKvRedisConnection> connection = Acquire(deadline, reused);
    try {
      // An error reply is returned rather than raised, so it still counts as Redis answering and
      // ends the down state.
      TKvRedisReply reply = connection->Execute(AArguments);
      Release(std::move(connection));
      MarkUp();
      return reply;
    } catch (const std::exception& failure) {
      const auto* known = dynamic_cast<const rtl::Exception*>(&failure);
      const std::string reason = known != nullptr ? known->Message() : failure.what();
      Discard(std::move(connection));
      // An idle connection may have been cut while it waited (a restarted
      // server): that says nothing about Redis now, a fresh one does. A
      // server that let the time run out is not asked twice.
      const bool timed_out = dynamic_cast<const EKvRedisUnavailable*>(&failure) != nullptr;
      // Retries once only: Discard has emptied the idle list, so the next Acquire usually opens a
      // fresh connection. If another thread released one meanwhile, it is reused, and attempt 1
      // then cannot retry.
      if (reused && attempt == 0 && !timed_out) continue;
      MarkDown(reason);
      RaiseUnavailable(reason);
    }
  }
}

}  // namespace kiv
