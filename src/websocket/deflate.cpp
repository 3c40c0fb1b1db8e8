/*
 * Negotiates permessage-deflate for the WebSocket handshake and compresses and inflates messages
 * with raw zlib streams. NegotiateDeflate splits the offers at commas and each offer at
 * semicolons, takes the first offer whose parameters AcceptOffer can honour, and writes the
 * response from the agreed values. TKvMessageDeflater and TKvMessageInflater each make their zlib
 * stream at first use, owned through TKvZStream, whose destructor ends it with the matching call.
 * The deflater drops the four-byte sync-flush tail after each message and the inflater's Finish
 * feeds it back; both reset the stream between messages only without context takeover.
 */
#include "websocket/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/exceptions.h"
#include "core/text_helpers.h"
#include "rtl/text.h"

namespace kiv {

// Deflating selects deflateEnd or inflateEnd in the destructor; it is set only after deflateInit2
// succeeded, so an inflating stream keeps the default false.
struct TKvZStream {
  z_stream Z{};
  bool Deflating = false;
  ~TKvZStream() {
    if (Deflating) {
      deflateEnd(&Z);
    } else {
      inflateEnd(&Z);
    }
  }
};

namespace {

// What every sync-flushed message ends with; the sender leaves it out.
constexpr std::uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// Window bits as an offer writes them: 8 to 15, digits only (a quoted value
// too); -1 for anything else.
std::int32_t WindowBitsOf(std::string_view AValue) {
  // A value in double quotes is read without them, so a quoted 10 counts as 10.
  if (AValue.size() >= 2 && AValue.front() == '"' && AValue.back() == '"') {
    AValue = AValue.substr(1, AValue.size() - 2);
  }
  // Examples: "9" gives 9 and "15" gives 15, while "16" and "08" give -1 because neither branch
  // matches them.
  if (AValue.size() == 1 && AValue[0] >= '8' && AValue[0] <= '9') return AValue[0] - '0';
  if (AValue.size() == 2 && AValue[0] == '1' && AValue[1] >= '0' && AValue[1] <= '5') {
    return 10 + (AValue[1] - '0');
  }
  return -1;
}

// One offer ("permessage-deflate; a; b=1"): false when it is not one we can take.
bool AcceptOffer(std::string_view AOffer, const TKvDeflateSettings& ASettings,
                 TKvDeflateAgreement& VAgreement, std::string& VResponse) {
  // Example: "permessage-deflate; client_max_window_bits" splits into two trimmed parts; the loop
  // always yields at least one part, so parts[0] exists even for an empty offer.
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t semicolon = AOffer.find(';');
    parts.push_back(rtl::TrimView(AOffer.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) break;
    AOffer.remove_prefix(semicolon + 1);
  }
  if (!TextMatches(parts[0], "permessage-deflate")) return false;

  bool serverNoTakeover = false;
  bool clientNoTakeover = false;
  std::int32_t serverBits = 0;  // 0: not in the offer
  bool clientBitsOffered = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view name = parts[i];
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = rtl::TrimView(name.substr(equals + 1));
      name = rtl::TrimView(name.substr(0, equals));
      hasValue = true;
    }
    // Each parameter may appear once; a repeat, a value where none belongs or a missing value
    // rejects the whole offer.
    if (TextMatches(name, "server_no_context_takeover")) {
      if (hasValue || serverNoTakeover) return false;
      serverNoTakeover = true;
    } else if (TextMatches(name, "client_no_context_takeover")) {
      if (hasValue || clientNoTakeover) return false;
      clientNoTakeover = true;
    } else if (TextMatches(name, "server_max_window_bits")) {
      if (!hasValue || serverBits != 0) return false;
      serverBits = WindowBitsOf(value);
      if (serverBits < 0) return false;
    } else if (TextMatches(name, "client_max_window_bits")) {
      if (clientBitsOffered || (hasValue && WindowBitsOf(value) < 0)) return false;
      clientBitsOffered = true;
    } else {
      return false;
    }
  }
  // Raw deflate cannot keep to a 256-byte window.
  if (serverBits == 8) return false;

