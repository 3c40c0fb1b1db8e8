/*
 * Tests the Redis-backed session store against the in-memory one and on its own, using
 * redis-server processes started by the test support code. A parameterized suite runs each shared
 * behavior twice: with Redis, two stores on one key prefix stand for two servers over one Redis;
 * in memory, one store plays both. Redis-only cases stop, pause and restart the server to check
 * fast failure, status events and recovery, and they cover authentication, database choice, TLS
 * and URL parsing. The last case puts two HTTP servers on one Redis and reads visit counts through
 * real requests and session cookies.
 */
#include "redis_sessions/redis_session_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/redis_server.h"
#include "support/session_events.h"
#include "support/tls/test_certificates.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::WaitFor;

constexpr const char* kNoRedis =
    "redis-server is not installed (Debian package redis-server): the Redis cases are skipped";

// One server for the cases that only read and write sessions, started at first
// need; each case keeps to keys of its own prefix.
RedisServer* SharedRedis() {
  // Built once, on the first call, by the function-local static. A failed Start leaves it null for
  // the rest of the run, so each caller checks for null.
  static const std::unique_ptr<RedisServer> server = [] {
    auto started = std::make_unique<RedisServer>();
    return started->Start() ? std::move(started) : nullptr;
  }();
  return server.get();
}

// Only the port comes from the server. CommandTimeout is set to 2000 here, and some cases lower it
// so that failures when Redis is out of reach come quickly.
TKvRedisSettings SettingsFor(const RedisServer& AServer) {
  TKvRedisSettings settings;
  settings.Port = AServer.Port();
  settings.CommandTimeout = 2000;
  return settings;
}

using EventLog = test::SessionEventLog;

// One request: looks the session up, lets AChange edit its values and writes
// them back, as the server does around a handler.
template <class TChange>
void Request(TKvHTTPCustomSessionList& AStore, const std::string& AKey, TChange AChange) {
  // Every helper here looks sessions up with the same client address, so a session opened with
  // another address would not be found. ASSERT_NE returns only from this function, so the caller
  // carries on after a failed lookup.
  const std::shared_ptr<TKvHTTPSession> session = AStore.FindSession(AKey, "10.0.0.1");
  ASSERT_NE(session, nullptr) << AKey;
  {
    // Values change only under the session's own lock, the same lock the visit counter handler
    // takes. WriteBack runs after the lock is released.
    TKvCriticalSection::Guard guard(session->AccessLock());
    AChange(session->DataList());
  }
  AStore.WriteBack(*session);
}

// Renders a session's values as name=value; pairs in name order, so the result does not depend on
// the order a store keeps them in. Returns "(none)" when the key is not found at this address.
std::string ValuesAsText(TKvHTTPCustomSessionList& AStore, const std::string& AKey) {
  const std::shared_ptr<TKvHTTPSession> session = AStore.FindSession(AKey, "10.0.0.1");
  if (session == nullptr) return "(none)";
  TKvCriticalSection::Guard guard(session->AccessLock());
  std::map<std::string, std::string> sorted;
  for (int i = 0; i < session->DataList().Count(); ++i) {
    sorted[session->DataList().Names(i)] = session->DataList().ValueFromIndex(i);
  }
  std::string text;
  for (const auto& [name, value] : sorted) text += name + "=" + value + ";";
  return text;
}

enum class StoreKind { InMemory, Redis };

// What every store does, run against the in-memory store and against Redis. Two
// servers share sessions: with Redis each has a store of its own over the same
// Redis, in memory they are one process and share one store.
class SessionStoreTableTest : public testing::TestWithParam<StoreKind> {
 protected:
  // Redis runs are skipped when redis-server is absent and fail when it does not start. The prefix
  // carries the test name, so cases sharing the one Redis never see each other's keys.
  void SetUp() override {
    if (GetParam() == StoreKind::Redis) {
      if (RedisServer::ProgramPath().empty()) GTEST_SKIP() << kNoRedis;
      ASSERT_NE(SharedRedis(), nullptr) << "redis-server did not start";
      prefix_ = std::string("table:") +
                testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
      first_ = MakeRedisStore();
      second_ = MakeRedisStore();
      // Events from both stores go to one log, so the counts below cover what either server starts
      // or ends.
      log_.Attach(*second_);
    } else {
      first_ = NewComponent<TKvHTTPDefaultSessionList>();
    }
    log_.Attach(*first_);
    // A long timeout keeps sessions alive through a case; only the expiry case shortens it.
    SetTimeout(60000);
  }

