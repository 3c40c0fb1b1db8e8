#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/io_handler.h"
#include "net/socket_handle.h"
#include "net/socket_stack.h"

namespace kiv {

class TKvIOHandlerSocket;
using TKvSocketHandlerEvent = std::function<void(TKvIOHandlerSocket& AHandler)>;

// An I/O handler on a socket: owns the socket handle (made by the first OpenIO),
// closes it on close, and creates, binds and connects it for an outgoing
// connection. Closing may come from another thread; the handle wakes a thread
// blocked on the socket.
class TKvIOHandlerSocket : public TKvIOHandler {
 public:
  using TKvIOHandler::TKvIOHandler;
  ~TKvIOHandlerSocket() override;

  const std::string& BoundIP() const { return BoundIP_; }
  void SetBoundIP(const std::string& AValue) { BoundIP_ = AValue; }
  std::int32_t BoundPort() const { return BoundPort_; }
  void SetBoundPort(std::int32_t AValue) { BoundPort_ = AValue; }
  std::int32_t BoundPortLow() const { return BoundPortLow_; }
  void SetBoundPortLow(std::int32_t AValue) { BoundPortLow_ = AValue; }
  std::int32_t BoundPortHigh() const { return BoundPortHigh_; }
  void SetBoundPortHigh(std::int32_t AValue) { BoundPortHigh_ = AValue; }
  // The port left out of Destination, and taken when Destination names none.
  std::int32_t DefaultPort() const { return DefaultPort_; }
  void SetDefaultPort(std::int32_t AValue) { DefaultPort_ = AValue; }
  TKvIPVersion IPVersion() const { return IPVersion_; }
  void SetIPVersion(TKvIPVersion AValue) { IPVersion_ = AValue; }
  // False sets the socket's no-delay option (outgoing sockets only).
  bool UseNagle() const { return UseNagle_; }
  void SetUseNagle(bool AValue);
  // True holds back what is written until a segment is full or it is set false
  // again (the socket's cork): an answer's head and the file that follows it
  // leave in full segments instead of the head going alone.
  void SetCorked(bool AValue);
  // Owned; none before the first OpenIO.
  TKvSocketHandle* SocketBinding() const { return SocketBinding_.get(); }

  // Host, and ":" Port when Port is set and differs from DefaultPort.
  std::string Destination() const override;
  // "host:port" sets both (the port after the last ":"; DefaultPort when it is not
  // a number); a text without ":" changes nothing.
  void SetDestination(const std::string& AValue) override;

  // Connects at once when Host and Port are set.
  void OpenIO() override;
  void CloseIO() override;
  bool IsConnected() override;
  void ApplyNagle();
  void SetTCPOption(int AOption, int AValue);

  // Creates and binds the socket for an outgoing connection; the stack handler
  // then resolves the peer and connects.
  virtual void ConnectToPeer();

  TKvSocketHandlerEvent OnBeforeBind;
  TKvSocketHandlerEvent OnAfterBind;
  TKvSocketHandlerEvent OnSocketCreated;

 protected:
  void SetupComponent() override;
  virtual void BeforeBind() {
    if (OnBeforeBind) OnBeforeBind(*this);
  }
  virtual void AfterBind() {
    if (OnAfterBind) OnAfterBind(*this);
  }
  virtual void SocketCreated() {
    if (OnSocketCreated) OnSocketCreated(*this);
  }

 private:
  std::string BoundIP_;
  std::int32_t BoundPort_ = 0;
  std::int32_t BoundPortLow_ = 0;
  std::int32_t BoundPortHigh_ = 0;
  std::int32_t DefaultPort_ = 0;
  TKvIPVersion IPVersion_ = TKvIPVersion::Kv_IPv4;
  bool UseNagle_ = true;
  std::unique_ptr<TKvSocketHandle> SocketBinding_;
};

// The socket handler of every connection: fills, probes and sends through the
// socket stack, and publishes the read time-out. The process's default handler
// class.
class TKvIOHandlerStack : public TKvIOHandlerSocket {
 public:
  using TKvIOHandlerSocket::TKvIOHandlerSocket;