  VAgreement = {};
  VAgreement.ServerNoContextTakeover = serverNoTakeover || ASettings.ServerNoContextTakeover;
  VAgreement.ClientNoContextTakeover = clientNoTakeover || ASettings.ClientNoContextTakeover;
  // Example: with settings asking for 15 and an offer of server_max_window_bits=10, the agreement
  // is min(15, 10) = 10; a setting of 20 is first clamped to 15.
  VAgreement.ServerMaxWindowBits = std::clamp(ASettings.ServerMaxWindowBits, 9, 15);
  if (serverBits != 0)
    VAgreement.ServerMaxWindowBits = std::min(VAgreement.ServerMaxWindowBits, serverBits);
  // The client's window is never limited: inflating with the largest one reads
  // whatever the client compresses with.
  VAgreement.ClientMaxWindowBits = 15;

  VResponse = "permessage-deflate";
  if (VAgreement.ServerNoContextTakeover) VResponse += "; server_no_context_takeover";
  if (VAgreement.ClientNoContextTakeover) VResponse += "; client_no_context_takeover";
  // The window goes into the response when the client named one or when the server's own setting
  // is below 15, so the client learns any limit lower than the default.
  if (serverBits != 0 || VAgreement.ServerMaxWindowBits < 15) {
    VResponse += "; server_max_window_bits=" + rtl::IntToStr(VAgreement.ServerMaxWindowBits);
  }
  return true;
}

}  // namespace

bool NegotiateDeflate(std::string_view AOffers, const TKvDeflateSettings& ASettings,
                      TKvDeflateAgreement& VAgreement, std::string& VResponse) {
  // A disabled setting rejects every offer without parsing, leaving VAgreement and VResponse
  // unchanged.
  if (!ASettings.Enabled) return false;
  for (;;) {
    const std::size_t comma = AOffers.find(',');
    // Offers are tried in the client's order and the first accepted wins; a rejected one leaves
    // VAgreement and VResponse as they were, since AcceptOffer writes them only after every check
    // passed.
    if (AcceptOffer(AOffers.substr(0, comma), ASettings, VAgreement, VResponse)) return true;
    if (comma == std::string_view::npos) return false;
    AOffers.remove_prefix(comma + 1);
  }
}

// ---------------------------------------------------------------------------
// TKvMessageDeflater

TKvMessageDeflater::TKvMessageDeflater(std::int32_t AWindowBits, std::int32_t ALevel,
                                       bool ANoContextTakeover)
    : WindowBits_(std::clamp(AWindowBits, 9, 15)),
      Level_(ALevel),
      NoContextTakeover_(ANoContextTakeover) {}

TKvMessageDeflater::~TKvMessageDeflater() = default;

void TKvMessageDeflater::Compress(std::span<const std::uint8_t> AMessage, TBytes& VOut) {
  if (Stream_ == nullptr) {
    auto stream = std::make_unique<TKvZStream>();
    // Negative window bits select raw deflate without a zlib header or trailer, as message
    // payloads carry none.
    if (deflateInit2(&stream->Z, Level_, Z_DEFLATED, -WindowBits_, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      EKvException::RaiseNew("The compressor could not be made");
    }
    stream->Deflating = true;
    Stream_ = std::move(stream);
  }
  z_stream& z = Stream_->Z;
  z.next_in = const_cast<Bytef*>(AMessage.data());
  z.avail_in = static_cast<uInt>(AMessage.size());
  const std::size_t start = VOut.size();
  // deflateBound plus a small margin usually fits the whole message and its flush marker in one
  // pass; the loop runs again only when zlib filled the buffer.
  std::size_t room = deflateBound(&z, static_cast<uLong>(AMessage.size())) + 16;
  for (;;) {
    const std::size_t used = VOut.size();
    VOut.resize(used + room);
    z.next_out = VOut.data() + used;
    z.avail_out = static_cast<uInt>(room);
    // Z_SYNC_FLUSH ends the output on a byte boundary with an empty stored block, whose last four
    // bytes are the tail removed below.
    const int result = deflate(&z, Z_SYNC_FLUSH);
    VOut.resize(VOut.size() - z.avail_out);
    // Z_BUF_ERROR only means no progress was possible in this pass, as when the previous pass
    // ended exactly at the buffer's end; it is not treated as a failure.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      EKvException::RaiseNew("The compressor failed");
    }
    // The message is done only when all input was taken and zlib left room unused; a full buffer
    // may mean flush output is still pending, so another pass follows.
    if (z.avail_in == 0 && z.avail_out != 0) break;
    // Every later pass gets at least 4096 bytes of new room.
    room = std::max<std::size_t>(room, 4096);
  }
  // Measuring from start keeps the tail check within this message's output, never on bytes VOut
  // already held.
  if (VOut.size() - start >= 4 && std::memcmp(VOut.data() + VOut.size() - 4, kTail, 4) == 0) {
    VOut.resize(VOut.size() - 4);
  }
  // Without takeover the next message starts with an empty window, matching a peer that resets its
  // inflater per message.
  if (NoContextTakeover_) deflateReset(&z);
}

