#include "net/socket_handle.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <typeinfo>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "net/socket_binding.h"
#include "net/socket_errors.h"
#include "net/socket_set.h"
#include "rtl/pipe_signal.h"

namespace kiv {

// An open descriptor, shared by its handle and by every call in progress on it.
// Whoever lets go of it last closes it.
struct TKvSocketDescriptor {
  explicit TKvSocketDescriptor(TKvSocket ASocket) : Handle(ASocket) {}
  ~TKvSocketDescriptor() {
    try {
      if (Shared.load()) {
        // The other process's socket stays as it is; only this descriptor goes.
        KvSocketApi.close(Handle);
      } else if (TKvStack* stack = ActiveStack()) {
        stack->CloseSocketHandle(Handle);
      } else {
        KvSocketApi.shutdown(Handle, SHUT_WR);
        KvSocketApi.close(Handle);
      }
    } catch (...) {
      // Closing reports nothing: the descriptor is gone either way.
    }
  }
  TKvSocketDescriptor(const TKvSocketDescriptor&) = delete;
  TKvSocketDescriptor& operator=(const TKvSocketDescriptor&) = delete;

  // Lets go of the handle's reference. A call still running on the descriptor is
  // woken by shutting the socket down in both directions: a wait then reports
  // readiness, an accept fails and a receive reads 0 bytes, all at once. The
  // descriptor stays open until that call has returned.
  static void Release(std::shared_ptr<TKvSocketDescriptor> ADescriptor) {
    if (!ADescriptor) return;
    // Only the handle hands out references, and it no longer holds this one, so
    // the count can only fall: a stale higher count costs one needless shutdown.
    if (ADescriptor.use_count() > 1 && !ADescriptor->Shared.load()) {
      try {
        KvSocketApi.shutdown(ADescriptor->Handle, SHUT_RDWR);
      } catch (...) {
        // The socket library is loaded while sockets exist; nothing to report.
      }
    }
  }

