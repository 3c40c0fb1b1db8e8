#include "redis_sessions/redis_session_list.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <map>

#include "core/exceptions.h"
#include "core/text_helpers.h"
#include "rtl/date_time.h"

namespace kiv {

// A Lua script that Redis runs whole, so that nothing another server does comes
// between its steps. Digest is its SHA-1 in hex, by which Redis knows it.
struct TKvRedisSessionList::TScript {
  explicit TScript(std::string AText) : Text(std::move(AText)) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(Text.data(), Text.size(), digest, &length, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      Digest += kHex[digest[i] >> 4];
      Digest += kHex[digest[i] & 15];
    }
  }
  std::string Text;
  std::string Digest;
};

namespace {

// Every script reads the time from Redis, so that servers whose clocks differ
// still agree on when a session expires.
#define KV_REDIS_NOW               \
  "local t = redis.call('TIME')\n" \
  "local now = t[1] * 1000 + math.floor(t[2] / 1000)\n"

// KEYS: session, expiry set. ARGV: timeout, address, expiry member, replace
// ("1" or "0"), then field and value pairs. Answers 1, or 0 when the key is in
// use and not to be replaced.
const char* const kCreateScript = KV_REDIS_NOW
    "if redis.call('EXISTS', KEYS[1]) == 1 then\n"
    "  if ARGV[4] ~= '1' then return 0 end\n"
    "  local old = redis.call('HGET', KEYS[1], 'address') or ''\n"
    "  redis.call('ZREM', KEYS[2], string.match(ARGV[3], '^(.*)\\n') .. '\\n' .. old)\n"
    "  redis.call('DEL', KEYS[1])\n"
    "end\n"
    "redis.call('HSET', KEYS[1], 'address', ARGV[2], 'last_access', now)\n"
    "for i = 5, #ARGV, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[1])\n"
    "redis.call('ZADD', KEYS[2], now + ARGV[1], ARGV[3])\n"
    "return 1\n";

// KEYS: session, expiry set. ARGV: timeout, address ('' for any), key. Answers
// the session's fields and values, refreshed, or nil when there is none and an
// empty array when it belongs to another address.
const char* const kLookupScript = KV_REDIS_NOW
    "local h = redis.call('HGETALL', KEYS[1])\n"
    "if #h == 0 then return false end\n"
    "local address = ''\n"
    "for i = 1, #h, 2 do if h[i] == 'address' then address = h[i + 1] end end\n"
    "if ARGV[2] ~= '' and string.lower(address) ~= string.lower(ARGV[2]) then return {} end\n"
    "redis.call('HSET', KEYS[1], 'last_access', now)\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[1])\n"
    "redis.call('ZADD', KEYS[2], now + ARGV[1], ARGV[3] .. '\\n' .. address)\n"
    "return h\n";

// KEYS: session. ARGV: the count of pairs to set, the pairs, then the fields to
// delete. Answers 0 when the session is gone (nothing is written).
const char* const kWriteBackScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
    "local n = tonumber(ARGV[1])\n"
    "for i = 2, 2 * n, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end\n"
    "for i = 2 * n + 2, #ARGV do redis.call('HDEL', KEYS[1], ARGV[i]) end\n"
    "return 1\n";

// KEYS: session, expiry set. ARGV: expiry member. Answers 1 when this call took
// the session out of the set, so its end is raised once.
const char* const kEndScript =
    "redis.call('DEL', KEYS[1])\n"
    "return redis.call('ZREM', KEYS[2], ARGV[1])\n";

// KEYS: expiry set. ARGV: prefix of session keys, the most to take. Answers the
// members of the sessions that have expired, taken out of the set; one still
// alive (looked up since) gets its new expiry.
const char* const kSweepScript = KV_REDIS_NOW
    "local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now, 'LIMIT', 0, ARGV[2])\n"
    "local ended = {}\n"
    "for _, member in ipairs(due) do\n"
    "  local key = ARGV[1] .. string.match(member, '^(.*)\\n')\n"
    "  local left = redis.call('PTTL', key)\n"
    "  if left > 0 then\n"
    "    redis.call('ZADD', KEYS[1], now + left, member)\n"
    "  else\n"
    "    redis.call('DEL', key)\n"
    "    redis.call('ZREM', KEYS[1], member)\n"
    "    ended[#ended + 1] = member\n"
    "  end\n"
    "end\n"
    "return ended\n";

#undef KV_REDIS_NOW

const std::string kValuePrefix = "v:";

// Key and address of an expiry member (joined by the last line feed: an address
// never holds one).
std::pair<std::string, std::string> SplitMember(const std::string& AMember) {
  const std::size_t feed = AMember.rfind('\n');
  if (feed == std::string::npos) return {AMember, {}};
  return {AMember.substr(0, feed), AMember.substr(feed + 1)};
}

std::string MemberOf(const std::string& AKey, const std::string& AAddress) {
  return AKey + '\n' + AAddress;
}

}  // namespace

