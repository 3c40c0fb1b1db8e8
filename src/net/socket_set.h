#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "net/socket_stack.h"
#include "rtl/locks.h"

// Socket sets: small lockable lists of sockets on which a thread waits until one
// of them is readable (or writable, or reports an error). Every allocated socket
// handle keeps one holding just its own socket for its waits with a time-out.
//
// Each set has its own lock, held only while its list is read or changed, never
// during a wait: a wait works on a copy, so other threads may change the set (or
// close a socket) meanwhile.
namespace kiv {

class TKvSocketList;
using TKvSocketListClass = std::unique_ptr<TKvSocketList> (*)();

// Waits until one of up to four sockets is readable (bytes, the peer's close or
// an error) or ATimeout ms pass (-2: no limit), without a set: what a socket
// handle's own waits need, at no allocation.
bool WaitSocketsReadable(std::span<const TKvSocket> ASockets, int ATimeout);
// Waits until the socket can take more bytes (or reports an error) or ATimeout
// ms pass (-2: no limit).
bool WaitSocketWritable(TKvSocket ASocket, int ATimeout);

class TKvSocketList {
 public:
  TKvSocketList() = default;
  virtual ~TKvSocketList() = default;
  TKvSocketList(const TKvSocketList&) = delete;
  TKvSocketList& operator=(const TKvSocketList&) = delete;

  // An index outside the set raises EKvStackSetSizeExceeded.
  virtual TKvSocket SocketAt(int AIndex) = 0;
  // A 65th socket raises EKvStackSetSizeExceeded "Set Size Exceeded.".
  virtual void AddSocket(TKvSocket ASocket) = 0;
  virtual std::unique_ptr<TKvSocketList> CloneSet() = 0;
  virtual int SocketCount() = 0;
  // Moves the last socket into the removed one's place.
  virtual void RemoveSocket(TKvSocket ASocket) = 0;
  virtual void ClearSet() = 0;
  virtual bool ContainsSocket(TKvSocket ASocket) = 0;
  // Waits until a socket of any given set (nullptr: not waited on) is ready for
  // that set's condition, then leaves in each set only its ready sockets. This
  // base answers false; the platform's class does the waiting.
  static bool WaitOnSets(TKvSocketList* AReadSet, TKvSocketList* AWriteSet, int ATimeout,
                         TKvSocketList* AErrorSet = nullptr);
  // Time-outs are milliseconds; -2 waits without limit and 0 only polls.
  virtual bool WaitAnyReadable(int ATimeout) = 0;
  // When a socket is readable, VResult (made when it is empty) holds just the
  // readable ones; otherwise VResult is left alone.
  virtual bool WaitReadableSubset(std::unique_ptr<TKvSocketList>& VResult, int ATimeout) = 0;

  void LockSet() { Lock_.Enter(); }
  void UnlockSet() { Lock_.Leave(); }

  // A new, empty set of SocketSetClass.
  static std::unique_ptr<TKvSocketList> NewSocketSet();

 protected:
  rtl::CriticalSection Lock_;
};

// The Linux set: a list of up to 64 descriptors, waited on with poll (select
// cannot take descriptors above 1023).
class TKvSocketListLinux : public TKvSocketList {
 public:
  static constexpr int KvMaxSockets = 64;

  TKvSocket SocketAt(int AIndex) override;
  void AddSocket(TKvSocket ASocket) override;
  std::unique_ptr<TKvSocketList> CloneSet() override;
  int SocketCount() override;
  void RemoveSocket(TKvSocket ASocket) override;
  void ClearSet() override;
  bool ContainsSocket(TKvSocket ASocket) override;
  static bool WaitOnSets(TKvSocketList* AReadSet, TKvSocketList* AWriteSet, int ATimeout,
                         TKvSocketList* AErrorSet = nullptr);
  bool WaitAnyReadable(int ATimeout) override;
  bool WaitReadableSubset(std::unique_ptr<TKvSocketList>& VResult, int ATimeout) override;

 private:
  struct TKvSockets {
    int Count = 0;
    std::array<TKvSocket, KvMaxSockets> Handles{};
  };
  TKvSockets Snapshot();

  TKvSockets Sockets_;
};

TKvSocketListClass SocketSetClass();
void SetSocketSetClass(TKvSocketListClass AClass);

}  // namespace kiv
