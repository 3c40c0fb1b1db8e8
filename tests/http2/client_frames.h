/*
 * Builds HTTP/2 client bytes frame by frame and reads a server's output back into per-stream
 * answers. RawFrame writes each frame's 9-byte header, and the small builders (Settings, Data,
 * Reset, Ping, Preface) wrap it. HeaderEncoder keeps one HPACK dynamic table across its blocks, so
 * a connection needs one encoder, and its blocks must be sent in the order they were encoded.
 * ReadServerFrames walks the bytes with its own inflater, filling a ServerFrames with streams,
 * GOAWAY, acknowledgements and the first SETTINGS. It sets Malformed when a frame is cut short or
 * a header block fails to decode.
 */
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::test {

// What a client sends, frame by frame and byte for byte, so a test can send
// what no well-behaved client library would (floods, resets, oversized
// blocks), and the server's frames read back.

using TFields = std::vector<std::pair<std::string, std::string>>;

// Writes the payload length as a big-endian 24-bit value, then type, flags and the stream id as 4
// big-endian bytes. For example, a 5-byte payload on stream 1 gives 00 00 05, type, flags, 00 00
// 00 01. Only the low 24 bits of the size enter the header; the payload is appended whole.
inline std::string RawFrame(std::uint8_t AType, std::uint8_t AFlags, std::int32_t AStream,
                            std::string_view APayload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(APayload.size());
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.push_back(static_cast<char>(AType));
  frame.push_back(static_cast<char>(AFlags));
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>(static_cast<std::uint32_t>(AStream) >> shift));
  }
  frame.append(APayload);
  return frame;
}

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04.
inline std::string Word(std::uint32_t AValue) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(AValue >> shift));
  return bytes;
}

// Each entry takes 6 bytes, a 16-bit id and then a 32-bit value, and SETTINGS always goes on
// stream 0.
inline std::string Settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& AEntries,
                            bool AAck = false) {
  std::string payload;
  for (const auto& [id, value] : AEntries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    payload.append(Word(value));
  }
  return RawFrame(NGHTTP2_SETTINGS, AAck ? NGHTTP2_FLAG_ACK : 0, 0, payload);
}

// The client's preface with an empty SETTINGS frame.
inline std::string Preface() {
  return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + Settings({});
}

// AEnd sets END_STREAM; no padding is added.
inline std::string Data(std::int32_t AStream, std::string_view ABytes, bool AEnd) {
  return RawFrame(NGHTTP2_DATA, AEnd ? NGHTTP2_FLAG_END_STREAM : 0, AStream, ABytes);
}

// The payload is just the 4-byte error code, CANCEL by default.
inline std::string Reset(std::int32_t AStream, std::uint32_t ACode = NGHTTP2_CANCEL) {
  return RawFrame(NGHTTP2_RST_STREAM, 0, AStream, Word(ACode));
}

// The default opaque data is 8 bytes, as PING requires; another length is sent as given.
inline std::string Ping(std::string_view AOpaque = "12345678") {
  return RawFrame(NGHTTP2_PING, 0, 0, AOpaque);
}

// Header blocks with the client's own table, carried from block to block.
class HeaderEncoder {
 public:
  // The table size is 4096 bytes, the same size the server is expected to advertise.
  HeaderEncoder() { nghttp2_hd_deflate_new(&Deflater_, 4096); }
  ~HeaderEncoder() { nghttp2_hd_deflate_del(Deflater_); }
  // The deflater pointer is owned, so a copy would free it twice.
  HeaderEncoder(const HeaderEncoder&) = delete;
  HeaderEncoder& operator=(const HeaderEncoder&) = delete;