  std::unique_ptr<TKvRedisSessionList> MakeRedisStore() {
    auto store = NewComponent<TKvRedisSessionList>();
    store->SetSettings(SettingsFor(*SharedRedis()));
    store->SetKeyPrefix(prefix_);
    return store;
  }
  void SetTimeout(std::int32_t AValue) {
    first_->SetSessionTimeout(AValue);
    if (second_ != nullptr) second_->SetSessionTimeout(AValue);
  }
  TKvHTTPCustomSessionList& First() { return *first_; }
  // In memory there is no second store, so Second() is the first store and every "other server"
  // check reads the same store.
  TKvHTTPCustomSessionList& Second() { return second_ != nullptr ? *second_ : *first_; }

  std::string prefix_;
  EventLog log_;
  std::unique_ptr<TKvHTTPCustomSessionList> first_, second_;
};

INSTANTIATE_TEST_SUITE_P(Stores, SessionStoreTableTest,
                         testing::Values(StoreKind::InMemory, StoreKind::Redis),
                         [](const testing::TestParamInfo<StoreKind>& AInfo) {
                           // Gives each instance a readable name in the test output instead of its
                           // index.
                           return AInfo.param == StoreKind::Redis ? "Redis" : "InMemory";
                         });

TEST_P(SessionStoreTableTest, FindsASessionByKeyAndAddressOnEveryServer) {
  const auto session = First().OpenUniqueSession("10.0.0.1");
  const std::string key = session->SessionKey();
  // Keys made by OpenUniqueSession are 15 characters long; the HTTP case checks the cookie for the
  // same length.
  ASSERT_EQ(key.size(), 15u);
  EXPECT_EQ(session->ClientAddress(), "10.0.0.1");
  const auto v6 = First().OpenUniqueSession("fe80::A");

  const struct {
    std::string key, address;
    const TKvHTTPSession* expected;
  } cases[] = {
      {key, "10.0.0.1", session.get()},
      {key, "", session.get()},  // an empty address matches any
      {key, "10.0.0.2", nullptr},
      {v6->SessionKey(), "FE80::a", v6.get()},  // addresses ignore case
      {"unknown", "", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto found = Second().FindSession(c.key, c.address);
    ASSERT_EQ(found != nullptr, c.expected != nullptr) << c.key << " from " << c.address;
    if (found != nullptr) {
      EXPECT_EQ(found->SessionKey(), c.expected->SessionKey());
      EXPECT_EQ(found->ClientAddress(), c.expected->ClientAddress());
      EXPECT_GT(found->LastAccess(), 0.0);
    }
  }
  // Lookups start nothing and end nothing.
  EXPECT_EQ(log_.Started(key), 1);
  EXPECT_EQ(log_.Ended(key), 0);
}

TEST_P(SessionStoreTableTest, WhatAHandlerChangesReachesTheNextRequestOnAnyServer) {
  const std::string key = First().OpenUniqueSession("10.0.0.1")->SessionKey();
  // The first server writes three values: one with '=' inside its value, and one with CR LF and
  // control and high bytes. All must come back unchanged through the other server.
  Request(First(), key, [](rtl::StringList& AValues) {
    AValues.Add("visits=1");
    AValues.Add("note=a=b");
    AValues.Add("line\r\nbreak=\x01\xff");
  });
  EXPECT_EQ(ValuesAsText(Second(), key), "line\r\nbreak=\x01\xff;note=a=b;visits=1;");
  // The second server edits one value and deletes another; the first server then sees the edit and
  // no "note".
  Request(Second(), key, [](rtl::StringList& AValues) {
    AValues.SetValue("visits", "2");
    AValues.Delete(AValues.IndexOfName("note"));
  });
  EXPECT_EQ(ValuesAsText(First(), key), "line\r\nbreak=\x01\xff;visits=2;");
}

TEST_P(SessionStoreTableTest, RequestsAtOnceKeepEveryValueAndTheLastWriteOfEach) {
  const std::string key = First().OpenUniqueSession("10.0.0.1")->SessionKey();
  // Two requests of one session on two servers, each looked up before either
  // writes back.
  auto a = First().FindSession(key, "10.0.0.1");
  // Both copies are fetched before either write, so each WriteBack starts from the same old
  // values. In the first round the two writes set different names and both survive. In the second
  // round they set the same name, and the later write ("ink") wins.
  auto b = Second().FindSession(key, "10.0.0.1");
  a->DataList().SetValue("cart", "book");
  b->DataList().SetValue("theme", "dark");
  First().WriteBack(*a);
  Second().WriteBack(*b);
  EXPECT_EQ(ValuesAsText(First(), key), "cart=book;theme=dark;");

  a = First().FindSession(key, "10.0.0.1");
  b = Second().FindSession(key, "10.0.0.1");
  a->DataList().SetValue("cart", "pen");
  b->DataList().SetValue("cart", "ink");
  First().WriteBack(*a);
  Second().WriteBack(*b);
  EXPECT_EQ(ValuesAsText(Second(), key), "cart=ink;theme=dark;");
}

TEST_P(SessionStoreTableTest, AValueIsNeverTorn) {
  const std::string key = First().OpenUniqueSession("10.0.0.1")->SessionKey();
  // Three threads write 40 times each and pick a store by thread number: threads 0 and 2 use the
  // first, thread 1 the second. Each stores a 4000-character run of its own letter.
  constexpr int kWriters = 3;
  constexpr int kWrites = 40;
  std::atomic<bool> torn{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      TKvHTTPCustomSessionList& store = w % 2 == 0 ? First() : Second();
      const std::string value(4000, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i) {
        Request(store, key, [&](rtl::StringList& AValues) {
          const std::string seen = AValues.Values("v");
          // A value that mixes letters would mean parts of two writes were merged, so any value
          // seen must be one letter repeated.
          if (!seen.empty() && seen != std::string(seen.size(), seen[0])) torn = true;
          AValues.SetValue("v", value);
        });
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_FALSE(torn);
  const std::string last = ValuesAsText(First(), key);
  // After all writers finish, exactly one value remains: "v=" (2) + 4000 + ";" (1) = 4003
  // characters.
  EXPECT_EQ(last.size(), 4000u + 3);  // "v=" ... ";"
}

TEST_P(SessionStoreTableTest, ASessionNotLookedUpEndsOnceAtTheSweepAfterItsTimeout) {
  SetTimeout(300);
  // With a timeout of 300 both sessions soon become due; only "used" is looked up again on every
  // pass.
  const std::string idle = First().OpenUniqueSession("10.0.0.1")->SessionKey();
  const std::string used = First().OpenUniqueSession("10.0.0.1")->SessionKey();
  // Both servers sweep, as each server's sweeper does.
  EXPECT_TRUE(WaitFor(
      [&] {
        // Looking "used" up on each pass keeps refreshing it, so the sweeps end only "idle".
        // WaitFor repeats this until idle has ended once or 5 s pass.
        EXPECT_NE(Second().FindSession(used, ""), nullptr);
        First().DropExpired(false);
        Second().DropExpired(false);
        return log_.Ended(idle) == 1;
      },
      5s));
  EXPECT_EQ(log_.ended_address[idle], "10.0.0.1");
  EXPECT_EQ(First().FindSession(idle, ""), nullptr);
  // Sweeping again after the end must not end idle a second time, on either server.
  First().DropExpired(false);
  Second().DropExpired(false);
  EXPECT_EQ(log_.Ended(idle), 1);
  EXPECT_EQ(log_.Ended(used), 0);
  EXPECT_NE(First().FindSession(used, ""), nullptr);
}

TEST_P(SessionStoreTableTest, EndSessionEndsItOnceForEveryServer) {
  const auto session = First().OpenUniqueSession("10.0.0.1");
  const std::string key = session->SessionKey();
  // Ending returns true the first time. The other store then neither finds the key nor ends it
  // again, and it returns false.
  EXPECT_TRUE(First().EndSession(session.get()));
  EXPECT_EQ(log_.Ended(key), 1);
  EXPECT_EQ(Second().FindSession(key, ""), nullptr);
  EXPECT_FALSE(Second().EndSession(session.get()));
  EXPECT_EQ(log_.Ended(key), 1);
}

// --- Redis only -------------------------------------------------------------

class RedisSessionListTest : public testing::Test {
 protected:
  // Each Redis-only case skips itself when redis-server is absent. Most start a server of their
  // own so they can stop or pause it.
  void SetUp() override {
    if (RedisServer::ProgramPath().empty()) GTEST_SKIP() << kNoRedis;
  }

  // A store on AServer whose status events land in statuses_.
  std::unique_ptr<TKvRedisSessionList> MakeStore(TKvRedisSettings ASettings) {
    auto store = NewComponent<TKvRedisSessionList>();
    store->SetSettings(std::move(ASettings));
    store->SetSessionTimeout(60000);
    // Status events are appended under lock_, and Statuses() copies them under the same lock.
    store->OnStoreStatus = [this](bool AAvailable, const std::string& AMessage) {
      std::lock_guard<std::mutex> guard(lock_);
      statuses_.emplace_back(AAvailable, AMessage);
    };
    return store;
  }
  std::vector<std::pair<bool, std::string>> Statuses() {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
  }
  // Waits up to 3 s for a lookup of AKey that reaches Redis; VFound is what it
  // found. False when Redis stayed out of reach.
  static bool FindOnceReachable(TKvRedisSessionList& AStore, const std::string& AKey,
                                std::shared_ptr<TKvHTTPSession>& VFound) {
    // WaitFor repeats the lookup until it returns without EKvHTTPSessionStoreUnavailable or 3 s
    // pass. A lookup that reached Redis but found nothing still counts as reachable, with VFound
    // null.
    return WaitFor(
        [&] {
          try {
            VFound = AStore.FindSession(AKey, "10.0.0.1");
            return true;
          } catch (const EKvHTTPSessionStoreUnavailable&) {
            return false;
          }
        },
        3s);
  }

  std::mutex lock_;
  std::vector<std::pair<bool, std::string>> statuses_;
};

TEST_F(RedisSessionListTest, SessionsOutliveAServerThatStops) {
  ASSERT_NE(SharedRedis(), nullptr);
  auto leaving = MakeStore(SettingsFor(*SharedRedis()));
  auto staying = MakeStore(SettingsFor(*SharedRedis()));
  leaving->SetKeyPrefix("outlive:");
  staying->SetKeyPrefix("outlive:");
  EventLog log;
  log.Attach(*leaving);
  const std::string key = leaving->OpenUniqueSession("10.0.0.1")->SessionKey();
  // The leaving store sweeps, closes all and is destroyed, and none of that ends the session. The
  // log stays at 0, and the staying store, on the same prefix, still finds the session.
  leaving->DropExpired(true);
  leaving->CloseAll();
  leaving.reset();
  EXPECT_EQ(log.Ended(key), 0);
  EXPECT_NE(staying->FindSession(key, "10.0.0.1"), nullptr);
}

TEST_F(RedisSessionListTest, KeysAreKeptUpToTheirLimit) {
  ASSERT_NE(SharedRedis(), nullptr);
  auto store = MakeStore(SettingsFor(*SharedRedis()));
  // A key of exactly KvMaxSessionKeyLength characters is accepted and found. One more character,
  // or an empty key, throws, and the over-long key is not stored.
  const std::string longest(TKvRedisSessionList::KvMaxSessionKeyLength, 'k');
  store->OpenSessionWith("10.0.0.1", longest);
  EXPECT_NE(store->FindSession(longest, "10.0.0.1"), nullptr);
  const std::string too_long = longest + "k";
  EXPECT_THROW(store->OpenSessionWith("10.0.0.1", too_long), EKvException);
  EXPECT_EQ(store->FindSession(too_long, "10.0.0.1"), nullptr);
  EXPECT_THROW(store->OpenSessionWith("10.0.0.1", ""), EKvException);
}

TEST_F(RedisSessionListTest, AwayFailsFastAndTellsOnceThenRecoversWithinASecond) {
  RedisServer redis;
  ASSERT_TRUE(redis.Start());
  TKvRedisSettings settings = SettingsFor(redis);
  // A short command timeout keeps the waits in this case brief.
  settings.CommandTimeout = 300;
  auto store = MakeStore(settings);
  const std::string key = store->OpenUniqueSession("10.0.0.1")->SessionKey();

  // The stop comes after a session was opened. Twenty lookups in a row must each throw, and each
  // must return in under 250 ms.
  redis.Stop();
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(store->FindSession(key, "10.0.0.1"), EKvHTTPSessionStoreUnavailable);
    // Refused or within the back-off: no wait for a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << i;
  }
  EXPECT_THROW(store->OpenUniqueSession("10.0.0.1"), EKvHTTPSessionStoreUnavailable);
  store->DropExpired(false);  // a sweep that fails waits for the next
  // Twenty failed lookups, a failed open and a failed sweep give only one status event. It is
  // marked unavailable, and its message names the Redis address.
  ASSERT_EQ(Statuses().size(), 1u);
  EXPECT_FALSE(Statuses()[0].first);
  EXPECT_NE(Statuses()[0].second.find(settings.Address()), std::string::npos)
      << Statuses()[0].second;

  // After the restart the store must reach Redis again within 1200 ms and report a second status
  // event, marked available.
  ASSERT_TRUE(redis.Start());
  const auto back = std::chrono::steady_clock::now();
  std::shared_ptr<TKvHTTPSession> found;
  EXPECT_TRUE(FindOnceReachable(*store, key, found));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1200ms);
  EXPECT_EQ(found, nullptr);  // this Redis keeps nothing across a restart
  ASSERT_EQ(Statuses().size(), 2u);
  EXPECT_TRUE(Statuses()[1].first) << Statuses()[1].second;
  EXPECT_NE(store->OpenUniqueSession("10.0.0.1"), nullptr);
}

TEST_F(RedisSessionListTest, AServerThatHangsIsGivenUpAtTheCommandTimeout) {
  RedisServer redis;
  ASSERT_TRUE(redis.Start());
  TKvRedisSettings settings = SettingsFor(redis);
  settings.CommandTimeout = 200;
  auto store = MakeStore(settings);
  const std::string key = store->OpenUniqueSession("10.0.0.1")->SessionKey();
  // While paused, Redis accepts the connection but does not answer, so the lookup can end only at
  // the command timeout of 200; it must throw within 1500 ms. After Resume the data is still
  // there, so the key is found.
  redis.Pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(store->FindSession(key, "10.0.0.1"), EKvHTTPSessionStoreUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  redis.Resume();
  std::shared_ptr<TKvHTTPSession> found;
  EXPECT_TRUE(FindOnceReachable(*store, key, found));
  EXPECT_NE(found, nullptr);
}

TEST_F(RedisSessionListTest, AuthenticatesAndSelectsTheDatabaseFromTheSettings) {
  // Redis requires a password for the default user and has one extra named user with its own
  // password.
  RedisServer redis(
      {"--requirepass", "topsecret", "--user", "alice", "on", ">wonderland", "~*", "&*", "+@all"});
  ASSERT_TRUE(redis.Start());
  const struct {
    std::string user, password;
    bool works;
  } cases[] = {
      {"", "topsecret", true}, {"alice", "wonderland", true},
      {"", "wrong", false},    {"alice", "wrong", false},
      {"", "", false},
  };
  // Each case builds a fresh store with one user and password. Only the two right pairs open a
  // session; a wrong or empty password throws EKvHTTPSessionStoreUnavailable.
  for (const auto& c : cases) {
    TKvRedisSettings settings = SettingsFor(redis);
    settings.User = c.user;
    settings.Password = c.password;
    auto store = MakeStore(settings);
    if (c.works) {
      EXPECT_NO_THROW(store->OpenUniqueSession("10.0.0.1")) << c.user << ":" << c.password;
    } else {
      EXPECT_THROW(store->OpenUniqueSession("10.0.0.1"), EKvHTTPSessionStoreUnavailable)
          << c.user << ":" << c.password;
    }
  }

  TKvRedisSettings settings = SettingsFor(redis);
  settings.Password = "topsecret";
  // A session written in database 3 is found there by a new store, and not by a store on database
  // 4.
  settings.Database = 3;
  const std::string key = MakeStore(settings)->OpenUniqueSession("10.0.0.1")->SessionKey();
  EXPECT_NE(MakeStore(settings)->FindSession(key, ""), nullptr);
  settings.Database = 4;
  EXPECT_EQ(MakeStore(settings)->FindSession(key, ""), nullptr);
}

TEST_F(RedisSessionListTest, SpeaksTLSWithTheServersCertificateChecked) {
  test::TestCertificates certificates;
  RedisServer redis({"--tls-cert-file", certificates.CertificateFile(), "--tls-key-file",
                     certificates.KeyFile(), "--tls-ca-cert-file", certificates.CAFile(),
                     "--tls-auth-clients", "no"});
  redis.SetTLS(true);
  ASSERT_TRUE(redis.Start());
  TKvRedisSettings settings = SettingsFor(redis);
  // The client trusts the test CA, so the server's certificate checks out and a second store can
  // read the session.
  settings.UseTLS = true;
  settings.TrustedFile = certificates.CAFile();
  auto store = MakeStore(settings);
  const std::string key = store->OpenUniqueSession("10.0.0.1")->SessionKey();
  EXPECT_NE(MakeStore(settings)->FindSession(key, ""), nullptr);

  settings.TrustedFile.clear();  // the system's store does not know this CA
  EXPECT_THROW(MakeStore(settings)->FindSession(key, ""), EKvHTTPSessionStoreUnavailable);
  settings.UseTLS = false;  // plain text to a TLS port
  EXPECT_THROW(MakeStore(settings)->FindSession(key, ""), EKvHTTPSessionStoreUnavailable);
}

TEST(RedisSettingsTest, FromURL) {
  const struct {
    std::string url;
    std::string host, user, password;
    std::int32_t port, database;
    bool tls;
  } cases[] = {
      {"redis://localhost", "localhost", "", "", 6379, 0, false},
      {"redis://127.0.0.1:7000/2", "127.0.0.1", "", "", 7000, 2, false},
      {"redis://:secret@h:1", "h", "", "secret", 1, 0, false},
      {"redis://alice:p%40ss%3Aword@h:6380/15", "h", "alice", "p@ss:word", 6380, 15, false},
      {"rediss://[::1]:6390/1", "::1", "", "", 6390, 1, true},
      {"redis://[::1]", "::1", "", "", 6379, 0, false},
      {"redis://h/", "h", "", "", 6379, 0, false},
  };
  for (const auto& c : cases) {
    const TKvRedisSettings settings = TKvRedisSettings::FromURL(c.url);
    EXPECT_EQ(settings.Host, c.host) << c.url;
    EXPECT_EQ(settings.User, c.user) << c.url;
    EXPECT_EQ(settings.Password, c.password) << c.url;
    EXPECT_EQ(settings.Port, c.port) << c.url;
    EXPECT_EQ(settings.Database, c.database) << c.url;
    EXPECT_EQ(settings.UseTLS, c.tls) << c.url;
  }
  // Refused: another scheme, no host, port 0 or 65536 or not a number, a database that is not a
  // number or is negative, and a bracket left open or followed by stray text.
  for (const char* bad : {"http://h", "redis://", "redis://h:0", "redis://h:65536", "redis://h:x",
                          "redis://h/x", "redis://h/-1", "redis://[::1", "redis://[::1]x"}) {
    EXPECT_THROW(TKvRedisSettings::FromURL(bad), EKvException) << bad;
  }
  // The message names the URL without its credentials: it ends up in logs.
  for (const char* bad : {"redis://alice:s3cret@h:0", "redis://s3cret@h/x", "redis:/s3cret@h"}) {
    // Each of these URLs with credentials must throw. The message must leave out the secret part
    // and show "***@h" in its place.
    try {
      TKvRedisSettings::FromURL(bad);
      ADD_FAILURE() << bad;
    } catch (const EKvException& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
      EXPECT_NE(message.find("***@h"), std::string::npos) << message;
    }
  }
}

// --- two HTTP servers sharing sessions -------------------------------------

// A server that counts visits to /visits in the session (under SessionPath
// "/visits") and answers everything else without one.
std::unique_ptr<TKvHTTPServer> VisitCounter(const TKvRedisSettings& ASettings) {
  // Each server gets its own Redis store under the "counter:" prefix, so two servers on one Redis
  // share sessions. Sessions start by themselves, but only for paths under "/visits".
  auto server = NewComponent<TKvHTTPServer>();
  auto store = NewComponent<TKvRedisSessionList>();
  store->SetSettings(ASettings);
  store->SetKeyPrefix("counter:");
  server->SetSessionStore(std::move(store));
  server->SetSessionState(true);
  server->SetSessionTimeOut(60000);
  server->SetAutoStartSession(true);
  server->SetSessionPath("/visits");
  server->OnCommandGet = [](TKvContext&, TKvHTTPRequestInfo& ARequest,
                            TKvHTTPResponseInfo& AResponse) {
    // Requests outside the session path carry no session and get "no session". Otherwise the count
    // is read and raised under the session's lock. An empty value counts as 0, so the first visit
    // answers "1".
    TKvHTTPSession* session = ARequest.LinkedSession();
    if (session == nullptr) {
      AResponse.SetReplyText("no session");
      return;
    }
    TKvCriticalSection::Guard guard(session->AccessLock());
    const std::string before = session->DataList().Values("visits");
    const std::string visits = std::to_string(before.empty() ? 1 : std::stoi(before) + 1);
    session->DataList().SetValue("visits", visits);
    AResponse.SetReplyText(visits);
  };
  return server;
}

struct Answer {
  std::string status, cookie, body;
};

// Sends one GET with Connection: close, adds the session cookie when one is given, and reads the
// whole reply.
Answer Get(int APort, const std::string& APath, const std::string& ACookie = {}) {
  test::LoopbackClient client("127.0.0.1", APort);
  std::string request = "GET " + APath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!ACookie.empty())
    request += "Cookie: " + std::string(KvSessionCookieName) + "=" + ACookie + "\r\n";
  client.Send(request + "\r\n");
  const std::string response = client.ReceiveAll();
  Answer answer;
  // The status code is the three characters after "HTTP/1.1 ", which is nine characters long.
  answer.status = response.substr(9, 3);
  const std::string marker = std::string("Set-Cookie: ") + KvSessionCookieName + "=";
  const std::size_t cookie = response.find(marker);
  if (cookie != std::string::npos) {
    const std::size_t start = cookie + marker.size();
    // The cookie value runs from after the name and '=' up to the next ';'. With no ';', the
    // length overflows past the end and substr takes the rest of the reply.
    answer.cookie = response.substr(start, response.find(';', start) - start);
  }
  const std::size_t body = response.find("\r\n\r\n");
  // The body is everything after the first empty line.
  if (body != std::string::npos) answer.body = response.substr(body + 4);
  return answer;
}

TEST_F(RedisSessionListTest, TwoServersShareSessionsAndServeTheRestWhileRedisIsAway) {
  RedisServer redis;
  ASSERT_TRUE(redis.Start());
  TKvRedisSettings settings = SettingsFor(redis);
  settings.CommandTimeout = 300;
  auto one = VisitCounter(settings);
  auto two = VisitCounter(settings);
  const int port_one = test::ListenOnLoopback(*one);
  const int port_two = test::ListenOnLoopback(*two);

  // The first visit makes a 15-character cookie. Passed to the other server and back, the count
  // goes 1, 2, 3, so both servers read and write the same session.
  const Answer first = Get(port_one, "/visits");
  EXPECT_EQ(first.body, "1");
  ASSERT_EQ(first.cookie.size(), 15u);
  EXPECT_EQ(Get(port_two, "/visits", first.cookie).body, "2");
  EXPECT_EQ(Get(port_one, "/visits", first.cookie).body, "3");
  EXPECT_EQ(Get(port_two, "/elsewhere", first.cookie).body, "no session");

  // With Redis gone, session requests get 503 with the store's message, with or without a cookie.
  // A path outside the session still answers 200.
  redis.Stop();
  const Answer away = Get(port_two, "/visits", first.cookie);
  EXPECT_EQ(away.status, "503");
  EXPECT_EQ(away.body, "Session store unavailable.");
  EXPECT_EQ(Get(port_one, "/visits").status, "503");
  const Answer elsewhere = Get(port_one, "/elsewhere", first.cookie);
  EXPECT_EQ(elsewhere.status, "200");
  EXPECT_EQ(elsewhere.body, "no session");

  ASSERT_TRUE(redis.Start());
  Answer back;
  // After the restart, requests are retried for up to 3 s until one gets 200.
  EXPECT_TRUE(WaitFor(
      [&] {
        back = Get(port_two, "/visits", first.cookie);
        return back.status == "200";
      },
      3s));
  // That Redis kept nothing: a new session, counted from 1.
  EXPECT_EQ(back.body, "1");
  EXPECT_EQ(back.cookie.size(), 15u);
  EXPECT_NE(back.cookie, first.cookie);
  // Both servers are stopped before they go out of scope.
  one->SetActive(false);
  two->SetActive(false);
}

}  // namespace
}  // namespace kiv
