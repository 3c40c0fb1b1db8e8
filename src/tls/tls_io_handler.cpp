#include "tls/tls_io_handler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "tls/tls_channel.h"
#include "tls/tls_context.h"
#include "tls/tls_error.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left of ALimit counted from AStarted; ALimit 0 or less: -2, no limit.
std::int32_t TimeLeft(Clock::time_point AStarted, std::int32_t ALimit) {
  if (ALimit <= 0) return -2;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - AStarted).count();
  return static_cast<std::int32_t>(std::max<std::int64_t>(0, ALimit - spent));
}

}  // namespace

TKvIOHandlerTLS::~TKvIOHandlerTLS() = default;

void TKvIOHandlerTLS::AttachContext(std::shared_ptr<const TKvTLSContext> AContext) {
  Context_ = std::move(AContext);
}

std::string TKvIOHandlerTLS::ServerName() const {
  if (Context_ != nullptr && Context_->IsServer()) {
    return Channel_ != nullptr ? Channel_->ServerName() : std::string();
  }
  return ServerName_.empty() ? Host() : ServerName_;
}

std::string TKvIOHandlerTLS::Protocol() const {
  return HandshakeDone() ? Channel_->Protocol() : std::string();
}

std::string TKvIOHandlerTLS::ApplicationProtocol() const {
  return HandshakeDone() ? Channel_->ApplicationProtocol() : std::string();
}

std::string TKvIOHandlerTLS::CipherName() const {
  return HandshakeDone() ? Channel_->CipherName() : std::string();
}

bool TKvIOHandlerTLS::HandshakeDone() const {
  return Channel_ != nullptr && Channel_->HandshakeDone();
}

void TKvIOHandlerTLS::Handshake() {
  RunHandshake(false);
}

std::int64_t TKvIOHandlerTLS::InputDeadline() const {
  return HandshakeDone() ? 0 : HandshakeDeadline_;
}

bool TKvIOHandlerTLS::RunHandshake(bool AOnlyWhatCame) {
  if (HandshakeDone()) return true;
  EKvTLSError::RaiseIfUnset(Context_.get(), "No TLS context is attached to the handler");
  ServingThread_ = std::this_thread::get_id();
  if (Channel_ == nullptr) {
    Channel_ = Context_->IsServer() ? Context_->NewServerChannel()
                                    : Context_->NewClientChannel(ServerName());
    // A handshake taken in steps, as the records come, keeps one limit over
    // all of them: a peer that sends a byte now and then must not renew it.
    HandshakeDeadline_ = HandshakeTimeout_ > 0 ? ClockMilliseconds() + HandshakeTimeout_ : 0;
  }
  const Clock::time_point started = Clock::now();
  try {
    while (!Channel_->Handshake()) {
      SendRecords();
      const std::int32_t pulled =
          PullRecords(AOnlyWhatCame ? 0 : TimeLeft(started, HandshakeTimeout_));
      if (pulled < 0) {
        if (AOnlyWhatCame &&
            (HandshakeDeadline_ == 0 || ClockMilliseconds() < HandshakeDeadline_)) {
          return false;
        }
        EKvTLSHandshakeTimeout::RaiseNew(TKvSysLinux::FormatEnglish(
            "The TLS handshake did not finish within %d ms", HandshakeTimeout_));
      }
      if (pulled == 0) RaiseClosedGracefully();
    }
    SendRecords();
  } catch (const EKvTLSHandshakeTimeout&) {
    throw;
  } catch (const EKvTLSError&) {
    // The alert tells the peer why; it may be gone already.
    try {
      SendRecords();
    } catch (...) {
    }
    throw;
  }
  return true;
}

void TKvIOHandlerTLS::OpenIO() {
  Channel_.reset();
  ServingThread_ = std::thread::id();
  TKvIOHandlerStack::OpenIO();
}

void TKvIOHandlerTLS::CloseIO() {
  // Channel_ belongs to the serving thread: a close from any other thread only
  // shuts the socket, which wakes the serving thread.
  if (ServingThread_.load() == std::this_thread::get_id() && Channel_ != nullptr && IsOpen()) {
    try {
      Channel_->Shutdown();
      SendRecords();
    } catch (...) {
      // A peer that is gone cannot hear close_notify; the close goes on.
    }
  }
  TKvIOHandlerStack::CloseIO();
}

bool TKvIOHandlerTLS::IsConnected() {
  if (ServingThread_.load() != std::this_thread::get_id() || !HandshakeDone()) {
    return TKvIOHandlerSocket::IsConnected();
  }
  return TKvIOHandlerStack::IsConnected();
}

