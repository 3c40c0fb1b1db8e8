/*
 * Exercises a socket set that holds up to 64 descriptor numbers, covering adding, removing,
 * cloning and clearing, and waiting until members become readable. Each test acquires a stack and
 * opens two connected Unix socket pairs. Writing to one end makes the other end readable, and the
 * tests then check the answers of WaitAnyReadable, WaitReadableSubset and WaitOnSets. One test
 * routes the set's waits through a recording poll to see the time-out values passed down,
 * including the restart after an interrupted wait. The last test checks the error numbers raised
 * by invalid waits.
 */
#include "net/socket_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/exceptions.h"
#include "net/socket_binding.h"

namespace kiv {
namespace {

// AcquireStack in SetUp and ReleaseStack in TearDown pair up, so every test runs with one stack
// user registered. pair_ and other_ are two independent connections, so one can be made readable
// while the other stays idle.
class SocketSet : public ::testing::Test {
 protected:
  void SetUp() override {
    TKvStack::AcquireStack();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other_), 0);
  }
  void TearDown() override {
    for (int fd : {pair_[0], pair_[1], other_[0], other_[1]}) ::close(fd);
    TKvStack::ReleaseStack();
  }

  // Both stay -1 until socketpair fills them; TearDown closes all four either way.
  int pair_[2] = {-1, -1};
  int other_[2] = {-1, -1};
};

// The descriptors 100 to 163 are never opened, because the set stores only numbers. The 65th add
// throws and leaves the set as it was. Index 63 is the last valid one, and both 64 and -1 raise
// the same exception as the overflowing add.
TEST_F(SocketSet, HoldsAtMost64Sockets) {
  auto set = TKvSocketList::NewSocketSet();
  for (int i = 0; i < 64; ++i) set->AddSocket(100 + i);
  try {
    set->AddSocket(7);
    FAIL() << "no exception";
  } catch (const EKvStackSetSizeExceeded& e) {
    EXPECT_EQ(e.Message(), "Set Size Exceeded.");
  }
  EXPECT_EQ(set->SocketCount(), 64);
  EXPECT_FALSE(set->ContainsSocket(7));
  EXPECT_EQ(set->SocketAt(63), 163);
  EXPECT_THROW(set->SocketAt(64), EKvStackSetSizeExceeded);
  EXPECT_THROW(set->SocketAt(-1), EKvStackSetSizeExceeded);
}

// Removal fills the gap with the last entry, so removing 10 from [10, 11, 12] gives [12, 11].
// Removing a number that is not in the set changes nothing.
TEST_F(SocketSet, RemovingMovesTheLastSocketIntoTheGap) {
  auto set = TKvSocketList::NewSocketSet();
  set->AddSocket(10);
  set->AddSocket(11);
  set->AddSocket(12);
  set->RemoveSocket(99);  // not there: ignored
  set->RemoveSocket(10);
  ASSERT_EQ(set->SocketCount(), 2);
  EXPECT_EQ(set->SocketAt(0), 12);
  EXPECT_EQ(set->SocketAt(1), 11);
  EXPECT_FALSE(set->ContainsSocket(10));

  // The clone keeps its own two entries after the original is cleared.
  auto clone = set->CloneSet();
  set->ClearSet();
  EXPECT_EQ(set->SocketCount(), 0);
  EXPECT_EQ(clone->SocketCount(), 2) << "a clone is a copy, not a view";
  EXPECT_TRUE(clone->ContainsSocket(11));
}

TEST_F(SocketSet, WaitAnswersWhetherDataIsWaiting) {
  auto set = TKvSocketList::NewSocketSet();
  set->AddSocket(pair_[0]);
  EXPECT_FALSE(set->WaitAnyReadable(0));

  const auto start = std::chrono::steady_clock::now();
  // Nothing is readable, so the full 60 ms must pass; the check against 55 ms leaves a little
  // slack.
  EXPECT_FALSE(set->WaitAnyReadable(60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));

  ASSERT_EQ(::write(pair_[1], "x", 1), 1);
  EXPECT_TRUE(set->WaitAnyReadable(0));
  // -2 asks for an unlimited wait, which returns at once here because a byte is already pending.
  EXPECT_TRUE(set->WaitAnyReadable(-2));
  EXPECT_EQ(set->SocketCount(), 1) << "waiting leaves the set as it was";

  // The peer's close makes the socket readable too (the next receive reads 0).
  auto other = TKvSocketList::NewSocketSet();
  other->AddSocket(other_[0]);
  ::shutdown(other_[1], SHUT_WR);
  EXPECT_TRUE(other->WaitAnyReadable(-2));
}