  // Milliseconds a read waits for data; -1 and 0 wait without limit.
  using TKvIOHandler::ReadTimeout;
  using TKvIOHandler::SetReadTimeout;

  std::int32_t FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                              bool ARaiseOnTimeout) override;
  void ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) override;
  void PollSource(std::int32_t ATimeout) override;
  // Pulls in pending bytes (and notices a close) without waiting first.
  bool IsConnected() override;
  bool WaitReadable(std::int32_t ATimeout) override;
  bool WaitSourceReadable(std::int32_t ATimeout, int AWake) override;
  // Offers the socket everything left until all is taken; raises
  // EKvWriteTimeout when SendTimeout passes with nothing taken.
  void SendDirect(TBytes& VBytes) override;
  void ShutdownSending() override;
  bool SourceMayHoldMore() const override { return LastReceiveFull_ || SourceEnding_; }
  void NoteSourceEnding() override { SourceEnding_ = true; }
  // With no intercept and send buffering closed the system copies the range
  // from the file to the socket itself (sendfile); otherwise as the base does.
  // When sends do not wait, the range is queued.
  void SendFileRange(int AFileDescriptor, std::int64_t AOffset, std::int64_t ACount) override;
  // With a ConnectTimeout the connect runs on a thread of its own, and the socket
  // is closed under it when the time is up.
  void ConnectToPeer() override;

 protected:
  // Where every fill starts: resolves the time-out (-1 takes ReadTimeout, and a
  // wait without limit becomes -2), reports a peer already gone, and answers the
  // socket, or null when there is none to read from (raising when
  // ARaiseIfDisconnected).
  TKvSocketHandle* PrepareFill(bool ARaiseIfDisconnected, std::int32_t& VTimeout);
  // RecvBufferSize bytes to receive into, so a read costs no allocation and no
  // zero-filling of an area it then overwrites. The calling thread's: what is
  // received there is copied out at once, so handlers share it, and a
  // connection between two reads holds none.
  std::uint8_t* ReceiveArea();
  // Waits up to ATimeout ms (-2: no limit) for the source and receives one chunk
  // into ReceiveArea: the count, 0 when the peer closed, -1 on a time-out. What
  // FillFromSource then does with the chunk (intercept, buffer, close) is the
  // same for every source.
  virtual std::int32_t ReceiveFromSource(TKvSocketHandle& ABinding, std::int32_t ATimeout);
  // Readies the wait of the next receive for ATimeout ms (-2: no limit; 0: only
  // what is there): waits in a poll, or sets the socket's own time limit for the
  // receive to wait in. False when a poll ran out.
  bool AwaitSource(TKvSocketHandle& ABinding, std::int32_t ATimeout);
  // One receive from the socket into VBuffer: the count, 0 when the peer closed,
  // -1 when the socket's time limit ran out (or, filling without waiting, when
  // nothing had arrived).
  std::int32_t ReceiveNow(TKvSocketHandle& ABinding, std::uint8_t* VBuffer, std::int32_t ASize);
  // Gives the socket SendTimeout as its own send time limit, when it changed.
  void ApplySendTimeout();
  // Offers the socket every byte until all are taken, each taken part reported
  // as write work when AReportWork; a close under the send raises.
  void SendToSocket(const TBytes& ABytes, bool AReportWork);
  std::int32_t WriteWithoutWaiting(const std::uint8_t* ABytes, std::int32_t ACount) override;
  // The system's copy from the file, when the socket does not block.
  std::int64_t WriteFileWithoutWaiting(int AFile, std::int64_t AOffset,
                                       std::int64_t ACount) override;
  bool WaitWritable(std::int32_t ATimeout) override;

 private:
  bool Received_ = false;         // a receive has been made: later ones wait in the receive
  bool LastReceiveFull_ = false;  // the last receive took all it asked for
  bool SourceEnding_ = false;     // NoteSourceEnding, and no receive has found the end since
  // The socket's receive and send time limits as last set (0: none), so each is
  // set only when it changes.
  std::int32_t ReceiveTimeoutSet_ = 0;
  std::int32_t SendTimeoutSet_ = 0;
};

}  // namespace kiv
