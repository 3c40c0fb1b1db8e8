// Runs arbitrary bytes through the WebSocket frame reader as what a client
// sends after the handshake, with permessage-deflate agreed. Besides crashes,
// hangs and leaks it checks what the reader hands on: no message past the size
// limit, text always valid UTF-8, a close frame only with a code a peer may
// send, a failure only with one of the three codes a fault closes with, and
// steady progress (no read that takes nothing and reports nothing).
//
// Byte 0 chooses how many bytes each read offers, whether frames must be
// masked and whether the inflater keeps its context; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "websocket/frame_reader.h"
#include "websocket/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize == 0) return 0;
  const std::uint8_t settings_byte = AData[0];
  kiv::TKvWebSocketReaderSettings settings;
  settings.RequireMask = (settings_byte & 0x80) == 0;
  settings.Compression = true;
  settings.InflateNoContextTakeover = (settings_byte & 0x40) != 0;
  // Small enough that the fuzzer reaches it, with compressed input too.
  settings.MaximumMessageSize = 4096;
  const std::size_t chunk = (settings_byte & 0x3F) + 1;
  kiv::TKvWebSocketReader reader(settings);

  std::span<const std::uint8_t> input(AData + 1, ASize - 1);
  std::size_t offered = 0;  // bytes the "connection" has delivered so far
  std::size_t taken = 0;    // bytes the reader has taken
  while (taken < input.size()) {
    offered = std::min(input.size(), std::max(offered, taken) + chunk);
    bool progress = true;
    while (progress && taken < offered) {
      std::size_t used = 0;
      const auto result = reader.Read(input.subspan(taken, offered - taken), used);
      taken += used;
      switch (result) {
        case kiv::TKvWebSocketReadResult::rrNeedMore:
          progress = false;
          break;
        case kiv::TKvWebSocketReadResult::rrMessage: {
          const kiv::TBytes message = reader.TakePayload();
          if (message.size() > settings.MaximumMessageSize) std::abort();
          if (reader.MessageOpcode() == kiv::TKvWebSocketOpcode::opText &&
              !kiv::IsValidUtf8({reinterpret_cast<const char*>(message.data()), message.size()})) {
            std::abort();
          }
          break;
        }
        case kiv::TKvWebSocketReadResult::rrPing:
        case kiv::TKvWebSocketReadResult::rrPong:
          if (reader.TakePayload().size() > kiv::KvWebSocketMaxControlPayload) std::abort();
          break;
        case kiv::TKvWebSocketReadResult::rrClose:
          if (!reader.Discarding() && reader.CloseCode() != kiv::KvWebSocketClose::NoStatus &&
              !kiv::IsValidCloseCode(reader.CloseCode())) {
            std::abort();
          }
          break;
        case kiv::TKvWebSocketReadResult::rrFailed:
          if (reader.FailureCode() != kiv::KvWebSocketClose::ProtocolError &&
              reader.FailureCode() != kiv::KvWebSocketClose::InvalidPayload &&
              reader.FailureCode() != kiv::KvWebSocketClose::MessageTooBig) {
            std::abort();
          }
          break;
      }
    }
    // A frame head cut by the end of the input is all that may be left.
    if (offered == input.size() && taken < offered) {
      if (offered - taken >= 14) std::abort();
      break;
    }
  }
  return 0;
}