  std::string Block(const TFields& AFields) {
    std::vector<nghttp2_nv> fields;
    for (const auto& [name, value] : AFields) {
      // Each name and value points into AFields without copying, so AFields must outlive the
      // deflate call below. The const_cast only satisfies nghttp2_nv's non-const pointers.
      fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The buffer is sized to the deflate bound, then trimmed to the bytes used; a negative result
    // leaves an empty block.
    std::string block(nghttp2_hd_deflate_bound(Deflater_, fields.data(), fields.size()), '\0');
    const ssize_t used =
        nghttp2_hd_deflate_hd(Deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                              block.size(), fields.data(), fields.size());
    block.resize(used > 0 ? static_cast<std::size_t>(used) : 0);
    return block;
  }

  // A request's HEADERS frame: the pseudo-fields, then AFields.
  std::string Request(std::int32_t AStream, const std::string& AMethod, const std::string& APath,
                      const TFields& AFields = {}, bool AEnd = true) {
    // The pseudo-fields come first because HTTP/2 requires them before regular fields; AFields
    // follow in their own order.
    TFields fields = {{":method", AMethod},
                      {":path", APath},
                      {":scheme", "http"},
                      {":authority", "example.test"}};
    fields.insert(fields.end(), AFields.begin(), AFields.end());
    // END_HEADERS is always set, so the whole block goes in this one frame. AEnd false leaves the
    // stream open for DATA.
    return RawFrame(NGHTTP2_HEADERS,
                    NGHTTP2_FLAG_END_HEADERS | (AEnd ? NGHTTP2_FLAG_END_STREAM : 0), AStream,
                    Block(fields));
  }

 private:
  nghttp2_hd_deflater* Deflater_ = nullptr;
};

// One stream's answer as the server's frames gave it.
struct StreamAnswer {
  // 0 means no ":status" field was decoded.
  int Status = 0;
  std::map<std::string, std::string> Fields;
  std::string Body;
  std::vector<std::size_t> DataFrames;  // the body's length in each DATA frame
  bool Ended = false;
  std::int64_t ResetCode = -1;  // -1: not reset
};

// Everything the server sent, read frame by frame.
struct ServerFrames {
  // An entry is created by the first frame that names its stream.
  std::map<std::int32_t, StreamAnswer> Streams;
  bool GoAway = false;
  std::uint32_t GoAwayCode = 0;
  // The stream and code come from the last GOAWAY read, while GoAwayCount counts all of them.
  std::int32_t GoAwayLastStream = 0;
  int GoAwayCount = 0;
  int SettingsAcks = 0;
  int PingAcks = 0;
  // Counts every complete frame, whatever its type.
  int Frames = 0;
  std::map<std::uint16_t, std::uint32_t> Settings;  // the server's first SETTINGS
  bool Malformed = false;
};

// ABytes must hold at least 4 bytes; the length is not checked.
inline std::uint32_t ReadWord(std::string_view ABytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(ABytes[i]);
  return value;
}

inline ServerFrames ReadServerFrames(std::string_view AWire) {
  ServerFrames result;
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  bool settings_seen = false;
  while (AWire.size() >= 9) {
    const std::uint32_t length =
        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(AWire[0])) << 16) |
        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(AWire[1])) << 8) |
        static_cast<std::uint8_t>(AWire[2]);
    const auto type = static_cast<std::uint8_t>(AWire[3]);
    const auto flags = static_cast<std::uint8_t>(AWire[4]);
    // The reserved top bit of the stream id is masked off.
    const auto stream = static_cast<std::int32_t>(ReadWord(AWire.substr(5)) & 0x7FFFFFFF);
    // A payload longer than the bytes left marks the output malformed and stops the walk.
    if (AWire.size() < 9 + length) {
      result.Malformed = true;
      break;
    }
    std::string_view payload = AWire.substr(9, length);
    // The input is advanced before dispatch, so each case sees only its own payload.
    AWire.remove_prefix(9 + length);
    ++result.Frames;
    switch (type) {
      case NGHTTP2_SETTINGS:
        if ((flags & NGHTTP2_FLAG_ACK) != 0) {
          ++result.SettingsAcks;
        } else if (!settings_seen) {
          settings_seen = true;
          for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
            const auto id =
                static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[at]) << 8) |
                                           static_cast<std::uint8_t>(payload[at + 1]));
            result.Settings[id] = ReadWord(payload.substr(at + 2));
          }
        }
        break;
      case NGHTTP2_PING:
        if ((flags & NGHTTP2_FLAG_ACK) != 0) ++result.PingAcks;
        break;
      case NGHTTP2_GOAWAY:
        result.GoAway = true;
        ++result.GoAwayCount;
        // The payload starts with the last stream id (reserved bit masked) followed by the error
        // code; any debug data after them is ignored.
        result.GoAwayLastStream = static_cast<std::int32_t>(ReadWord(payload) & 0x7FFFFFFF);
        result.GoAwayCode = ReadWord(payload.substr(4));
        break;
      case NGHTTP2_RST_STREAM:
        // ResetCode is 64-bit, so -1 stays apart from every 32-bit error code.
        result.Streams[stream].ResetCode = ReadWord(payload);
        break;
      case NGHTTP2_DATA: {
        StreamAnswer& answer = result.Streams[stream];
        std::string_view data = payload;
        // The first byte is the pad length. For example, a 10-byte payload with pad 3 leaves bytes
        // 1 to 6, 6 bytes of body.
        if ((flags & NGHTTP2_FLAG_PADDED) != 0 && !data.empty()) {
          const auto pad = static_cast<std::uint8_t>(data[0]);
          data = data.substr(1, data.size() - 1 - pad);
        }
        answer.Body.append(data);
        answer.DataFrames.push_back(data.size());
        if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) answer.Ended = true;
        break;
      }
      // A single inflater serves every stream in arrival order, mirroring the server's one
      // encoding table.
      case NGHTTP2_HEADERS: {
        StreamAnswer& answer = result.Streams[stream];
        auto* in = reinterpret_cast<const std::uint8_t*>(payload.data());
        std::size_t left = payload.size();
        for (;;) {
          nghttp2_nv field;
          int inflate_flags = 0;
          // The final argument 1 marks the payload as the whole block; each call emits at most one
          // field.
          const ssize_t used =
              nghttp2_hd_inflate_hd2(inflater, &field, &inflate_flags, in, left, 1);
          // Decoding of this block stops, but the walk goes on with the next frame.
          if (used < 0) {
            result.Malformed = true;
            break;
          }
          in += used;
          left -= static_cast<std::size_t>(used);
          if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
            const std::string name(reinterpret_cast<char*>(field.name), field.namelen);
            const std::string value(reinterpret_cast<char*>(field.value), field.valuelen);
            // stoi throws on a status that is not a number. Later fields with the same name,
            // trailers included, overwrite earlier ones.
            if (name == ":status") {
              answer.Status = std::stoi(value);
            } else {
              answer.Fields[name] = value;
            }
          }
          if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            // Closes this block, so the next one starts decoding cleanly.
            nghttp2_hd_inflate_end_headers(inflater);
            break;
          }
          // With no field emitted and no input left, another call could not progress.
          if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
        }
        if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) answer.Ended = true;
        break;
      }
      default:
        break;
    }
  }
  // Fewer than 9 bytes left over means a cut-off frame header.
  if (!AWire.empty()) result.Malformed = true;
  nghttp2_hd_inflate_del(inflater);
  return result;
}

}  // namespace kiv::test
