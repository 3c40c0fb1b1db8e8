#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rtl/bytes.h"

namespace kiv {

// What the server is willing to agree to for compressed messages.
struct TKvDeflateSettings {
  bool Enabled = true;
  // Ask for a fresh compression context per message in each direction even
  // when the client does not: less memory held between messages, worse ratio.
  bool ServerNoContextTakeover = false;
  bool ClientNoContextTakeover = false;
  // The largest window (9 to 15) the server compresses with; the client's
  // limit, when it offers one, can only lower it.
  std::int32_t ServerMaxWindowBits = 15;
  // zlib's level, 0 to 9 (or -1 for its default).
  std::int32_t Level = 6;
  // Messages shorter than this are sent uncompressed: the saving would not pay
  // for the work.
  std::size_t MinimumSize = 64;
};

// What both sides agreed to for one connection.
struct TKvDeflateAgreement {
  bool ServerNoContextTakeover = false;
  bool ClientNoContextTakeover = false;
  std::int32_t ServerMaxWindowBits = 15;
  std::int32_t ClientMaxWindowBits = 15;
};

// Reads the client's offers (the Sec-WebSocket-Extensions values, joined with
// ", ") and takes the first permessage-deflate offer it can accept: VAgreement
// and VResponse (the extension text for the 101) are then set and the answer
// is true. An offer with an unknown or repeated parameter or a value out of
// range is passed over, as is one that limits the server's window to 8 bits,
// which zlib cannot compress with.
bool NegotiateDeflate(std::string_view AOffers, const TKvDeflateSettings& ASettings,
                      TKvDeflateAgreement& VAgreement, std::string& VResponse);

// The state of one zlib stream; defined in deflate.cpp.
struct TKvZStream;

// Compresses whole messages for one connection: raw deflate, each message
// flushed to a byte boundary and sent without the final empty block's four
// bytes. Without context takeover each message starts afresh. The zlib state
// (about 256 KiB at 15 window bits) is made at the first message.
class TKvMessageDeflater {
 public:
  TKvMessageDeflater(std::int32_t AWindowBits, std::int32_t ALevel, bool ANoContextTakeover);
  ~TKvMessageDeflater();

  // Appends the compressed message to VOut.
  void Compress(std::span<const std::uint8_t> AMessage, TBytes& VOut);

 private:
  std::int32_t WindowBits_;
  std::int32_t Level_;
  bool NoContextTakeover_;
  std::unique_ptr<TKvZStream> Stream_;
};

enum class TKvInflateResult { irOk, irTooBig, irCorrupt };

// Inflates the messages of one connection, fed as their compressed bytes
// arrive. The output of one message may not pass a limit: inflating stops
// there, so a few bytes that expand to gigabytes cost no more than the limit.
class TKvMessageInflater {
 public:
  TKvMessageInflater(std::int32_t AWindowBits, bool ANoContextTakeover);
  ~TKvMessageInflater();

  // Appends what the bytes inflate to to VOut, which may not grow beyond ALimit.
  TKvInflateResult Inflate(std::span<const std::uint8_t> AInput, TBytes& VOut, std::size_t ALimit);
  // Ends the message: inflates the four bytes the sender left out.
  TKvInflateResult Finish(TBytes& VOut, std::size_t ALimit);

 private:
  std::int32_t WindowBits_;
  bool NoContextTakeover_;
  std::unique_ptr<TKvZStream> Stream_;
};

}  // namespace kiv