// ---------------------------------------------------------------------------
// TKvMessageInflater

TKvMessageInflater::TKvMessageInflater(std::int32_t AWindowBits, bool ANoContextTakeover)
    : WindowBits_(std::clamp(AWindowBits, 8, 15)), NoContextTakeover_(ANoContextTakeover) {}

TKvMessageInflater::~TKvMessageInflater() = default;

TKvInflateResult TKvMessageInflater::Inflate(std::span<const std::uint8_t> AInput, TBytes& VOut,
                                             std::size_t ALimit) {
  if (Stream_ == nullptr) {
    auto stream = std::make_unique<TKvZStream>();
    // The inflater accepts 8 window bits, below the deflater's lower bound of 9; a failed init is
    // reported as corrupt data instead of raising.
    if (inflateInit2(&stream->Z, -WindowBits_) != Z_OK) return TKvInflateResult::irCorrupt;
    Stream_ = std::move(stream);
  }
  z_stream& z = Stream_->Z;
  z.next_in = const_cast<Bytef*>(AInput.data());
  z.avail_in = static_cast<uInt>(AInput.size());
  for (;;) {
    // VOut may already exceed ALimit from an earlier call; checking first keeps ALimit -
    // VOut.size() below from wrapping.
    if (VOut.size() > ALimit) return TKvInflateResult::irTooBig;
    // One byte more than the limit leaves room for: producing it proves the
    // message too big without inflating any further.
    const std::size_t room = std::min<std::size_t>(
        ALimit - VOut.size() + 1, std::clamp<std::size_t>(VOut.size(), 16384, 1 << 20));
    // Example: with ALimit 100000 and VOut empty, room is min(100001, 16384) = 16384; the room
    // grows with the output, up to 1 MiB per pass.
    const std::size_t used = VOut.size();
    VOut.resize(used + room);
    z.next_out = VOut.data() + used;
    z.avail_out = static_cast<uInt>(room);
    const int result = inflate(&z, Z_SYNC_FLUSH);
    VOut.resize(VOut.size() - z.avail_out);
    if (VOut.size() > ALimit) return TKvInflateResult::irTooBig;
    if (result == Z_STREAM_END) {
      // A final block ends the stream; what follows starts a new one.
      inflateReset(&z);
      // Input left after a final block is inflated as a new stream on the next pass.
      if (z.avail_in == 0) return TKvInflateResult::irOk;
      continue;
    }
    // No progress was possible: the input ran out mid-message, and the rest comes in a later call.
    if (result == Z_BUF_ERROR) return TKvInflateResult::irOk;  // wants more input
    if (result != Z_OK) return TKvInflateResult::irCorrupt;
    // All input was taken and room was left, so nothing more is pending for now.
    if (z.avail_in == 0 && z.avail_out != 0) return TKvInflateResult::irOk;
  }
}

TKvInflateResult TKvMessageInflater::Finish(TBytes& VOut, std::size_t ALimit) {
  // Feeding the four tail bytes completes the sync flush, so zlib emits the rest of the message's
  // output.
  const TKvInflateResult result = Inflate(kTail, VOut, ALimit);
  // The stream is reset only after success; after a failure it is left as it is.
  if (result == TKvInflateResult::irOk && NoContextTakeover_) inflateReset(&Stream_->Z);
  return result;
}

}  // namespace kiv
