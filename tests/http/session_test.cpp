#include "http/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtl/date_time.h"
#include "support/session_events.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(SessionKeyTest, KeysAreDistinctAndUniformOverTheAlphabet) {
  constexpr int kKeys = 10000;
  std::set<std::string> keys;
  std::array<int, 256> counts{};
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = NewSessionKey(15);
    ASSERT_EQ(key.size(), 15u);
    for (const char c : key) {
      ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << key;
      ++counts[static_cast<unsigned char>(c)];
    }
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kKeys));

  // 150,000 characters: about 2419 each, give or take 50. A byte taken modulo 62
  // would favour eight of them by a fifth.
  const double expected = kKeys * 15.0 / kAlphabet.size();
  for (char c : kAlphabet) {
    const int n = counts[static_cast<unsigned char>(c)];
    EXPECT_GT(n, expected * 0.9) << c;
    EXPECT_LT(n, expected * 1.1) << c;
  }
  EXPECT_EQ(NewSessionKey(0), "");
  EXPECT_EQ(NewSessionKey(200).size(), 200u);
}

TEST(SessionKeyTest, ElapsedMilliseconds) {
  const TDateTime base = rtl::EncodeDate(2024, 3, 31) + rtl::EncodeTime(1, 59, 59, 0);
  const struct {
    TDateTime later, earlier;
    std::int32_t expected;
  } cases[] = {
      {base, base, 0},
      {base + rtl::EncodeTime(0, 0, 1, 0), base, 1000},
      {base, base + rtl::EncodeTime(0, 0, 1, 0), -1000},
      {base + rtl::EncodeTime(0, 0, 0, 1) / 2, base, 0},  // truncated toward zero
      {base + 24, base, 24 * 86400000},
      {base + 25, base, 2147483647},  // beyond 32 bits: clamped
      {base, 0, 2147483647},
      {0, base, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElapsedMilliseconds(c.later, c.earlier), c.expected) << c.later - c.earlier;
  }
}

using EventLog = test::SessionEventLog;

class SessionStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    log_.Attach(*store_);
    store_->SetSessionTimeout(60000);
  }

  EventLog log_;
  std::unique_ptr<TKvHTTPDefaultSessionList> store_ = NewComponent<TKvHTTPDefaultSessionList>();
};

