#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "io/socket_io_handler.h"

namespace kiv {

class TKvTLSChannel;
class TKvTLSContext;

// A socket handler whose bytes travel in TLS records: what protocol code reads
// and writes is plaintext, what crosses the socket is encrypted. The records go
// through the socket handle like every other handler's bytes (so sends never
// raise SIGPIPE, and a close from another thread wakes a blocked wait).
//
// A server's handler is accepted on the listener thread with its context
// attached and does its handshake later, on the connection's own thread, at the
// first read or write (or an explicit Handshake), within HandshakeTimeout. A
// client's handler connects and shakes hands in OpenIO.
//
// Used by the thread that serves the connection. Another thread may close it;
// only the serving thread says close_notify, and only after a clean session.
class TKvIOHandlerTLS : public TKvIOHandlerStack {
 public:
  // Milliseconds a handshake may take from its first step.
  static constexpr std::int32_t KvTLSHandshakeTimeout = 10000;

  using TKvIOHandlerStack::TKvIOHandlerStack;
  ~TKvIOHandlerTLS() override;

  bool IsSecure() const override { return true; }

  // Shared with every handler of the same side; a server's context answers the
  // handshake, a client's opens it. Set before the first read, write or OpenIO.
  void AttachContext(std::shared_ptr<const TKvTLSContext> AContext);
  // 0 or less: no limit.
  std::int32_t HandshakeTimeout() const { return HandshakeTimeout_; }
  void SetHandshakeTimeout(std::int32_t AValue) { HandshakeTimeout_ = AValue; }
  // On a client: the name asked for and checked (Host when empty). On a server,
  // after the handshake: the name the client asked for (SNI), or empty.
  std::string ServerName() const;
  void SetServerName(const std::string& AValue) { ServerName_ = AValue; }
  // After the handshake: "TLSv1.2" or "TLSv1.3", the agreed application
  // protocol (ALPN) and the cipher suite; empty before.
  std::string Protocol() const;
  std::string ApplicationProtocol() const override;
  std::string CipherName() const;
  bool HandshakeDone() const;
  // The handshake's limit while it runs, counted from its first step.
  std::int64_t InputDeadline() const override;

  // Runs the handshake to its end unless it is done. Raises EKvTLSError (with
  // the peer's alert sent) for a broken one, EKvTLSHandshakeTimeout when the
  // peer takes too long, EKvConnClosedGracefully when it goes away.
  void Handshake();

  void OpenIO() override;
  void CloseIO() override;
  // Before the handshake: whether the socket is open, without any I/O (a check
  // made from another thread must not start the handshake there).
  bool IsConnected() override;
  bool WaitReadable(std::int32_t ATimeout) override;
  void SendDirect(TBytes& VBytes) override;
  // Says close_notify, then ends the socket's sending side.
  void ShutdownSending() override;
  // Decrypted bytes the channel holds.
  bool HasDecodedInput() const override;
  // The channel belongs to the calling thread from now on.
  void MoveToThisThread() override;
  // Every byte must pass through the TLS records: reads the file in chunks, as
  // the base handler does, never the stack handler's system copy.
  void SendFileRange(int AFileDescriptor, std::int64_t AOffset, std::int64_t ACount) override {
    TKvIOHandler::SendFileRange(AFileDescriptor, AOffset, ACount);
  }
  // Connects, then shakes hands as a client.
  void ConnectToPeer() override;

 protected:
  // One chunk of plaintext, shaking hands first when that is not done; the stack
  // handler's FillFromSource does the rest, as for a plain socket.
  std::int32_t ReceiveFromSource(TKvSocketHandle& ABinding, std::int32_t ATimeout) override;
  // Queued plaintext becomes records as it goes, in order; a file is read
  // into them, never copied to the socket by the system.
  bool EncodesOutput() const override { return true; }
  TBytes EncodeOutput(const std::uint8_t* AData, std::size_t ACount) override;
  std::int64_t WriteFileWithoutWaiting(int /*AFile*/, std::int64_t /*AOffset*/,
                                       std::int64_t /*ACount*/) override {
    return -2;
  }

 private:
  // Runs the handshake to its end (true), or with AOnlyWhatCame only as far as
  // the records already come take it (false when it needs more).
  bool RunHandshake(bool AOnlyWhatCame);
  // Sends every record the channel has for the peer.
  void SendRecords();
  // Waits up to ATimeout ms (-2: no limit) for the socket and passes one chunk
  // to the channel: the count, 0 when the peer closed, -1 on a time-out.
  std::int32_t PullRecords(std::int32_t ATimeout);

  std::shared_ptr<const TKvTLSContext> Context_;
  std::unique_ptr<TKvTLSChannel> Channel_;
  std::string ServerName_;
  std::int32_t HandshakeTimeout_ = KvTLSHandshakeTimeout;
  // When a handshake in steps (AOnlyWhatCame) must have ended; 0: no limit.
  std::int64_t HandshakeDeadline_ = 0;
  // The thread that owns Channel_ from the handshake on; another thread that
  // closes the handler reads only this.
  std::atomic<std::thread::id> ServingThread_{};
};

}  // namespace kiv