bool TKvIOHandlerTLS::WaitReadable(std::int32_t ATimeout) {
  if (ServingThread_.load() == std::this_thread::get_id() && Channel_ != nullptr &&
      Channel_->HasBufferedInput()) {
    return true;
  }
  return TKvIOHandlerStack::WaitReadable(ATimeout);
}

std::int32_t TKvIOHandlerTLS::ReceiveFromSource(TKvSocketHandle& /*ABinding*/,
                                                std::int32_t ATimeout) {
  // A read that must not wait must not wait for the handshake either: a client
  // that stalls in it then holds no thread of a scheduler that parks.
  if (!RunHandshake(ATimeout == 0 || FillsWithoutWaiting())) return -1;
  const Clock::time_point started = Clock::now();
  // With nothing held, a read would only find that out (at the cost of a
  // failed decryption call): the records are fetched first.
  bool read_first = Channel_->HasBufferedInput() || Channel_->CloseReceived();
  for (;;) {
    if (!std::exchange(read_first, true)) {
      const std::int32_t pulled =
          PullRecords(ATimeout <= 0 ? ATimeout : TimeLeft(started, ATimeout));
      if (pulled <= 0) return pulled;
    }
    const std::int32_t got = Channel_->Read(ReceiveArea(), RecvBufferSize());
    // Reading may have produced records of its own (a key update's answer).
    SendRecords();
    if (got > 0) return got;
    // close_notify: nothing more comes, and what came before stays readable.
    if (got < 0) return 0;
    // Part of a record: more is fetched (a time-out, or the socket's end
    // without close_notify, ends the read).
    read_first = false;
  }
}

void TKvIOHandlerTLS::SendDirect(TBytes& VBytes) {
  TKvIOHandler::SendDirect(VBytes);
  if (VBytes.empty()) return;
  Handshake();
  Channel_->Write(VBytes.data(), VBytes.size());
  SendRecords();
  AddWork(TWorkMode::wmWrite, static_cast<std::int64_t>(VBytes.size()));
}

bool TKvIOHandlerTLS::HasDecodedInput() const {
  // During the handshake the channel holds only the part of a record that
  // the handshake could not take yet: more must come from the socket.
  return HandshakeDone() && Channel_->HasBufferedInput();
}

void TKvIOHandlerTLS::MoveToThisThread() {
  if (Channel_ != nullptr) ServingThread_ = std::this_thread::get_id();
}

void TKvIOHandlerTLS::ShutdownSending() {
  // close_notify first, so the peer learns the stream ended cleanly.
  if (ServingThread_.load() == std::this_thread::get_id() && Channel_ != nullptr) {
    try {
      Channel_->Shutdown();
      SendRecords();
    } catch (...) {
      // A peer that is gone hears nothing more.
    }
  }
  TKvIOHandlerStack::ShutdownSending();
}

void TKvIOHandlerTLS::ConnectToPeer() {
  TKvIOHandlerStack::ConnectToPeer();
  if (Context_ != nullptr && !Context_->IsServer()) Handshake();
}

void TKvIOHandlerTLS::SendRecords() {
  if (!Channel_->HasOutgoing()) return;
  // Records a read or the handshake made go behind those already on their
  // way, ahead of plaintext still queued, which becomes records after them.
  if (SendsWithoutWaiting()) {
    QueueEncoded(Channel_->TakeOutgoing());
    return;
  }
  // The records are not the bytes the caller wrote: SendDirect reports those.
  SendToSocket(Channel_->TakeOutgoing(), false);
}

TBytes TKvIOHandlerTLS::EncodeOutput(const std::uint8_t* AData, std::size_t ACount) {
  Handshake();
  Channel_->Write(AData, ACount);
  AddWork(TWorkMode::wmWrite, static_cast<std::int64_t>(ACount));
  return Channel_->HasOutgoing() ? Channel_->TakeOutgoing() : TBytes();
}

std::int32_t TKvIOHandlerTLS::PullRecords(std::int32_t ATimeout) {
  TKvSocketHandle* binding = SocketBinding();
  if (binding == nullptr || !binding->IsAllocated()) return 0;
  // The records are waited for as a plain socket's bytes are.
  if (!AwaitSource(*binding, ATimeout)) return -1;
  // The calling thread's: the records are handed to the channel at once.
  thread_local TBytes records;
  if (records.size() < static_cast<std::size_t>(RecvBufferSize())) {
    records.resize(static_cast<std::size_t>(RecvBufferSize()));
  }
  const std::int32_t received = ReceiveNow(*binding, records.data(), RecvBufferSize());
  if (received > 0) Channel_->PutIncoming(records.data(), static_cast<std::size_t>(received));
  return received;
}

}  // namespace kiv
