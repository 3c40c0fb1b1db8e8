#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_set.h"
#include "net/socket_stack.h"
#include "rtl/bytes.h"
#include "rtl/collection.h"
#include "rtl/locks.h"

// Socket handles: one socket with the addresses that belong to it. A handle is
// either a listening binding (an item of a server's TKvSocketHandles) or the
// socket of one connection (owned by its I/O handler). The handle does no socket
// work itself; every operation goes to ActiveStack with the handle's socket.
//
// A binding of IPVersion Kv_Unix listens on a local (Unix domain) socket: its IP
// is the socket file's path and its port is 0. Binding it makes the file (with
// FileMode), replacing a file left by a process that died (nothing answers on
// it); closing it removes the file again, unless another process has taken the
// socket over (OwnsFile).
namespace kiv {

class TKvSocketHandles;
struct TKvSocketDescriptor;

// One thread uses a handle at a time, except that another thread may close it
// while the owner is blocked in a wait, an accept or a receive on it. Closing
// then wakes the blocked call at once (the socket is shut down, so it reports
// readiness, 0 bytes or an error), but the descriptor itself is released only
// when the last call in progress on it has returned: until then its number cannot
// be handed to a new socket that the blocked thread would then use by mistake.
class TKvSocketHandle : public rtl::CollectionItem {
 public:
  // Inside a collection the handle starts with the collection's default port.
  explicit TKvSocketHandle(TKvSocketHandles* ACollection = nullptr);
  ~TKvSocketHandle() override;

  std::int32_t ClientPortMin() const { return ClientPortMin_; }
  void SetClientPortMin(std::int32_t AValue) { ClientPortMin_ = AValue; }
  std::int32_t ClientPortMax() const { return ClientPortMax_; }
  void SetClientPortMax(std::int32_t AValue) { ClientPortMax_ = AValue; }
  // The socket, KvInvalidSocket while none is held. Safe to read from any thread.
  TKvSocket OSHandle() const { return OSHandle_.load(); }
  bool IsAllocated() const { return IsAllocated_.load(); }
  // Local address; empty means every interface.
  const std::string& IP() const { return IP_; }
  void SetIP(const std::string& AValue) { IP_ = AValue; }
  const std::string& RemoteIP() const { return RemoteIP_; }
  // Local port; 0 means any port (after a bind: the one the system chose).
  std::int32_t Port() const { return Port_; }
  void SetPort(std::int32_t AValue) { Port_ = AValue; }
  std::int32_t RemotePort() const { return RemotePort_; }
  TKvIPVersion IPVersion() const { return IPVersion_; }
  // Refused with EKvCannotSetIPVersionWhenConnected while a socket is held.
  void SetIPVersion(TKvIPVersion AValue);
  // The set holding just OSHandle; nullptr exactly while no socket is held.
  std::shared_ptr<TKvSocketList> ReadinessSet() const;
  rtl::CriticalSection& HandleLock() { return HandleLock_; }

