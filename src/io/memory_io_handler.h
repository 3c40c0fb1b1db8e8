#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/io_handler.h"

namespace kiv {

// An I/O handler over bytes in memory, for running protocol code without a
// socket (unit tests, fuzzing). Reads come from Input, handed out at most
// ChunkSize bytes per fill so a caller can make a message arrive split at any
// point; the end of Input reads as the peer closing its sending side, after
// which sending still works, as on a half-closed socket. Everything sent
// collects in Output. One thread, like every handler.
class TKvIOHandlerMemory : public TKvIOHandler {
 public:
  using TKvIOHandler::TKvIOHandler;

  // Replaces what is left to read.
  void SetInput(std::string AInput);
  // Bytes per fill; 0 or less means as many as RecvBufferSize allows.
  std::int32_t ChunkSize() const { return ChunkSize_; }
  void SetChunkSize(std::int32_t AValue) { ChunkSize_ = AValue; }
  // Bytes of Input not handed out yet.
  std::size_t InputLeft() const { return Input_.size() - InputPosition_; }
  const std::string& Output() const { return Output_; }
  // How many separate writes reached Output.
  std::int32_t WriteCount() const { return WriteCount_; }

  std::int32_t FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                              bool ARaiseOnTimeout) override;
  void ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) override;
  void PollSource(std::int32_t ATimeout) override;
  bool WaitReadable(std::int32_t ATimeout) override;
  void SendDirect(TBytes& VBytes) override;

 private:
  std::string Input_;
  std::size_t InputPosition_ = 0;
  std::int32_t ChunkSize_ = 0;
  std::string Output_;
  std::int32_t WriteCount_ = 0;
};

}  // namespace kiv
