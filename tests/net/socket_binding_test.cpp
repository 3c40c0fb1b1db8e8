/*
 * Tests KvSocketApi, the process-wide table of socket functions. The library is loaded once by
 * LoadSocketLibrary. Each entry is looked up by name on its first call, and SocketLibraryLookups
 * counts these lookups. A call made before loading, or to a name the library lacks, raises
 * EKvWinsockStubError without calling anything. TKvSocketEntryOverride swaps an entry for one
 * scope, and the three IPv6 name functions load together or not at all. Because the state is
 * shared, the tests allow for what earlier tests of the process already loaded or resolved.
 */
#include "net/socket_binding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "core/exceptions.h"

namespace kiv {
namespace {

TEST(SocketBinding, EntryCalledBeforeLoadingRaisesAndDoesNotCall) {
  // Loading is not undone between tests, so the unloaded state can only be seen before any other
  // test loads the library.
  if (SocketLibraryLoaded()) GTEST_SKIP() << "another test of this process loaded the library";
  char name[256];
  try {
    KvSocketApi.gethostname(name, sizeof name);
    FAIL() << "no exception";
  } catch (const EKvWinsockStubError& e) {
    // The message is the call title, ": ", and the reason, as the CallTitle check below confirms.
    EXPECT_EQ(e.Message(),
              "Error on call Winsock2 library function gethostname: "
              "The socket library has not been loaded.");
    EXPECT_EQ(e.SystemError(), 10093);
    EXPECT_EQ(e.CallTitle(), "Error on call Winsock2 library function gethostname");
  }
  // The failed call leaves the entry unresolved, so the first call after loading still looks it
  // up.
  EXPECT_FALSE(KvSocketApi.gethostname.Resolved());
}

TEST(SocketBinding, LoadsOnceAndResolvesEachEntryOnFirstCall) {
  EXPECT_EQ(LoadSocketLibrary(0x0202), 0);
  // A second load also returns 0: loading happens once, and repeated calls succeed.
  EXPECT_EQ(LoadSocketLibrary(0x0202), 0);
  ASSERT_TRUE(SocketLibraryLoaded());

  // An earlier test may already have resolved socket, so the expected count is relative: one more
  // lookup only if it was unresolved.
  const bool was_resolved = KvSocketApi.socket.Resolved();
  const int before = SocketLibraryLookups();
  const int fd = KvSocketApi.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(KvSocketApi.socket.Resolved());
  const int after_first = SocketLibraryLookups();
  EXPECT_EQ(after_first, before + (was_resolved ? 0 : 1));

  const int fd2 = KvSocketApi.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(SocketLibraryLookups(), after_first) << "a resolved entry is not looked up again";
  // A variadic entry passes its extra arguments through.
  EXPECT_NE(KvSocketApi.fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(KvSocketApi.close(fd), 0);
  EXPECT_EQ(KvSocketApi.close(fd2), 0);
}

TEST(SocketBinding, NameTheLibraryDoesNotExportRaisesInsteadOfCalling) {
  LoadSocketLibrary();
  // A local entry, bound to a name that the loaded library does not export.
  TKvSocketEntry<int(int)> missing{"kiv_no_such_function"};
  try {
    missing(1);
    FAIL() << "no exception";
  } catch (const EKvWinsockStubError& e) {
    // ENOSYS tells a missing export apart from a library that is not loaded.
    EXPECT_EQ(e.SystemError(), ENOSYS);
    EXPECT_EQ(
        e.Message().rfind("Error on call Winsock2 library function kiv_no_such_function: ", 0), 0u);
  }
  // The lookup failed, so the entry stays unresolved and is not marked as usable.
  EXPECT_FALSE(missing.Resolved());
}

// Stands in for recv and always fails as a connection reset by the peer.
ssize_t ResetRecv(int, void*, size_t, int) {
  errno = ECONNRESET;
  return -1;
}

TEST(SocketBinding, OverrideReplacesAnEntryAndRestoresIt) {
  LoadSocketLibrary();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  char byte = 0;
  {
    // The override lasts only until the end of this block, and its destructor puts the previous
    // function back.
    TKvSocketEntryOverride fault(KvSocketApi.recv, &ResetRecv);
    EXPECT_EQ(KvSocketApi.recv(pair[0], &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  // The fake never read anything, so the byte written above is still queued for the restored recv.
  EXPECT_EQ(KvSocketApi.recv(pair[0], &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(SocketBinding, IPv6NamesNeedAllThreeFunctions) {
  // The IPv6 name functions are already loaded before this test starts.
  EXPECT_TRUE(IPv6NamesAvailable());
  // One of the three missing: the flag drops and the library is released.
  const char* const one_missing[3] = {"getaddrinfo", "kiv_no_such_function", "freeaddrinfo"};
  EXPECT_FALSE(LoadIPv6Names("libc.so.6", one_missing));
  // A failed load also clears a flag that was set before.
  EXPECT_FALSE(IPv6NamesAvailable());
  // A library that cannot be opened fails the same way.
  EXPECT_FALSE(LoadIPv6Names("libkiv-no-such-library.so"));
  // The default arguments load successfully again.
  EXPECT_TRUE(LoadIPv6Names());
  EXPECT_TRUE(IPv6NamesAvailable());
  UnloadIPv6Names();
  // The release is idempotent.
  UnloadIPv6Names();  // a second release does nothing
  EXPECT_FALSE(IPv6NamesAvailable());
  // Reloads at the end, so later tests of this process find the names available.
  EXPECT_TRUE(LoadIPv6Names());
}

}  // namespace
}  // namespace kiv