  // Closes any socket held and makes a new one of IPVersion. An IPv6 socket
  // speaks IPv6 only, so IPv4 and IPv6 bindings can share a port. Whether an
  // address may be reused at once after a restart (SO_REUSEADDR) is the
  // caller's choice.
  void AllocateOSSocket(int ASocketType = SOCK_STREAM, int AProtocol = 0);
  // Idempotent; safe to call from another thread than the one using the handle.
  virtual void CloseOSSocket();
  // Binds to IP and Port, or to the highest free port of the client port range.
  // A Unix binding binds to the path IP; a socket file there that no process
  // answers on any more is removed first, one that answers is left alone
  // (EKvCouldNotBindSocket).
  void BindToAddress();
  // Takes a socket this process inherited bound and listening (from the
  // service manager, or from the process it took over from): IP, Port and
  // IPVersion are read from it. It is shared with that process, so it is
  // marked Shared and never shut down here; it is not passed on to programs
  // this process starts.
  void AdoptInheritedSocket(TKvSocket ASocket);
  // Another process holds the socket too: closing lets go of this process's
  // descriptor only, where shutting it down (which wakes calls waiting on it at
  // once) would end it for the other process as well. Waits on a shared
  // socket must therefore end by themselves (the listener's poll slices).
  bool Shared() const { return Shared_.load(); }
  void SetShared(bool AValue);
  // Permissions of the file a Unix binding makes, set before it listens (0:
  // what the process's umask leaves).
  std::uint32_t FileMode() const { return FileMode_; }
  void SetFileMode(std::uint32_t AValue) { FileMode_ = AValue; }
  // Whether closing a Unix binding removes its socket file: set when
  // BindToAddress makes the file; cleared when the socket is handed to another
  // process, which removes the file at its own stop. Taking ownership notes
  // which file is at the path now, and only that file is ever removed.
  bool OwnsFile() const;
  void SetOwnsFile(bool AValue);
  // Raises EKvCouldNotBindSocket when another socket already listens on the
  // address (two bindings that both allow reuse can both bind it).
  void ListenWithQueue(int AQueueCount);
  // Whether the socket held is listening (false without one).
  bool IsListening();
  // Accepts a pending connection of AListening into this handle; false when the
  // accept failed (the handle then holds no socket). ABlocking false: the new
  // socket does not block (SetBlocking).
  bool AcceptFrom(TKvSocketHandle& AListening, bool ABlocking = true);
  virtual void ConnectOut();
  // 0 means the peer closed. On a socket that does not block, the wait happens
  // in a poll, within the receive time limit, as it would in the call.
  int ReceiveChunk(TBytes& VBuffer);
  int ReceiveChunk(std::uint8_t* VBuffer, int ASize);
  // What has arrived, without waiting; -1 when nothing has.
  int ReceiveArrivedChunk(std::uint8_t* VBuffer, int ASize);
  // On a socket that does not block, the wait happens in a poll, within the
  // send time limit.
  int SendChunk(const TBytes& ABuffer, int AOffset = 0, int ASize = -1);
  // What the socket takes now, without waiting whatever its mode: the count,
  // 0 when it takes nothing now.
  int SendWithoutWaiting(const std::uint8_t* ABytes, int ACount);
  // Up to ACount bytes of the open file from AOffset on, copied by the system
  // from the file to the socket (sendfile) without passing through this
  // process; answers the count sent, 0 when the file ends at AOffset.
  int SendFileChunk(int AFileDescriptor, std::int64_t AOffset, int ACount);
  // The same without waiting: -1 when the socket takes nothing now. The
  // system's copy has no flag of its own for it: the socket must not block
  // (SetBlocking).
  int SendFileChunkWithoutWaiting(int AFileDescriptor, std::int64_t AOffset, int ACount);
  // Whether calls wait for the socket (the default). One that does not block
  // serves a scheduler that waits for many sockets at once; the calls made to
  // wait (ReceiveChunk, SendChunk, the waits below) still wait, in a poll.
  void SetBlocking(bool AValue);
  bool Blocking() const { return Blocking_.load(); }
  int ReceiveFromPeer(TBytes& VBuffer, std::string& VIP, std::int32_t& VPort,
                      TKvIPVersion AIPVersion);
  void SetSocketOptionValue(int ALevel, int AOption, int AValue);
  // Milliseconds one blocking receive or send may wait before it fails with
  // KvErrWouldBlock; 0 waits without limit.
  void SetReceiveTimeout(int AMilliseconds);
  void SetSendTimeout(int AMilliseconds);
  // Ends the sending side: the peer reads the end of the stream, and reading goes
  // on. Nothing when no socket is held.
  void ShutdownSending();
  // Raises EKvConnClosedGracefully when no socket is held; otherwise SelectReadable.
  bool WaitReadable(int ATimeout);
  // Waits until the socket can take more bytes or ATimeout ms pass (-2: no
  // limit). A handle that holds no socket raises EKvConnClosedGracefully.
  bool WaitWritable(int ATimeout);
  // Waits until the socket is readable (data, a pending connection or the peer's
  // close) or ATimeout ms pass; -2 waits without limit. A handle that holds no
  // socket raises EKvConnClosedGracefully: there is nothing to wait on.
  bool SelectReadable(int ATimeout);
  // The same wait, ended also when AWake becomes readable: a descriptor the
  // caller owns (an eventfd) through which another thread cuts the wait short.
  // Answers whether either is readable.
  bool SelectReadable(int ATimeout, TKvSocket AWake);
  void ResetBinding(bool AResetLocal);
  void AssignPeer(const std::string& AIP, std::int32_t APort, TKvIPVersion AIPVersion);
  void AssignLocal(const std::string& AIP, std::int32_t APort, TKvIPVersion AIPVersion);
  void RefreshLocal();
  void RefreshPeer();
  // Takes ASocket as the handle's socket. A socket held before is let go (and
  // closed once no call is using it).
  void AdoptOSHandle(TKvSocket ASocket);

  // Copies the addresses and IP version from a handle of exactly this class.
  void Assign(const rtl::CollectionItem& ASource) override;

 private:
  bool TryBindOnce();
  bool BindInClientRange();
  void BindUnixPath();
  // Removes the socket file at IP when no process answers on it any more;
  // answers whether the path is free now.
  bool RemoveStaleFile();
  // The descriptor to call with, kept open for the duration of the call.
  std::shared_ptr<TKvSocketDescriptor> CurrentDescriptor();

  std::int32_t ClientPortMin_ = 0;
  std::int32_t ClientPortMax_ = 0;
  std::atomic<TKvSocket> OSHandle_{KvInvalidSocket};
  std::atomic<bool> IsAllocated_{false};
  std::string IP_;
  std::string RemoteIP_;
  std::int32_t Port_ = 0;
  std::int32_t RemotePort_ = 0;
  TKvIPVersion IPVersion_ = TKvIPVersion::Kv_IPv4;
  std::atomic<bool> Shared_{false};
  std::uint32_t FileMode_ = 0;
  // The mode, and the time limits the blocking calls keep on a socket that
  // does not block (ms, 0: none).
  std::atomic<bool> Blocking_{true};
  int ReceiveTimeout_ = 0;
  int SendTimeout_ = 0;
  mutable rtl::CriticalSection HandleLock_;
  // Guarded by HandleLock_: the Unix socket file to remove at close, by its
  // device and inode, when the handle owns it.
  bool OwnsFile_ = false;
  std::uint64_t FileDevice_ = 0;
  std::uint64_t FileInode_ = 0;
  // Guarded by HandleLock_.
  std::shared_ptr<TKvSocketDescriptor> Descriptor_;
  mutable std::shared_ptr<TKvSocketList> ReadinessSet_;  // made when first asked for
};

// The listening bindings of a server (its owner). Each new binding starts with
// the collection's default port.
class TKvSocketHandles : public rtl::OwnedCollection<TKvSocketHandle> {
 public:
  explicit TKvSocketHandles(rtl::Component* AOwner = nullptr)
      : rtl::OwnedCollection<TKvSocketHandle>(AOwner) {}

  TKvSocketHandle& AddBinding();
  std::int32_t DefaultPort() const { return DefaultPort_; }
  void SetDefaultPort(std::int32_t AValue) { DefaultPort_ = AValue; }

 protected:
  std::unique_ptr<TKvSocketHandle> NewItem() override;

 private:
  std::int32_t DefaultPort_ = 0;
};

}  // namespace kiv