TKvSessionValues SessionValuesOf(const rtl::StringList& ADataList) {
  TKvSessionValues values;
  values.reserve(static_cast<std::size_t>(ADataList.Count()));
  for (int i = 0; i < ADataList.Count(); ++i) {
    const std::string& line = ADataList.Strings(i);
    const std::size_t equals = line.find('=');
    std::string name = line.substr(0, equals);
    // Names are matched as the list matches them, ignoring case.
    const bool seen = std::any_of(values.begin(), values.end(), [&name](const auto& AValue) {
      return TextMatches(AValue.first, name);
    });
    if (!seen) {
      values.emplace_back(std::move(name),
                          equals == std::string::npos ? std::string() : line.substr(equals + 1));
    }
  }
  return values;
}

// ---------------------------------------------------------------------------
// TKvRedisSession

TKvRedisSession::TKvRedisSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                                 std::string AClientAddress)
    : TKvHTTPSession(AOwner, std::move(ASessionKey), std::move(AClientAddress)) {}

TKvRedisSession::TKvRedisSession(TKvHTTPCustomSessionList* AOwner, std::string ASessionKey,
                                 std::string AClientAddress, TKvSessionValues AValues)
    : TKvHTTPSession(AOwner, std::move(ASessionKey), std::move(AClientAddress), rtl::Now()),
      Snapshot_(std::move(AValues)) {
  for (const auto& [name, value] : Snapshot_) DataList().Add(name + "=" + value);
}

TKvRedisSession::~TKvRedisSession() {
  // A copy going away is no end of the session: it lives on in Redis.
  SetOwnerList(nullptr);
}

// ---------------------------------------------------------------------------
// TKvRedisSessionList

TKvRedisSessionList::~TKvRedisSessionList() = default;

void TKvRedisSessionList::SetupComponent() {
  TKvHTTPCustomSessionList::SetupComponent();
  Pool_ = std::make_unique<TKvRedisPool>(TKvRedisSettings{});
}

void TKvRedisSessionList::SetSettings(TKvRedisSettings ASettings) {
  Pool_ = std::make_unique<TKvRedisPool>(std::move(ASettings));
}

std::string TKvRedisSessionList::SessionKeyOf(const std::string& ASessionKey) const {
  return KeyPrefix_ + "session:" + ASessionKey;
}

std::string TKvRedisSessionList::ExpiryKey() const {
  return KeyPrefix_ + "sessions:expiry";
}

void TKvRedisSessionList::CheckKey(const std::string& ASessionKey) {
  EKvException::RaiseIfTrue(
      ASessionKey.empty() || ASessionKey.size() > KvMaxSessionKeyLength,
      "A session key must have 1 to " + std::to_string(KvMaxSessionKeyLength) + " bytes");
}

std::string TKvRedisSessionList::TimeoutText() const {
  return std::to_string(std::max(SessionTimeout(), 1));
}

void TKvRedisSessionList::ReportFailure(const std::string& AReason) {
  bool tell = false;
  {
    std::lock_guard<std::mutex> guard(StatusLock_);
    if (!Failing_) {
      Failing_ = true;
      FailingSince_ = Clock::now();
      FailuresWhileFailing_ = 0;
      tell = true;
    }
    ++FailuresWhileFailing_;
  }
  if (tell && OnStoreStatus) {
    OnStoreStatus(false,
                  "Session store unavailable (requests that need a session are answered "
                  "503): " +
                      AReason);
  }
}

void TKvRedisSessionList::ReportSuccess() {
  std::string message;
  {
    std::lock_guard<std::mutex> guard(StatusLock_);
    if (!Failing_) return;
    Failing_ = false;
    const auto lasted =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FailingSince_);
    message = "Session store available again at " + Settings().Address() + " after " +
              std::to_string(lasted.count()) + " ms; " + std::to_string(FailuresWhileFailing_) +
              " operations failed meanwhile";
  }
  if (OnStoreStatus) OnStoreStatus(true, message);
}