TEST_F(SessionStoreTest, FindsByKeyAndAddressIgnoringCase) {
  auto session = store_->OpenUniqueSession("fe80::A");
  ASSERT_EQ(session->SessionKey().size(), 15u);
  EXPECT_EQ(session->ClientAddress(), "fe80::A");
  EXPECT_EQ(session->OwnerList(), store_.get());
  EXPECT_EQ(log_.Started(session->SessionKey()), 1);
  auto other = store_->OpenSessionWith("10.0.0.2", "fixedkey");

  std::string swapped = session->SessionKey();
  for (char& c : swapped)
    c = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  const struct {
    std::string key, address;
    TKvHTTPSession* found;
  } cases[] = {
      {swapped, "FE80::a", session.get()},
      {session->SessionKey(), "", session.get()},
      {session->SessionKey(), "10.0.0.2", nullptr},
      {"FIXEDKEY", "10.0.0.2", other.get()},
      {"fixedkey", "fe80::a", nullptr},
      {"", "", nullptr},
      {"unknown", "", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store_->FindSession(c.key, c.address).get(), c.found) << c.key;

  // A lookup refreshes LastAccess.
  session->SetLastAccess(rtl::Now() - 1.0);
  EXPECT_TRUE(session->IsExpired());
  store_->FindSession(session->SessionKey(), "");
  EXPECT_FALSE(session->IsExpired());
  EXPECT_LT(rtl::Now() - session->LastAccess(), 1.0 / 86400);
  EXPECT_EQ(log_.Ended(session->SessionKey()), 0);
}

TEST_F(SessionStoreTest, ExpiryFollowsTheTimeout) {
  auto fresh = store_->OpenSessionWith("a", "fresh");
  auto stale = store_->OpenSessionWith("a", "stale");
  stale->SetLastAccess(rtl::Now() - 61.0 / 86400);
  EXPECT_FALSE(fresh->IsExpired());
  EXPECT_TRUE(stale->IsExpired());

  // Made without key and address, it has never been used.
  TKvHTTPSession unused(store_.get());
  EXPECT_EQ(unused.LastAccess(), 0.0);
  EXPECT_TRUE(unused.IsExpired());
  // Without an owner list there is no timeout to pass.
  TKvHTTPSession orphan(nullptr, "k", "a");
  orphan.SetLastAccess(1.0);
  EXPECT_FALSE(orphan.IsExpired());

  store_->DropExpired(false);
  EXPECT_EQ(store_->SessionCount(), 1);
  EXPECT_EQ(log_.Ended("stale"), 1);
  EXPECT_EQ(stale->OwnerList(), nullptr);
  EXPECT_EQ(store_->FindSession("stale", ""), nullptr);
  EXPECT_EQ(log_.Ended("fresh"), 0);
}

// Every way a session can end raises OnSessionEnd exactly once for it.
TEST_F(SessionStoreTest, EverySessionStartsAndEndsOnce) {
  for (int i = 0; i < 3; ++i) store_->OpenUniqueSession("a");
  store_->DropExpired(true);
  EXPECT_EQ(store_->SessionCount(), 0);

  for (int i = 0; i < 3; ++i) store_->OpenUniqueSession("b");
  store_->CloseAll();
  EXPECT_EQ(store_->SessionCount(), 0);

  // Ended explicitly while a handler still holds it: it stays usable, and
  // neither ending it again nor letting go of it raises the event again.
  auto held = store_->OpenSessionWith("c", "held");
  EXPECT_TRUE(store_->EndSession(held.get()));
  EXPECT_FALSE(store_->EndSession(held.get()));
  EXPECT_EQ(log_.Ended("held"), 1);
  held->DataList().Add("still=here");
  store_->CloseAll();
  held.reset();

  // Adopted twice, kept once.
  auto adopted = std::make_shared<TKvHTTPSession>(store_.get(), "adopted", "d");
  store_->AdoptSession(adopted);
  store_->AdoptSession(adopted);
  store_->AdoptSession(nullptr);
  EXPECT_EQ(store_->SessionCount(), 1);

  // Never joined the store: it ends when it is freed.
  { TKvHTTPSession loose(store_.get(), "loose", "e"); }
  EXPECT_EQ(log_.Ended("loose"), 1);

  // Forgotten: out of the store without ending, until the caller lets go.
  auto forgotten = store_->OpenSessionWith("f", "forgotten");
  EXPECT_EQ(store_->ForgetSession(forgotten.get()), forgotten);
  EXPECT_EQ(store_->ForgetSession(forgotten.get()), nullptr);
  store_->CloseAll();
  EXPECT_EQ(log_.Ended("forgotten"), 0);
  forgotten.reset();

  // The store ends what is left when it goes.
  store_->OpenSessionWith("g", "last");
  store_.reset();
  log_.ExpectBalanced();
  EXPECT_EQ(log_.started.size(), 11u);
}

TEST_F(SessionStoreTest, SweeperEndsExpiredSessions) {
  store_->SetSessionTimeout(50);
  auto sweeper = NewThread<TKvHTTPSessionCleanerThread>(store_.get(), 10ms);
  EXPECT_EQ(sweeper->Priority(), TThreadPriority::tpLowest);
  auto kept = store_->OpenSessionWith("a", "kept");
  auto dropped = store_->OpenSessionWith("a", "dropped");

  // Looked up faster than it expires, the first one stays.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log_.Ended("dropped") == 0 && std::chrono::steady_clock::now() < deadline) {
    store_->FindSession("kept", "a");
    std::this_thread::yield();
  }
  EXPECT_EQ(log_.Ended("dropped"), 1);
  EXPECT_EQ(log_.Ended("kept"), 0);
  EXPECT_EQ(store_->SessionCount(), 1);

  sweeper->SetPriority(TThreadPriority::tpNormal);
  sweeper->TerminateAndJoin();
  EXPECT_EQ(log_.Ended("kept"), 1);
  EXPECT_EQ(store_->SessionCount(), 0);
}

TEST_F(SessionStoreTest, StoppingTheSweeperDoesNotWaitOutItsInterval) {
  store_->SetSessionTimeout(0);
  auto sweeper = NewThread<TKvHTTPSessionCleanerThread>(store_.get());
  EXPECT_EQ(sweeper->SweepInterval(), 1000ms);
  // Once the first sweep has ended this one, the sweeper waits a full interval.
  auto first = store_->OpenUniqueSession("a");
  ASSERT_TRUE(test::WaitFor([&] { return log_.Ended(first->SessionKey()) == 1; }));
  store_->SetSessionTimeout(60000);
  store_->OpenUniqueSession("a");

  const auto start = std::chrono::steady_clock::now();
  sweeper->TerminateAndJoin();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(store_->SessionCount(), 0);
  sweeper.reset();

  // Freed without being stopped first, it stops itself, ending the sessions too.
  store_->OpenUniqueSession("b");
  NewThread<TKvHTTPSessionCleanerThread>(store_.get()).reset();
  EXPECT_EQ(store_->SessionCount(), 0);
  log_.ExpectBalanced();
}

TEST_F(SessionStoreTest, ConcurrentUse) {
  store_->SetSessionTimeout(5);
  auto sweeper = NewThread<TKvHTTPSessionCleanerThread>(store_.get(), 1ms);
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &misses] {
      const std::string address = "10.0.0." + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        auto session = store_->OpenUniqueSession(address);
        {
          std::lock_guard<TKvCriticalSection> guard(session->AccessLock());
          session->DataList().Add("n=" + std::to_string(i));
        }
        // The sweeper may already have ended it; the object stays valid while held.
        if (store_->FindSession(session->SessionKey(), address) == nullptr) ++misses;
        session->IsExpired();
        if (i % 3 == 0) store_->EndSession(session.get());
        if (i % 50 == 0) store_->DropExpired(false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  sweeper->TerminateAndJoin();
  EXPECT_EQ(store_->SessionCount(), 0);
  EXPECT_EQ(log_.started.size(), 800u);
  log_.ExpectBalanced();
}

}  // namespace
}  // namespace kiv