TEST_F(SocketSet, SubsetHoldsOnlyTheReadableSockets) {
  auto set = TKvSocketList::NewSocketSet();
  set->AddSocket(pair_[0]);
  set->AddSocket(other_[0]);
  std::unique_ptr<TKvSocketList> ready;
  EXPECT_FALSE(set->WaitReadableSubset(ready, 0));
  EXPECT_EQ(ready, nullptr) << "nothing readable: no result set is made";

  auto kept = TKvSocketList::NewSocketSet();
  kept->AddSocket(42);
  // A holder that already owns a set shows that a false answer leaves the holder untouched.
  std::unique_ptr<TKvSocketList> untouched = std::move(kept);
  EXPECT_FALSE(set->WaitReadableSubset(untouched, 0));
  EXPECT_TRUE(untouched->ContainsSocket(42));

  ASSERT_EQ(::write(other_[1], "x", 1), 1);
  EXPECT_TRUE(set->WaitReadableSubset(ready, 100));
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->SocketCount(), 1);
  EXPECT_EQ(ready->SocketAt(0), other_[0]);
  // A true answer replaces the held set, so 42 is gone and only the one readable socket remains.
  EXPECT_TRUE(set->WaitReadableSubset(untouched, 0));
  EXPECT_EQ(untouched->SocketCount(), 1) << "the result replaces what the set held";
  EXPECT_EQ(set->SocketCount(), 2);
}

// WaitOnSets filters both sets in place. read keeps pair_[0], which has the byte, and drops the
// idle other_[0]. write keeps pair_[1], which can be written.
TEST_F(SocketSet, WaitOnSetsKeepsTheReadySocketsOfEachSet) {
  auto read = TKvSocketList::NewSocketSet();
  auto write = TKvSocketList::NewSocketSet();
  read->AddSocket(pair_[0]);
  read->AddSocket(other_[0]);
  write->AddSocket(pair_[1]);
  ASSERT_EQ(::write(pair_[1], "x", 1), 1);
  EXPECT_TRUE(TKvSocketListLinux::WaitOnSets(read.get(), write.get(), 100));
  ASSERT_EQ(read->SocketCount(), 1);
  EXPECT_EQ(read->SocketAt(0), pair_[0]);
  EXPECT_EQ(write->SocketCount(), 1);

  auto idle = TKvSocketList::NewSocketSet();
  idle->AddSocket(other_[0]);
  // The write set may be null, and a read set with nothing readable is emptied.
  EXPECT_FALSE(TKvSocketListLinux::WaitOnSets(idle.get(), nullptr, 0));
  EXPECT_EQ(idle->SocketCount(), 0);
  EXPECT_FALSE(TKvSocketList::WaitOnSets(read.get(), nullptr, 0)) << "the base waits on nothing";
}

// Records the time-out each wait passes; the first call fails as a signal would.
std::vector<int> PollTimeouts;
bool InterruptFirstPoll = false;
// Replaces poll. On the first call after InterruptFirstPoll is set, it fails once with EINTR.
// Otherwise it reports no events by zeroing every revents and returning 0.
int RecordingPoll(pollfd* AEntries, nfds_t ACount, int ATimeout) {
  PollTimeouts.push_back(ATimeout);
  if (InterruptFirstPoll) {
    InterruptFirstPoll = false;
    errno = EINTR;
    return -1;
  }
  for (nfds_t i = 0; i < ACount; ++i) AEntries[i].revents = 0;
  return 0;
}

TEST_F(SocketSet, TimeOutsReachTheWaitAsMilliseconds) {
  auto set = TKvSocketList::NewSocketSet();
  set->AddSocket(pair_[0]);
  TKvSocketEntryOverride poll(KvSocketApi.poll, &RecordingPoll);
  PollTimeouts.clear();
  EXPECT_FALSE(set->WaitAnyReadable(1500));
  EXPECT_FALSE(set->WaitAnyReadable(0));
  EXPECT_FALSE(set->WaitAnyReadable(-2));
  // 1500 and 0 pass through unchanged, while -2 becomes poll's -1, which waits without limit.
  EXPECT_EQ(PollTimeouts, (std::vector<int>{1500, 0, -1}));

  // A signal during the wait restarts it with what is left of the time-out.
  PollTimeouts.clear();
  InterruptFirstPoll = true;
  EXPECT_FALSE(set->WaitAnyReadable(1000));
  ASSERT_EQ(PollTimeouts.size(), 2u);
  // The restarted wait gets what remains of the time-out. That is at most 1000 ms, and more than
  // 500 ms because the fake returned at once.
  EXPECT_LE(PollTimeouts[1], 1000);
  EXPECT_GT(PollTimeouts[1], 500);
}

TEST_F(SocketSet, InvalidWaitsRaiseSocketErrors) {
  struct Case {
    const char* What;
    int Timeout;
    bool Empty;
    bool Closed;
    int Number;
  };
  // 10022 and 10009 are the numbers the stack gives EINVAL and EBADF. A -1 time-out is refused
  // because only -2 means forever.
  const Case cases[] = {
      {"a negative time-out other than -2", -1, false, false, 10022},
      {"an empty set, which would wait forever", -2, true, false, 10022},
      {"a descriptor that is not open", 0, false, true, 10009},
  };
  for (const Case& c : cases) {
    auto set = TKvSocketList::NewSocketSet();
    if (!c.Empty) set->AddSocket(c.Closed ? 1000000 : pair_[0]);
    try {
      set->WaitAnyReadable(c.Timeout);
      ADD_FAILURE() << c.What << ": no exception";
    } catch (const EKvSocketError& e) {
      EXPECT_EQ(e.ErrorNumber(), c.Number) << c.What;
    }
  }
}

}  // namespace
}  // namespace kiv