TKvRedisReply TKvRedisSessionList::RunScript(const TScript& AScript,
                                             std::vector<std::string_view> AKeys,
                                             std::vector<std::string_view> AArguments) {
  const std::string key_count = std::to_string(AKeys.size());
  std::vector<std::string_view> command{"EVALSHA", AScript.Digest, key_count};
  command.insert(command.end(), AKeys.begin(), AKeys.end());
  command.insert(command.end(), AArguments.begin(), AArguments.end());
  try {
    TKvRedisReply reply = Pool_->Execute(command);
    // A Redis that restarted or flushed its scripts no longer knows it.
    if (reply.IsError() && reply.Text.starts_with("NOSCRIPT")) {
      command[0] = "EVAL";
      command[1] = AScript.Text;
      reply = Pool_->Execute(command);
    }
    if (reply.IsError()) {
      EKvRedisUnavailable::RaiseNew("Redis at " + Settings().Address() +
                                    " answered with an error: " + reply.Text);
    }
    ReportSuccess();
    return reply;
  } catch (const EKvRedisUnavailable& failure) {
    ReportFailure(failure.Message());
    EKvHTTPSessionStoreUnavailable::RaiseNew(failure.Message());
  }
}

bool TKvRedisSessionList::CreateSession(const std::string& ASessionKey,
                                        const std::string& AClientAddress,
                                        const TKvSessionValues& AValues, bool AReplace) {
  static const TScript script(kCreateScript);
  const std::string key = SessionKeyOf(ASessionKey);
  const std::string expiry = ExpiryKey();
  const std::string timeout = TimeoutText();
  const std::string member = MemberOf(ASessionKey, AClientAddress);
  std::vector<std::string> fields;
  fields.reserve(AValues.size());
  for (const auto& value : AValues) fields.push_back(kValuePrefix + value.first);
  std::vector<std::string_view> arguments{timeout, AClientAddress, member, AReplace ? "1" : "0"};
  for (std::size_t i = 0; i < AValues.size(); ++i) {
    arguments.push_back(fields[i]);
    arguments.push_back(AValues[i].second);
  }
  return RunScript(script, {key, expiry}, std::move(arguments)).Integer == 1;
}

std::shared_ptr<TKvHTTPSession> TKvRedisSessionList::OpenUniqueSession(
    const std::string& AClientAddress) {
  // 62^15 keys: a clash is all but impossible, and a few tries are plenty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string key = NewSessionKey(15);
    if (CreateSession(key, AClientAddress, {}, false)) {
      return std::make_shared<TKvRedisSession>(this, std::move(key), AClientAddress);
    }
  }
  EKvHTTPSessionStoreUnavailable::RaiseNew("No unused session key found in Redis");
}

std::shared_ptr<TKvHTTPSession> TKvRedisSessionList::OpenSessionWith(
    const std::string& AClientAddress, const std::string& ASessionKey) {
  CheckKey(ASessionKey);
  CreateSession(ASessionKey, AClientAddress, {}, true);
  return std::make_shared<TKvRedisSession>(this, ASessionKey, AClientAddress);
}

std::shared_ptr<TKvHTTPSession> TKvRedisSessionList::FindSession(
    const std::string& ASessionKey, const std::string& AClientAddress) {
  // No key the store made or took is empty or that long: such a cookie costs
  // no round trip.
  if (ASessionKey.empty() || ASessionKey.size() > KvMaxSessionKeyLength) return nullptr;
  static const TScript script(kLookupScript);
  const std::string key = SessionKeyOf(ASessionKey);
  const std::string expiry = ExpiryKey();
  const std::string timeout = TimeoutText();
  TKvRedisReply reply = RunScript(script, {key, expiry}, {timeout, AClientAddress, ASessionKey});
  if (reply.Kind != TKvRedisReplyKind::rkArray || reply.Elements.empty()) return nullptr;
  std::string address;
  TKvSessionValues values;
  for (std::size_t i = 0; i + 1 < reply.Elements.size(); i += 2) {
    std::string& field = reply.Elements[i].Text;
    std::string& value = reply.Elements[i + 1].Text;
    if (field == "address") {
      address = std::move(value);
    } else if (field.starts_with(kValuePrefix)) {
      values.emplace_back(field.substr(kValuePrefix.size()), std::move(value));
    }
  }
  return std::make_shared<TKvRedisSession>(this, ASessionKey, std::move(address),
                                           std::move(values));
}

