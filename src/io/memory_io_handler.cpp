#include "io/memory_io_handler.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"

namespace kiv {

void TKvIOHandlerMemory::SetInput(std::string AInput) {
  Input_ = std::move(AInput);
  InputPosition_ = 0;
}

std::int32_t TKvIOHandlerMemory::FillFromSource(bool ARaiseIfDisconnected,
                                                std::int32_t /*ATimeout*/,
                                                bool /*ARaiseOnTimeout*/) {
  ProbeDisconnect(ARaiseIfDisconnected, false);
  if (!IsOpen() || InboundBuffer() == nullptr) {
    EKvException::RaiseIfTrue(ARaiseIfDisconnected, rs::NotConnected);
    return 0;
  }
  std::size_t count = InputLeft();
  if (ChunkSize_ > 0) count = std::min(count, static_cast<std::size_t>(ChunkSize_));
  if (RecvBufferSize() > 0) count = std::min(count, static_cast<std::size_t>(RecvBufferSize()));
  if (count == 0) {
    // Nothing more will come: what a socket reports as a 0-byte receive.
    SetPeerClosed(true);
    ProbeDisconnect(ARaiseIfDisconnected, false);
    return 0;
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(Input_.data() + InputPosition_);
  InboundBuffer()->AppendBytes(TBytes(first, first + count));
  InputPosition_ += count;
  return static_cast<std::int32_t>(count);
}

void TKvIOHandlerMemory::ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) {
  RaiseIfGone(PeerClosed() || !IsOpen(), ARaise, AIgnoreBuffer);
}

void TKvIOHandlerMemory::PollSource(std::int32_t ATimeout) {
  if (IsConnected()) FillFromSource(false, ATimeout, false);
}

bool TKvIOHandlerMemory::WaitReadable(std::int32_t /*ATimeout*/) {
  return InputLeft() > 0;
}

void TKvIOHandlerMemory::SendDirect(TBytes& VBytes) {
  TKvIOHandler::SendDirect(VBytes);
  if (!IsOpen()) EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  if (VBytes.empty()) return;
  Output_.append(reinterpret_cast<const char*>(VBytes.data()), VBytes.size());
  ++WriteCount_;
  AddWork(TWorkMode::wmWrite, static_cast<std::int64_t>(VBytes.size()));
}

}  // namespace kiv
