#include "io/socket_io_handler.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "net/socket_errors.h"
#include "rtl/recycled.h"
#include "rtl/text.h"
#include "runtime/thread.h"

namespace kiv {

namespace {

// The stack handler is the default handler class from the start.
const bool kDefaultClassSet = [] {
  TKvIOHandler::SetDefaultHandlerClass(&MakeHandlerOf<TKvIOHandlerStack>);
  return true;
}();

// Runs one ConnectOut for a handler whose connect has a time-out, so the calling
// thread can give up waiting and close the socket under it.
class TKvConnectThread : public TKvThread {
 public:
  explicit TKvConnectThread(TKvSocketHandle& ABinding)
      : TKvThread(false, false, "Connect"), Binding_(ABinding) {}
  ~TKvConnectThread() override { TerminateAndJoin(); }

  // Waits until the connect has ended or ATimeout ms pass (below 0: no limit).
  bool WaitDone(std::int32_t ATimeout) {
    std::unique_lock<std::mutex> lock(Mutex_);
    if (ATimeout < 0) {
      Done_.wait(lock, [this] { return Finished_; });
      return true;
    }
    return Done_.wait_for(lock, std::chrono::milliseconds(ATimeout), [this] { return Finished_; });
  }

  // Read after the thread has ended.
  bool Failed() const { return Failed_; }
  std::int32_t ErrorNumber() const { return ErrorNumber_; }
  const std::string& ErrorText() const { return ErrorText_; }

 protected:
  void LoopStep() override {
    try {
      Binding_.ConnectOut();
    } catch (const EKvSocketError& e) {
      // Not a socket / bad descriptor: the socket was closed by the time-out.
      if (e.ErrorNumber() != KvErrNotASocket && e.ErrorNumber() != KvErrBadDescriptor) {
        Fail(e.ErrorNumber(), e.Message());
      }
    } catch (const rtl::Exception& e) {
      Fail(0, e.Message());
    }
    StopThread();
    {
      std::lock_guard<std::mutex> lock(Mutex_);
      Finished_ = true;
    }
    Done_.notify_all();
  }

 private:
  void Fail(std::int32_t ANumber, const std::string& AText) {
    Failed_ = true;
    ErrorNumber_ = ANumber;
    ErrorText_ = AText;
  }