void TKvRedisSessionList::WriteBack(TKvHTTPSession& ASession) {
  auto* copy = dynamic_cast<TKvRedisSession*>(&ASession);
  TKvSessionValues now = SessionValuesOf(ASession.DataList());
  std::map<std::string_view, std::string_view> before;
  if (copy != nullptr) {
    for (const auto& [name, value] : copy->Snapshot()) before.emplace(name, value);
  }
  std::vector<std::string> changed;
  std::vector<std::string_view> values;
  for (const auto& [name, value] : now) {
    const auto found = before.find(name);
    if (found == before.end() || found->second != value) {
      changed.push_back(kValuePrefix + name);
      values.push_back(value);
    }
    if (found != before.end()) before.erase(found);
  }
  if (changed.empty() && before.empty()) return;

  static const TScript script(kWriteBackScript);
  const std::string key = SessionKeyOf(ASession.SessionKey());
  const std::string count = std::to_string(changed.size());
  std::vector<std::string> removed;
  for (const auto& [name, value] : before) removed.push_back(kValuePrefix + std::string(name));
  std::vector<std::string_view> arguments{count};
  for (std::size_t i = 0; i < changed.size(); ++i) {
    arguments.push_back(changed[i]);
    arguments.push_back(values[i]);
  }
  arguments.insert(arguments.end(), removed.begin(), removed.end());
  RunScript(script, {key}, std::move(arguments));
  if (copy != nullptr) copy->SetSnapshot(std::move(now));
}

void TKvRedisSessionList::AdoptSession(std::shared_ptr<TKvHTTPSession> ASession) {
  if (ASession == nullptr) return;
  CheckKey(ASession->SessionKey());
  CreateSession(ASession->SessionKey(), ASession->ClientAddress(),
                SessionValuesOf(ASession->DataList()), false);
  ASession->SetOwnerList(nullptr);
}

bool TKvRedisSessionList::EndSession(TKvHTTPSession* ASession) {
  if (ASession == nullptr) return false;
  static const TScript script(kEndScript);
  const std::string key = SessionKeyOf(ASession->SessionKey());
  const std::string expiry = ExpiryKey();
  const std::string member = MemberOf(ASession->SessionKey(), ASession->ClientAddress());
  if (RunScript(script, {key, expiry}, {member}).Integer != 1) return false;
  TKvRedisSession ended(this, ASession->SessionKey(), ASession->ClientAddress(),
                        SessionValuesOf(ASession->DataList()));
  ended.NotifyEnd();
  ASession->SetOwnerList(nullptr);
  return true;
}

std::shared_ptr<TKvHTTPSession> TKvRedisSessionList::ForgetSession(TKvHTTPSession* ASession) {
  if (ASession == nullptr) return nullptr;
  static const TScript script(kEndScript);
  const std::string key = SessionKeyOf(ASession->SessionKey());
  const std::string expiry = ExpiryKey();
  const std::string member = MemberOf(ASession->SessionKey(), ASession->ClientAddress());
  RunScript(script, {key, expiry}, {member});
  return nullptr;
}

void TKvRedisSessionList::CloseAll() {
  Pool_->CloseIdle();
}

void TKvRedisSessionList::DropExpired(bool APurgeAll) {
  if (APurgeAll) {
    CloseAll();
    return;
  }
  static const TScript script(kSweepScript);
  constexpr int kBatch = 256;
  const std::string expiry = ExpiryKey();
  const std::string prefix = SessionKeyOf({});
  const std::string batch = std::to_string(kBatch);
  for (int taken = 0; taken < KvMaxEndsPerSweep;) {
    TKvRedisReply reply;
    try {
      reply = RunScript(script, {expiry}, {prefix, batch});
    } catch (const EKvHTTPSessionStoreUnavailable&) {
      return;  // told through OnStoreStatus; the next sweep tries again
    }
    // The sessions are out of the set already: each end is raised, whatever
    // another's handler does, and the first failure is passed on after.
    std::exception_ptr failure;
    for (const TKvRedisReply& member : reply.Elements) {
      auto [key, address] = SplitMember(member.Text);
      TKvRedisSession ended(this, std::move(key), std::move(address), TKvSessionValues{});
      try {
        ended.NotifyEnd();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    taken += static_cast<int>(reply.Elements.size());
    if (reply.Elements.size() < static_cast<std::size_t>(kBatch)) return;
  }
}

}  // namespace kiv