  const TKvSocket Handle;
  // Another process holds the socket too: it is never shut down from here.
  std::atomic<bool> Shared{false};
};

// ---------------------------------------------------------------------------
// TKvSocketHandle

TKvSocketHandle::TKvSocketHandle(TKvSocketHandles* ACollection) : rtl::CollectionItem(ACollection) {
  ResetBinding(true);
  ClientPortMin_ = 0;
  ClientPortMax_ = 0;
  if (ACollection != nullptr) Port_ = ACollection->DefaultPort();
}

TKvSocketHandle::~TKvSocketHandle() {
  try {
    CloseOSSocket();
  } catch (...) {
    // A destructor must not throw; the socket is let go regardless.
  }
}

void TKvSocketHandle::SetIPVersion(TKvIPVersion AValue) {
  if (AValue == IPVersion_) return;
  if (IsAllocated()) {
    EKvCannotSetIPVersionWhenConnected::RaiseNew(rs::CannotSetIPVersionWhenConnected);
  }
  IPVersion_ = AValue;
}

std::shared_ptr<TKvSocketList> TKvSocketHandle::ReadinessSet() const {
  rtl::CriticalSection::Guard guard(HandleLock_);
  // Made when first asked for: the handle's own waits need none, and a
  // connection that waits in a scheduler's set should not carry one.
  if (!ReadinessSet_ && IsAllocated_) {
    ReadinessSet_ = TKvSocketList::NewSocketSet();
    ReadinessSet_->AddSocket(OSHandle_);
  }
  return ReadinessSet_;
}

std::shared_ptr<TKvSocketDescriptor> TKvSocketHandle::CurrentDescriptor() {
  rtl::CriticalSection::Guard guard(HandleLock_);
  return Descriptor_;
}

namespace {

// The socket number to call with: the descriptor's, or the invalid handle, for
// which the library reports a bad descriptor.
TKvSocket HandleOf(const std::shared_ptr<TKvSocketDescriptor>& ADescriptor) {
  return ADescriptor ? ADescriptor->Handle : KvInvalidSocket;
}

TKvStack& Stack() {
  TKvStack* stack = ActiveStack();
  KV_CHECK(stack != nullptr);
  return *stack;
}

}  // namespace

void TKvSocketHandle::AllocateOSSocket(int ASocketType, int AProtocol) {
  CloseOSSocket();
  AdoptOSHandle(Stack().NewSocket(ASocketType, AProtocol, IPVersion_, false));
  if (IPVersion_ == TKvIPVersion::Kv_IPv6) SetSocketOptionValue(IPPROTO_IPV6, IPV6_V6ONLY, 1);
}

void TKvSocketHandle::CloseOSSocket() {
  std::shared_ptr<TKvSocketDescriptor> descriptor;
  std::shared_ptr<TKvSocketList> set;
  bool remove_file = false;
  {
    rtl::CriticalSection::Guard guard(HandleLock_);
    if (!IsAllocated()) return;
    IsAllocated_ = false;
    OSHandle_ = KvInvalidSocket;
    descriptor = std::move(Descriptor_);
    set = std::move(ReadinessSet_);
    remove_file = std::exchange(OwnsFile_, false);
  }
  // Gone from the path before the socket closes: no client finds a file that
  // nothing answers on. A file that another process has put there since is
  // left alone.
  struct stat file {};
  if (remove_file && ::lstat(IP_.c_str(), &file) == 0 && S_ISSOCK(file.st_mode) &&
      file.st_dev == FileDevice_ && file.st_ino == FileInode_) {
    ::unlink(IP_.c_str());
  }
  TKvSocketDescriptor::Release(std::move(descriptor));
}

void TKvSocketHandle::SetShared(bool AValue) {
  rtl::CriticalSection::Guard guard(HandleLock_);
  Shared_ = AValue;
  if (Descriptor_) Descriptor_->Shared = AValue;
}

bool TKvSocketHandle::OwnsFile() const {
  rtl::CriticalSection::Guard guard(HandleLock_);
  return OwnsFile_;
}

void TKvSocketHandle::SetOwnsFile(bool AValue) {
  struct stat file {};
  const bool found = AValue && IPVersion_ == TKvIPVersion::Kv_Unix &&
                     ::lstat(IP_.c_str(), &file) == 0 && S_ISSOCK(file.st_mode);
  rtl::CriticalSection::Guard guard(HandleLock_);
  OwnsFile_ = found && IsAllocated();
  FileDevice_ = found ? file.st_dev : 0;
  FileInode_ = found ? file.st_ino : 0;
}

void TKvSocketHandle::AdoptInheritedSocket(TKvSocket ASocket) {
  AdoptOSHandle(ASocket);
  SetShared(true);
  TKvStack& stack = Stack();
  // Programs this process starts get only what it passes on by name.
  if (KvSocketApi.fcntl(ASocket, F_SETFD, FD_CLOEXEC) == -1) ActiveBSDStack().RaiseLastError();
  switch (stack.GetOption(ASocket, SOL_SOCKET, SO_DOMAIN)) {
    case AF_INET:
      IPVersion_ = TKvIPVersion::Kv_IPv4;
      break;
    case AF_INET6:
      IPVersion_ = TKvIPVersion::Kv_IPv6;
      break;
    case AF_UNIX:
      IPVersion_ = TKvIPVersion::Kv_Unix;
      break;
    default:
      TKvStackBSDBase::RaiseUnsupportedVersion();
  }
  RefreshLocal();
}

bool TKvSocketHandle::TryBindOnce() {
  try {
    const auto descriptor = CurrentDescriptor();
    Stack().BindSocket(HandleOf(descriptor), IP_, Port_, IPVersion_);
    RefreshLocal();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKvSocketHandle::BindInClientRange() {
  for (std::int32_t port = ClientPortMax_; port >= ClientPortMin_; --port) {
    Port_ = port;
    if (TryBindOnce()) return true;
  }
  return false;
}

void TKvSocketHandle::BindUnixPath() {
  if (!TryBindOnce() && !(RemoveStaleFile() && TryBindOnce())) {
    EKvCouldNotBindSocket::RaiseNew(rs::CouldNotBindSocket);
  }
  // Before it listens: no client connects under looser permissions.
  if (FileMode_ != 0 && ::chmod(IP_.c_str(), static_cast<mode_t>(FileMode_)) != 0) {
    ActiveBSDStack().RaiseLastError();
  }
  SetOwnsFile(true);
}

bool TKvSocketHandle::RemoveStaleFile() {
  struct stat file {};
  if (::lstat(IP_.c_str(), &file) != 0) return errno == ENOENT;
  if (!S_ISSOCK(file.st_mode)) return false;
  // A server that listens accepts the probe (or its queue is full, which a
  // probe that does not wait hears as KvErrWouldBlock); one that died leaves
  // a file that refuses it.
  TKvStack& stack = Stack();
  const TKvSocket probe = stack.NewSocket(SOCK_STREAM, 0, TKvIPVersion::Kv_Unix);
  bool stale = false;
  try {
    stack.SetBlocking(probe, false);
    stack.ConnectSocket(probe, IP_, 0, TKvIPVersion::Kv_Unix);
  } catch (const EKvSocketError& e) {
    // Gone meanwhile: the path is free as well.
    stale = e.ErrorNumber() == KvErrConnectionRefused ||
            e.ErrorNumber() == TKvStackLinux::TranslateErrno(ENOENT);
  }
  stack.CloseSocketHandle(probe);
  return stale && (::unlink(IP_.c_str()) == 0 || errno == ENOENT);
}

void TKvSocketHandle::BindToAddress() {
  if (IPVersion_ == TKvIPVersion::Kv_Unix) {
    BindUnixPath();
    return;
  }
  if (Port_ != 0 || ClientPortMin_ == 0 || ClientPortMax_ == 0) {
    if (!TryBindOnce()) EKvCouldNotBindSocket::RaiseNew(rs::CouldNotBindSocket);
    return;
  }
  if (ClientPortMin_ > ClientPortMax_) {
    EKvInvalidPortRange::RaiseNew(
        TKvSysLinux::FormatEnglish(rs::InvalidPortRange, ClientPortMin_, ClientPortMax_));
  }
  if (!BindInClientRange()) {
    EKvCanNotBindPortInRange::RaiseNew(
        TKvSysLinux::FormatEnglish(rs::CanNotBindPortInRange, ClientPortMin_, ClientPortMax_));
  }
}

void TKvSocketHandle::ListenWithQueue(int AQueueCount) {
  const auto descriptor = CurrentDescriptor();
  try {
    Stack().StartListening(HandleOf(descriptor), AQueueCount);
  } catch (const EKvSocketError& e) {
    if (e.ErrorNumber() != KvErrAddressInUse) throw;
    EKvCouldNotBindSocket::RaiseNew(rs::CouldNotBindSocket);
  }
}

bool TKvSocketHandle::IsListening() {
  const auto descriptor = CurrentDescriptor();
  return descriptor && Stack().GetOption(descriptor->Handle, SOL_SOCKET, SO_ACCEPTCONN) != 0;
}

bool TKvSocketHandle::AcceptFrom(TKvSocketHandle& AListening, bool ABlocking) {
  ResetBinding(true);
  TKvSocket accepted;
  {
    const auto listening = AListening.CurrentDescriptor();
    accepted = Stack().AcceptConnection(HandleOf(listening), RemoteIP_, RemotePort_, IPVersion_,
                                        ABlocking);
  }
  if (accepted == KvInvalidSocket) return false;
  AdoptOSHandle(accepted);
  Blocking_ = ABlocking;
  // The accept told the peer's address already; only the local one is asked for.
  RefreshLocal();
  // The connection's own family, whichever the listening socket had (an IPv6
  // one may take IPv4 clients); a Unix socket's path may hold any character.
  if (AListening.IPVersion() == TKvIPVersion::Kv_Unix) {
    IPVersion_ = TKvIPVersion::Kv_Unix;
  } else {
    IPVersion_ = IP_.find(':') != std::string::npos ? TKvIPVersion::Kv_IPv6 : TKvIPVersion::Kv_IPv4;
  }
  return true;
}

void TKvSocketHandle::ConnectOut() {
  {
    const auto descriptor = CurrentDescriptor();
    Stack().ConnectSocket(HandleOf(descriptor), RemoteIP_, RemotePort_, IPVersion_);
  }
  rtl::CriticalSection::Guard guard(HandleLock_);
  if (IsAllocated()) {
    RefreshLocal();
    RefreshPeer();
  }
}

int TKvSocketHandle::ReceiveChunk(TBytes& VBuffer) {
  return ReceiveChunk(VBuffer.data(), static_cast<int>(VBuffer.size()));
}

int TKvSocketHandle::ReceiveChunk(std::uint8_t* VBuffer, int ASize) {
  const auto descriptor = CurrentDescriptor();
  if (!Blocking_.load() && descriptor) {
    const TKvSocket sockets[] = {descriptor->Handle};
    if (!WaitSocketsReadable(sockets, ReceiveTimeout_ > 0 ? ReceiveTimeout_ : -2)) {
      ActiveBSDStack().RaiseError(KvErrWouldBlock);
    }
  }
  return Stack().ReceiveInto(HandleOf(descriptor), VBuffer, static_cast<std::size_t>(ASize));
}

int TKvSocketHandle::ReceiveArrivedChunk(std::uint8_t* VBuffer, int ASize) {
  const auto descriptor = CurrentDescriptor();
  return Stack().ReceiveArrived(HandleOf(descriptor), VBuffer, static_cast<std::size_t>(ASize));
}

int TKvSocketHandle::SendChunk(const TBytes& ABuffer, int AOffset, int ASize) {
  const auto descriptor = CurrentDescriptor();
  if (!Blocking_.load() && descriptor &&
      !WaitSocketWritable(descriptor->Handle, SendTimeout_ > 0 ? SendTimeout_ : -2)) {
    ActiveBSDStack().RaiseError(KvErrWouldBlock);
  }
  return Stack().SendFrom(HandleOf(descriptor), ABuffer, AOffset, ASize);
}

int TKvSocketHandle::SendWithoutWaiting(const std::uint8_t* ABytes, int ACount) {
  const auto descriptor = CurrentDescriptor();
  return Stack().SendWithoutWaiting(HandleOf(descriptor), ABytes, static_cast<std::size_t>(ACount));
}

namespace {

// One sendfile from the file at AOffset to the socket: its result, errno set
// when it is -1.
ssize_t SendFileOnce(TKvSocket ASocket, int AFileDescriptor, std::int64_t AOffset, int ACount) {
  auto offset = static_cast<off_t>(AOffset);
  ssize_t sent;
  // sendfile cannot be told MSG_NOSIGNAL: a peer gone meanwhile is an error
  // of this connection, not the end of the process.
  const rtl::PipeSignalHold hold;
  do {
    sent = sendfile(ASocket, AFileDescriptor, &offset, static_cast<std::size_t>(ACount));
  } while (sent == -1 && errno == EINTR);
  return sent;
}

}  // namespace

int TKvSocketHandle::SendFileChunk(int AFileDescriptor, std::int64_t AOffset, int ACount) {
  const auto descriptor = CurrentDescriptor();
  const ssize_t sent = SendFileOnce(HandleOf(descriptor), AFileDescriptor, AOffset, ACount);
  return ActiveBSDStack().CheckResult(static_cast<int>(sent));
}

int TKvSocketHandle::SendFileChunkWithoutWaiting(int AFileDescriptor, std::int64_t AOffset,
                                                 int ACount) {
  const auto descriptor = CurrentDescriptor();
  const ssize_t sent = SendFileOnce(HandleOf(descriptor), AFileDescriptor, AOffset, ACount);
  if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  return ActiveBSDStack().CheckResult(static_cast<int>(sent));
}

void TKvSocketHandle::SetBlocking(bool AValue) {
  const auto descriptor = CurrentDescriptor();
  Stack().SetBlocking(HandleOf(descriptor), AValue);
  Blocking_ = AValue;
}

int TKvSocketHandle::ReceiveFromPeer(TBytes& VBuffer, std::string& VIP, std::int32_t& VPort,
                                     TKvIPVersion AIPVersion) {
  const auto descriptor = CurrentDescriptor();
  return Stack().ReceiveDatagram(HandleOf(descriptor), VBuffer, VIP, VPort, AIPVersion);
}

void TKvSocketHandle::SetSocketOptionValue(int ALevel, int AOption, int AValue) {
  const auto descriptor = CurrentDescriptor();
  Stack().SetOption(HandleOf(descriptor), ALevel, AOption, AValue);
}

void TKvSocketHandle::SetReceiveTimeout(int AMilliseconds) {
  const auto descriptor = CurrentDescriptor();
  Stack().SetTimeoutOption(HandleOf(descriptor), SO_RCVTIMEO, AMilliseconds);
  ReceiveTimeout_ = std::max(AMilliseconds, 0);
}

void TKvSocketHandle::SetSendTimeout(int AMilliseconds) {
  const auto descriptor = CurrentDescriptor();
  Stack().SetTimeoutOption(HandleOf(descriptor), SO_SNDTIMEO, AMilliseconds);
  SendTimeout_ = std::max(AMilliseconds, 0);
}

void TKvSocketHandle::ShutdownSending() {
  std::shared_ptr<TKvSocketDescriptor> descriptor;
  {
    rtl::CriticalSection::Guard guard(HandleLock_);
    descriptor = Descriptor_;
  }
  if (descriptor) Stack().ShutdownSocket(descriptor->Handle, SHUT_WR);
}

bool TKvSocketHandle::WaitReadable(int ATimeout) {
  if (!IsAllocated()) EKvConnClosedGracefully::RaiseNew(rs::ConnectionClosedGracefully);
  return SelectReadable(ATimeout);
}

bool TKvSocketHandle::WaitWritable(int ATimeout) {
  const std::shared_ptr<TKvSocketDescriptor> descriptor = CurrentDescriptor();
  if (!descriptor) EKvConnClosedGracefully::RaiseNew(rs::ConnectionClosedGracefully);
  return WaitSocketWritable(descriptor->Handle, ATimeout);
}

bool TKvSocketHandle::SelectReadable(int ATimeout) {
  // Held for the wait, so the number cannot go to another socket meanwhile.
  const std::shared_ptr<TKvSocketDescriptor> descriptor = CurrentDescriptor();
  if (!descriptor) EKvConnClosedGracefully::RaiseNew(rs::ConnectionClosedGracefully);
  const TKvSocket sockets[] = {descriptor->Handle};
  return WaitSocketsReadable(sockets, ATimeout);
}

bool TKvSocketHandle::SelectReadable(int ATimeout, TKvSocket AWake) {
  const std::shared_ptr<TKvSocketDescriptor> descriptor = CurrentDescriptor();
  if (!descriptor) EKvConnClosedGracefully::RaiseNew(rs::ConnectionClosedGracefully);
  const TKvSocket sockets[] = {descriptor->Handle, AWake};
  return WaitSocketsReadable(sockets, ATimeout);
}

void TKvSocketHandle::ResetBinding(bool AResetLocal) {
  AdoptOSHandle(KvInvalidSocket);
  if (AResetLocal) {
    IP_.clear();
    Port_ = 0;
  }
  RemoteIP_.clear();
  RemotePort_ = 0;
  IPVersion_ = TKvIPVersion::Kv_IPv4;
}

void TKvSocketHandle::AssignPeer(const std::string& AIP, std::int32_t APort,
                                 TKvIPVersion AIPVersion) {
  RemoteIP_ = AIP;
  RemotePort_ = APort;
  IPVersion_ = AIPVersion;
}

void TKvSocketHandle::AssignLocal(const std::string& AIP, std::int32_t APort,
                                  TKvIPVersion AIPVersion) {
  IP_ = AIP;
  Port_ = APort;
  IPVersion_ = AIPVersion;
}

void TKvSocketHandle::RefreshLocal() {
  const auto descriptor = CurrentDescriptor();
  Stack().LocalNameOf(HandleOf(descriptor), IP_, Port_);
}

void TKvSocketHandle::RefreshPeer() {
  const auto descriptor = CurrentDescriptor();
  Stack().PeerNameOf(HandleOf(descriptor), RemoteIP_, RemotePort_);
}

void TKvSocketHandle::AdoptOSHandle(TKvSocket ASocket) {
  const bool valid = ASocket != KvInvalidSocket;
  std::shared_ptr<TKvSocketDescriptor> descriptor;
  std::shared_ptr<TKvSocketList> set;
  if (valid) descriptor = std::make_shared<TKvSocketDescriptor>(ASocket);
  {
    rtl::CriticalSection::Guard guard(HandleLock_);
    std::swap(descriptor, Descriptor_);
    std::swap(set, ReadinessSet_);
    OSHandle_ = ASocket;
    IsAllocated_ = valid;
    // A socket of its own until said otherwise, and no file yet.
    Shared_ = false;
    OwnsFile_ = false;
  }
  // A new socket starts waiting, without time limits of its own.
  Blocking_ = true;
  ReceiveTimeout_ = 0;
  SendTimeout_ = 0;
  TKvSocketDescriptor::Release(std::move(descriptor));
}

void TKvSocketHandle::Assign(const rtl::CollectionItem& ASource) {
  if (typeid(ASource) != typeid(*this)) {
    rtl::CollectionItem::Assign(ASource);
    return;
  }
  const auto& source = static_cast<const TKvSocketHandle&>(ASource);
  IP_ = source.IP_;
  Port_ = source.Port_;
  RemoteIP_ = source.RemoteIP_;
  RemotePort_ = source.RemotePort_;
  IPVersion_ = source.IPVersion_;
}

// ---------------------------------------------------------------------------
// TKvSocketHandles

TKvSocketHandle& TKvSocketHandles::AddBinding() {
  TKvSocketHandle& binding = Add();
  binding.SetPort(DefaultPort_);
  return binding;
}

std::unique_ptr<TKvSocketHandle> TKvSocketHandles::NewItem() {
  return std::make_unique<TKvSocketHandle>(this);
}

}  // namespace kiv