  TKvSocketHandle& Binding_;  // the handler's; untouched by the caller until the thread ends
  std::mutex Mutex_;
  std::condition_variable Done_;
  bool Finished_ = false;
  bool Failed_ = false;
  std::int32_t ErrorNumber_ = 0;
  std::string ErrorText_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TKvIOHandlerSocket

TKvIOHandlerSocket::~TKvIOHandlerSocket() {
  SocketBinding_.reset();
}

void TKvIOHandlerSocket::SetupComponent() {
  TKvIOHandler::SetupComponent();
  UseNagle_ = true;
  IPVersion_ = TKvIPVersion::Kv_IPv4;
}

void TKvIOHandlerSocket::SetUseNagle(bool AValue) {
  if (AValue == UseNagle_) return;
  UseNagle_ = AValue;
  ApplyNagle();
}

void TKvIOHandlerSocket::SetCorked(bool AValue) {
  SetTCPOption(TCP_CORK, AValue ? 1 : 0);
}

void TKvIOHandlerSocket::ApplyNagle() {
  SetTCPOption(TCP_NODELAY, UseNagle_ ? 0 : 1);
}

void TKvIOHandlerSocket::SetTCPOption(int AOption, int AValue) {
  // Before the socket exists there is nothing to set; Nagle's is applied on connecting.
  if (SocketBinding_ && SocketBinding_->IsAllocated()) {
    SocketBinding_->SetSocketOptionValue(IPPROTO_TCP, AOption, AValue);
  }
}

std::string TKvIOHandlerSocket::Destination() const {
  if (Port() > 0 && Port() != DefaultPort_) return Host() + ":" + std::to_string(Port());
  return Host();
}

void TKvIOHandlerSocket::SetDestination(const std::string& AValue) {
  const std::size_t colon = AValue.rfind(':');
  if (colon == std::string::npos) return;
  SetHost(AValue.substr(0, colon));
  SetPort(rtl::StrToIntDef(rtl::Trim(AValue.substr(colon + 1, 255)), DefaultPort_));
}

void TKvIOHandlerSocket::OpenIO() {
  TKvIOHandler::OpenIO();
  if (SocketBinding_) {
    // A socket still held from before would otherwise be let go unclosed.
    SocketBinding_->CloseOSSocket();
    SocketBinding_->ResetBinding(true);
  } else {
    SocketBinding_ = std::make_unique<TKvSocketHandle>();
  }
  SocketBinding_->SetClientPortMin(BoundPortLow_);
  SocketBinding_->SetClientPortMax(BoundPortHigh_);
  if (!Host().empty() && Port() > 0) ConnectToPeer();
}

void TKvIOHandlerSocket::CloseIO() {
  if (SocketBinding_) SocketBinding_->CloseOSSocket();
  TKvIOHandler::CloseIO();
}

bool TKvIOHandlerSocket::IsConnected() {
  return (SocketBinding_ && SocketBinding_->IsAllocated() && TKvIOHandler::IsConnected()) ||
         !InboundIsEmpty();
}

void TKvIOHandlerSocket::ConnectToPeer() {
  BeforeBind();
  SocketBinding_->SetIPVersion(IPVersion_);
  SocketBinding_->AllocateOSSocket(SOCK_STREAM, 0);
  SocketCreated();
  if (!BoundIP_.empty()) SocketBinding_->SetIP(BoundIP_);
  SocketBinding_->SetPort(BoundPort_);
  SocketBinding_->SetClientPortMin(BoundPortLow_);
  SocketBinding_->SetClientPortMax(BoundPortHigh_);
  SocketBinding_->BindToAddress();
  ApplyNagle();
  AfterBind();
}

// ---------------------------------------------------------------------------
// TKvIOHandlerStack

TKvSocketHandle* TKvIOHandlerStack::PrepareFill(bool ARaiseIfDisconnected, std::int32_t& VTimeout) {
  if (VTimeout == -1) {
    VTimeout = ReadTimeout();
    if (VTimeout == -1 || VTimeout == 0) VTimeout = -2;
  }
  ProbeDisconnect(ARaiseIfDisconnected, false);
  TKvSocketHandle* binding = SocketBinding();
  if (binding == nullptr || !binding->IsAllocated()) {
    EKvException::RaiseIfTrue(ARaiseIfDisconnected, rs::NotConnected);
    return nullptr;
  }
  return binding;
}

std::uint8_t* TKvIOHandlerStack::ReceiveArea() {
  struct TArea {
    std::unique_ptr<std::uint8_t[]> Bytes;
    std::size_t Size = 0;
  };
  thread_local TArea area;
  const auto size = static_cast<std::size_t>(std::max(RecvBufferSize(), 1));
  if (area.Size < size) {
    area.Bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    area.Size = size;
  }
  return area.Bytes.get();
}

std::int32_t TKvIOHandlerStack::FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                                               bool ARaiseOnTimeout) {
  TKvSocketHandle* binding = PrepareFill(ARaiseIfDisconnected, ATimeout);
  if (binding == nullptr) return 0;
  if (!HasReceiveMarker()) {
    EKvException::RaiseIfTrue(ARaiseIfDisconnected, rs::NotConnected);
    return 0;
  }
  for (;;) {
    const std::int32_t received = ReceiveFromSource(*binding, ATimeout);
    if (received < 0) {
      EKvReadTimeout::RaiseIfTrue(ARaiseOnTimeout, rs::ReadTimeout);
      return -1;
    }
    // Only the source's own end means the peer closed: an intercept may hold a
    // chunk back without ending the connection.
    SetPeerClosed(received == 0);
    std::int32_t count = 0;
    if (received > 0) {
      std::uint8_t* area = ReceiveArea();
      TBytes chunk = rtl::TakeRecycledBytes();
      chunk.assign(area, area + received);
      if (Intercept() != nullptr) Intercept()->FilterReceived(chunk);
      count = static_cast<std::int32_t>(chunk.size());
      InboundBuffer()->AppendBytes(std::move(chunk));
    }
    ProbeDisconnect(ARaiseIfDisconnected, false);
    if (count != 0) return count;
    if (PeerClosed() || !binding->IsAllocated()) return 0;
  }
}

std::int32_t TKvIOHandlerStack::ReceiveFromSource(TKvSocketHandle& ABinding,
                                                  std::int32_t ATimeout) {
  if (!AwaitSource(ABinding, ATimeout)) return -1;
  return ReceiveNow(ABinding, ReceiveArea(), std::max(RecvBufferSize(), 1));
}

bool TKvIOHandlerStack::AwaitSource(TKvSocketHandle& ABinding, std::int32_t ATimeout) {
  // After the first bytes the blocking receive is the wait, its time limit the
  // socket's own (set only when it changes): a poll first would add a system
  // call to every request, and a close from another thread shuts the socket
  // down, which wakes a receive as it wakes a poll. Before them, a poll: a
  // connection that never sends anything then holds no receive area. A wait of
  // no time at all is a poll too.
  // The socket's own readiness: a subclass's idea of it (a TLS channel holding
  // part of a record) would let the receive wait. A receive that must not wait
  // needs no poll: it finds out itself.
  if (FillsWithoutWaiting()) return true;
  if (ATimeout == 0 || !Received_) {
    if (ABinding.WaitReadable(ATimeout)) return true;
    // Known to hold nothing now.
    LastReceiveFull_ = false;
    SourceEnding_ = false;
    return false;
  }
  const std::int32_t limit = ATimeout < 0 ? 0 : ATimeout;
  if (limit != ReceiveTimeoutSet_) {
    ABinding.SetReceiveTimeout(limit);
    ReceiveTimeoutSet_ = limit;
  }
  return true;
}

std::int32_t TKvIOHandlerStack::ReceiveNow(TKvSocketHandle& ABinding, std::uint8_t* VBuffer,
                                           std::int32_t ASize) {
  if (!ABinding.IsAllocated()) EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  try {
    const std::int32_t received = FillsWithoutWaiting()
                                      ? ABinding.ReceiveArrivedChunk(VBuffer, ASize)
                                      : ABinding.ReceiveChunk(VBuffer, ASize);
    if (received < 0) {
      // Nothing had arrived.
      LastReceiveFull_ = false;
      SourceEnding_ = false;
      return -1;
    }
    Received_ = true;
    LastReceiveFull_ = received == ASize;
    if (received <= 0) SourceEnding_ = false;
    return received;
  } catch (const EKvSocketError& e) {
    // The socket's time limit ran out, or nothing had arrived.
    if (e.ErrorNumber() == KvErrWouldBlock) {
      LastReceiveFull_ = false;
      SourceEnding_ = false;
      return -1;
    }
    throw;
  }
}

void TKvIOHandlerStack::ApplySendTimeout() {
  const std::int32_t limit = std::max(SendTimeout(), 0);
  if (limit != SendTimeoutSet_) {
    SocketBinding()->SetSendTimeout(limit);
    SendTimeoutSet_ = limit;
  }
}

void TKvIOHandlerStack::SendToSocket(const TBytes& ABytes, bool AReportWork) {
  ApplySendTimeout();
  const auto length = static_cast<std::int32_t>(ABytes.size());
  std::int32_t offset = 0;
  while (offset < length) {
    std::int32_t count = 0;
    try {
      count = SocketBinding()->SendChunk(ABytes, offset, length - offset);
    } catch (const EKvSocketError& e) {
      // Nothing taken within the send time-out: the peer reads nothing.
      if (e.ErrorNumber() == KvErrWouldBlock) EKvWriteTimeout::RaiseNew(rs::WriteTimeout);
      throw;
    }
    SetPeerClosed(count == 0);
    ProbeDisconnect(true, false);
    if (AReportWork) AddWork(TWorkMode::wmWrite, count);
    offset += count;
  }
}

std::int32_t TKvIOHandlerStack::WriteWithoutWaiting(const std::uint8_t* ABytes,
                                                    std::int32_t ACount) {
  TKvSocketHandle* binding = SocketBinding();
  if (binding == nullptr || !binding->IsAllocated()) {
    EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  }
  const std::int32_t count = binding->SendWithoutWaiting(ABytes, ACount);
  if (count > 0) AddWork(TWorkMode::wmWrite, count);
  return count;
}

std::int64_t TKvIOHandlerStack::WriteFileWithoutWaiting(int AFile, std::int64_t AOffset,
                                                        std::int64_t ACount) {
  TKvSocketHandle* binding = SocketBinding();
  if (binding == nullptr || !binding->IsAllocated()) {
    EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  }
  // A socket that blocks would make the copy wait: the queue reads the file.
  if (binding->Blocking()) return -2;
  // Whatever the socket takes in one call; the kernel caps a call below 2 GiB.
  const int sent = binding->SendFileChunkWithoutWaiting(
      AFile, AOffset, static_cast<int>(std::min<std::int64_t>(ACount, 1 << 30)));
  if (sent > 0) AddWork(TWorkMode::wmWrite, sent);
  return sent;
}

bool TKvIOHandlerStack::WaitWritable(std::int32_t ATimeout) {
  TKvSocketHandle* binding = SocketBinding();
  if (binding == nullptr || !binding->IsAllocated()) {
    EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  }
  return binding->WaitWritable(ATimeout);
}

void TKvIOHandlerStack::ShutdownSending() {
  if (SocketBinding() != nullptr) SocketBinding()->ShutdownSending();
}

void TKvIOHandlerStack::ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) {
  TKvSocketHandle* binding = SocketBinding();
  // A peer that closed its sending side may still be waiting for our answer (a
  // body read until the client's close is answered on the same connection): the
  // handler stops reading but keeps the socket for sending until it is closed.
  RaiseIfGone(PeerClosed() || binding == nullptr || !binding->IsAllocated(), ARaise, AIgnoreBuffer);
}

void TKvIOHandlerStack::PollSource(std::int32_t ATimeout) {
  if (IsConnected()) FillFromSource(false, ATimeout, false);
}

bool TKvIOHandlerStack::IsConnected() {
  FillFromSource(false, 0, false);
  return TKvIOHandlerSocket::IsConnected();
}

bool TKvIOHandlerStack::WaitReadable(std::int32_t ATimeout) {
  return SocketBinding()->WaitReadable(ATimeout);
}

bool TKvIOHandlerStack::WaitSourceReadable(std::int32_t ATimeout, int AWake) {
  TKvSocketHandle* binding = SocketBinding();
  if (binding == nullptr) return WaitReadable(ATimeout);
  return AWake >= 0 ? binding->SelectReadable(ATimeout, AWake) : binding->SelectReadable(ATimeout);
}

void TKvIOHandlerStack::SendDirect(TBytes& VBytes) {
  TKvIOHandler::SendDirect(VBytes);
  // An intercept may have swallowed the block; a send of nothing would read as a close.
  SendToSocket(VBytes, true);
}

void TKvIOHandlerStack::SendFileRange(int AFileDescriptor, std::int64_t AOffset,
                                      std::int64_t ACount) {
  // An intercept must see (and may change) every byte, and bytes waiting in the
  // send buffer must leave first: both take the path through SendBytes. The
  // queue of sends that do not wait sends the range itself.
  if (Intercept() != nullptr || OutboundBuffer() != nullptr || SendsWithoutWaiting()) {
    TKvIOHandler::SendFileRange(AFileDescriptor, AOffset, ACount);
    return;
  }
  // The same check of the connection that SendDirect makes before a send.
  if (!(PeerClosed() && IsOpen())) ProbeDisconnect(true, true);
  ApplySendTimeout();
  OpenWork(TWorkMode::wmWrite, ACount);
  try {
    while (ACount > 0) {
      // Whatever the socket takes in one call; the kernel caps a call below 2 GiB.
      const auto wanted = static_cast<int>(std::min<std::int64_t>(ACount, 1 << 30));
      int sent = 0;
      try {
        sent = SocketBinding()->SendFileChunk(AFileDescriptor, AOffset, wanted);
      } catch (const EKvSocketError& e) {
        // Nothing taken within the send time-out: the peer reads nothing.
        if (e.ErrorNumber() == KvErrWouldBlock) EKvWriteTimeout::RaiseNew(rs::WriteTimeout);
        throw;
      }
      if (sent == 0) EKvNoDataToRead::RaiseNew(rs::NoDataToRead);  // the file shrank
      AddBytesSent(sent);
      AddWork(TWorkMode::wmWrite, sent);
      AOffset += sent;
      ACount -= sent;
    }
  } catch (...) {
    CloseWork(TWorkMode::wmWrite);
    throw;
  }
  CloseWork(TWorkMode::wmWrite);
}

void TKvIOHandlerStack::ConnectToPeer() {
  TKvIOHandlerSocket::ConnectToPeer();
  TKvSocketHandle& binding = *SocketBinding();
  TKvStack& stack = *ActiveStack();
  std::string address = Host();
  if (IPVersion() == TKvIPVersion::Kv_IPv6) {
    if (TKvStack::CanonicalIPv6Text(address).empty()) {
      ReportStatus(TKvStatus::hsResolving, Host());
      address = stack.ResolveName(Host(), IPVersion());
    }
  } else if (!TKvStack::IsIPv4Text(address)) {
    ReportStatus(TKvStatus::hsResolving, Host());
    address = stack.ResolveName(Host(), IPVersion());
  }
  binding.AssignPeer(address, Port(), IPVersion());
  ReportStatus(TKvStatus::hsConnecting, address);

  if (ConnectTimeout() == 0) {
    binding.ConnectOut();
    return;
  }
  auto thread = NewThread<TKvConnectThread>(binding);
  if (!thread->WaitDone(ConnectTimeout())) {
    thread->StopThread();
    // Closing shuts the socket down, which ends the connect still in progress.
    CloseIO();
    thread->TerminateAndJoin();
    EKvConnectTimeout::RaiseNew(rs::ConnectTimeout);
  }
  thread->TerminateAndJoin();
  if (thread->Failed()) {
    if (thread->ErrorNumber() != 0)
      throw EKvSocketError(thread->ErrorText(), thread->ErrorNumber());
    EKvConnectException::RaiseNew(thread->ErrorText());
  }
}

}  // namespace kiv
