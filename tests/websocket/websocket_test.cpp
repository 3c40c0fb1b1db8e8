/*
 * Tests the server side of TKvWebSocket over an in-memory connection. RunEcho gives a handshake
 * and client frames to a MemoryCycleServer whose GET handler accepts a WebSocket that echoes every
 * message. It then splits the bytes written back into the handshake answer and a one-line
 * description of each server frame, inflating compressed frames with one context carried from
 * frame to frame. A table of protocol cases drives a parameterized test at three read sizes.
 * Further tests check the handshake answer, refused requests, subprotocol choice, a throwing
 * handler and calls made on a socket that is not open.
 */
#include "websocket/websocket.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/version.h"
#include "http/memory_cycle.h"
#include "support/http_wire.h"
#include "websocket/client_frames.h"

namespace kiv {
namespace {

using test::ClientFrame;
using test::CloseFrame;
using test::Handshake;
using test::ServerFrame;
using test::Text;

// Appended to the handshake in rows with Deflate set. The server's answer must name the extension
// exactly in those rows.
const std::string kDeflateOffer = "Sec-WebSocket-Extensions: permessage-deflate\r\n";

// A message as a client with permessage-deflate sends it: raw deflate, flushed,
// without the four bytes every flush ends with.
std::string Deflated(const std::string& AText) {
  // Window bits of -15 select raw deflate with no zlib header or checksum. A sync flush ends with
  // the empty stored block 00 00 FF FF, and the last four bytes are cut off to drop it.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The output room is the input size plus 64. The sync flush writes at most that for the inputs
  // used here, and the result of deflate is not checked.
  std::string out(AText.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  z.avail_in = static_cast<uInt>(AText.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}

// Reads the server's compressed messages in order, its compression context
// carried from one to the next.
class ServerInflater {
 public:
  // Raw inflate (-15) to match the server's raw deflate stream.
  ServerInflater() { inflateInit2(&z_, -15); }
  ~ServerInflater() { inflateEnd(&z_); }
  std::string Inflate(std::string AData) {
    // Puts back the four flush bytes the sender leaves off, so inflate reaches the end of this
    // message's block and returns all of it.
    AData.append("\x00\x00\xff\xff", 4);
    // Room for output twenty times the input plus 1024 bytes. For example, the 300-byte echo fits
    // easily within what a short compressed frame allows.
    std::string out(AData.size() * 20 + 1024, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(AData.data());
    z_.avail_in = static_cast<uInt>(AData.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // Any result other than Z_OK becomes "<corrupt>" in the description instead of stopping the
    // test.
    if (inflate(&z_, Z_SYNC_FLUSH) != Z_OK) return "<corrupt>";
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  // A single stream is kept for the whole run, so a later message may refer back to data from an
  // earlier one and still inflate.
  z_stream z_{};
};

struct EchoOptions {
  std::uint64_t Limit = 0;  // MaximumMessageSize; 0 keeps the default
  std::int32_t Chunk = 0;   // bytes per read (0: as many as come)
};

struct EchoRun {
  std::string Head;    // the answer to the handshake
  std::string Frames;  // the server's frames, described
  std::string Events;  // what the events saw
};

// The payload for a description: itself when short, else its length.
std::string Shown(const std::string& APayload) {
  // For example, a 24-byte payload is shown as itself, and a 300-byte one as "[300]".
  if (APayload.size() <= 24) return APayload;
  return "[" + std::to_string(APayload.size()) + "]";
}

// Serves the bytes (a handshake and frames) over the in-memory connection to
// a WebSocket that echoes every message, and describes what came back.
EchoRun RunEcho(const std::string& AInput, const EchoOptions& AOptions = {}) {
  auto server = NewComponent<test::MemoryCycleServer>();
  EchoRun run;
  // The handler runs inside Serve, so capturing run and AOptions by reference is enough: both
  // outlive it.
  server->OnCommandGet = [&](TKvContext&, TKvHTTPRequestInfo& ARequest,
                             TKvHTTPResponseInfo& AResponse) {
    auto socket = std::make_shared<TKvWebSocket>();
    // A limit of 0 leaves the socket's default maximum message size in place.
    if (AOptions.Limit != 0) socket->SetMaximumMessageSize(AOptions.Limit);
    socket->OnOpen = [&](TKvWebSocket&) { run.Events += "open "; };
    socket->OnMessage = [&](TKvWebSocket& ASocket, TKvWebSocketMessage& AMessage) {
      // Sending the received message back keeps its kind, text or binary. The compression rows
      // show how the server then sends it.
      ASocket.Send(AMessage);
    };
    socket->OnError = [&](TKvWebSocket&, const std::string& AText) {
      run.Events += "error(" + AText + ") ";
    };
    socket->OnClose = [&](TKvWebSocket&, std::uint16_t ACode, const std::string&) {
      run.Events += "close " + std::to_string(ACode);
    };
    // The result of Accept is not checked: on a refusal, the refusal tests read what it wrote into
    // the response.
    socket->Accept(ARequest, AResponse);
  };
  // Chunk 0 lets the whole input arrive in one read. 1 and 7 cut every frame head into pieces.
  const std::string wire = server->Serve(AInput, AOptions.Chunk);
  const std::size_t head_end = wire.find("\r\n\r\n");
  // Without an empty line there is no handshake answer, so the whole wire is returned as Head with
  // no frames.
  if (head_end == std::string::npos) return {wire, {}, run.Events};
  run.Head = wire.substr(0, head_end + 4);
  std::string rest;
  ServerInflater inflater;
  // ServerFrames parses whole frames and leaves any tail that is not a whole frame in rest.
  for (const ServerFrame& frame : test::ServerFrames(wire.substr(head_end + 4), &rest)) {
    // Indexed by the four-bit opcode, so all sixteen values have a name and reserved ones show as
    // opN.
    static const char* const kNames[16] = {"cont", "text", "binary", "op3",  "op4",  "op5",
                                           "op6",  "op7",  "close",  "ping", "pong", "opB",
                                           "opC",  "opD",  "opE",    "opF"};
    if (!run.Frames.empty()) run.Frames += " ";
    run.Frames += kNames[frame.Opcode()];
    if (frame.Opcode() == 8) {
      // A close frame is described by its code alone; its reason is not compared.
      run.Frames += "(" + std::to_string(test::CloseCodeOf(frame)) + ")";
    } else if (frame.Compressed()) {
      // A "~" marks a frame with RSV1 set, so a row can expect the echo to come back compressed.
      run.Frames += "~(" + Shown(inflater.Inflate(frame.Payload)) + ")";
    } else {
      run.Frames += "(" + Shown(frame.Payload) + ")";
    }
  }
  // Bytes after the last whole frame show as a count, so a cut-off frame makes the row fail
  // instead of being dropped silently.
  if (!rest.empty()) run.Frames += " <" + std::to_string(rest.size()) + " stray bytes>";
  return run;
}

// One conformance row. Frames is the description RunEcho must produce, Deflate adds the extension
// offer, and Limit becomes the socket's maximum message size.
struct ConformanceCase {
  const char* Section;
  const char* Name;
  std::string Input;  // after the handshake
  std::string Frames;
  int CloseEvent;  // the code OnClose reports
  bool Deflate = false;
  std::uint64_t Limit = 0;
};

// Lets gtest print a failing row by its section and name instead of its raw bytes.
std::ostream& operator<<(std::ostream& AOut, const ConformanceCase& ACase) {
  return AOut << ACase.Section << ": " << ACase.Name;
}

std::string Repeat(char AByte, std::size_t ACount) {
  return std::string(ACount, AByte);
}

// Rows in the order of the public conformance suite's sections. Each row ends
// the way its connection should: a client close echoed, or the server's own
// close frame with the code of the fault (and nothing echoed after it).
std::vector<ConformanceCase> ConformanceCases() {
  // A client close with 1000. Rows that stay healthy end with this, so their description ends with
  // the echoed "close(1000)".
  const std::string bye = CloseFrame(1000);
  return {
      // --- framing
      {"framing", "empty text", Text("") + bye, "text() close(1000)", 1000},
      {"framing", "text of 125 bytes (7-bit length)", Text(Repeat('a', 125)) + bye,
       "text([125]) close(1000)", 1000},
      {"framing", "text of 126 bytes (16-bit length)", Text(Repeat('a', 126)) + bye,
       "text([126]) close(1000)", 1000},
      {"framing", "text of 65536 bytes (64-bit length)", Text(Repeat('a', 65536)) + bye,
       "text([65536]) close(1000)", 1000},
      {"framing", "binary with every byte value",
       ClientFrame(0x82, std::string("\x00\xff\x80\x7f", 4)) + bye,
       "binary(" + std::string("\x00\xff\x80\x7f", 4) + ") close(1000)", 1000},
      {"framing", "unmasked frame", std::string("\x81\x02hi", 4) + bye, "close(1002)", 1002},
      {"framing", "two messages in one read", Text("one") + Text("two") + bye,
       "text(one) text(two) close(1000)", 1000},
      // --- pings and pongs
      {"ping", "empty ping answered", ClientFrame(0x89, "") + bye, "pong() close(1000)", 1000},
      {"ping", "ping of 125 bytes answered", ClientFrame(0x89, Repeat('p', 125)) + bye,
       "pong([125]) close(1000)", 1000},
      {"ping", "ping of 126 bytes", ClientFrame(0x89, Repeat('p', 126)) + bye, "close(1002)", 1002},
      {"ping", "unsolicited pong ignored", ClientFrame(0x8A, "x") + Text("after") + bye,
       "text(after) close(1000)", 1000},
      {"ping", "three pings, three pongs in order",
       ClientFrame(0x89, "1") + ClientFrame(0x89, "2") + ClientFrame(0x89, "3") + bye,
       "pong(1) pong(2) pong(3) close(1000)", 1000},
      // --- reserved bits
      {"reserved bits", "RSV1 without compression", ClientFrame(0xC1, "x") + bye, "close(1002)",
       1002},
      {"reserved bits", "RSV2", ClientFrame(0xA1, "x") + bye, "close(1002)", 1002},
      {"reserved bits", "RSV3 on a ping", ClientFrame(0x99, "") + bye, "close(1002)", 1002},
      {"reserved bits", "RSV bits after a good message", Text("ok") + ClientFrame(0xF1, "x") + bye,
       "text(ok) close(1002)", 1002},
      // --- opcodes
      {"opcodes", "reserved data opcode 3", ClientFrame(0x83, "") + bye, "close(1002)", 1002},
      {"opcodes", "reserved data opcode 7", ClientFrame(0x87, "x") + bye, "close(1002)", 1002},
      {"opcodes", "reserved control opcode B", ClientFrame(0x8B, "") + bye, "close(1002)", 1002},
      {"opcodes", "reserved control opcode F", ClientFrame(0x8F, "x") + bye, "close(1002)", 1002},
      // --- fragmentation
      {"fragmentation", "text in three fragments",
       ClientFrame(0x01, "fra") + ClientFrame(0x00, "gme") + ClientFrame(0x80, "nts") + bye,
       "text(fragments) close(1000)", 1000},
      {"fragmentation", "empty fragments",
       ClientFrame(0x01, "") + ClientFrame(0x00, "") + ClientFrame(0x80, "") + bye,
       "text() close(1000)", 1000},
      {"fragmentation", "pings between fragments answered at once",
       ClientFrame(0x01, "a") + ClientFrame(0x89, "p1") + ClientFrame(0x00, "b") +
           ClientFrame(0x89, "") + ClientFrame(0x80, "c") + bye,
       "pong(p1) pong() text(abc) close(1000)", 1000},
      {"fragmentation", "fragmented ping", ClientFrame(0x09, "a") + ClientFrame(0x80, "b") + bye,
       "close(1002)", 1002},
      {"fragmentation", "continuation without a message", ClientFrame(0x80, "x") + bye,
       "close(1002)", 1002},
      {"fragmentation", "new message inside a fragmented one",
       ClientFrame(0x01, "a") + ClientFrame(0x81, "b") + bye, "close(1002)", 1002},
      {"fragmentation", "binary in two fragments",
       ClientFrame(0x02, "ab") + ClientFrame(0x80, "cd") + bye, "binary(abcd) close(1000)", 1000},
      // --- UTF-8
      {"utf-8", "two-, three- and four-byte characters",
       Text("\xce\xba\xe1\xbd\xb9\xf0\x9f\x98\x80") + bye,
       "text(\xce\xba\xe1\xbd\xb9\xf0\x9f\x98\x80) close(1000)", 1000},
      {"utf-8", "character split across fragments",
       ClientFrame(0x01, "\xce") + ClientFrame(0x00, "\xba\xf0\x9f") +
           ClientFrame(0x80, "\x98\x80") + bye,
       "text(\xce\xba\xf0\x9f\x98\x80) close(1000)", 1000},
      {"utf-8", "overlong form", Text("\xc0\x80") + bye, "close(1007)", 1007},
      {"utf-8", "surrogate", Text("\xed\xa0\x80") + bye, "close(1007)", 1007},
      {"utf-8", "above U+10FFFF", Text("\xf4\x90\x80\x80") + bye, "close(1007)", 1007},
      {"utf-8", "message ends inside a character", Text("ok\xe2\x82") + bye, "close(1007)", 1007},
      {"utf-8", "invalid byte in the first fragment fails before the rest",
       ClientFrame(0x01, "a\xff") + ClientFrame(0x80, "b") + bye, "close(1007)", 1007},
      {"utf-8", "binary is not checked", ClientFrame(0x82, "\xff\xfe") + bye,
       "binary(\xff\xfe) close(1000)", 1000},
      // --- close
      {"close", "close without a code", ClientFrame(0x88, "") + Text("late"), "close(1005)", 1005},
      {"close", "close with a reason", CloseFrame(1000, "done"), "close(1000)", 1000},
      {"close", "close of one byte", ClientFrame(0x88, "\x03"), "close(1002)", 1002},
      {"close", "private code 4999 echoed", CloseFrame(4999), "close(4999)", 4999},
      {"close", "registered code 3000 echoed", CloseFrame(3000), "close(3000)", 3000},
      {"close", "code 1011 echoed", CloseFrame(1011), "close(1011)", 1011},
      {"close", "code 0", CloseFrame(0), "close(1002)", 1002},
      {"close", "code 999", CloseFrame(999), "close(1002)", 1002},
      {"close", "code 1004", CloseFrame(1004), "close(1002)", 1002},
      {"close", "code 1005 never travels", CloseFrame(1005), "close(1002)", 1002},
      {"close", "code 1006 never travels", CloseFrame(1006), "close(1002)", 1002},
      {"close", "code 1015 never travels", CloseFrame(1015), "close(1002)", 1002},
      {"close", "code 2999", CloseFrame(2999), "close(1002)", 1002},
      {"close", "code 5000", CloseFrame(5000), "close(1002)", 1002},
      {"close", "reason not UTF-8", CloseFrame(1000, "\xff"), "close(1007)", 1007},
      {"close", "nothing after the close is read", bye + Text("late") + ClientFrame(0x89, "late"),
       "close(1000)", 1000},
      {"close", "end of input without a close", Text("x"), "text(x)", 1006},
      {"close", "end of input inside a frame head", std::string("\x81", 1), "", 1006},
      // --- limits (a limit of 1000 bytes for these rows)
      {"limits", "message at the limit", Text(Repeat('m', 1000)) + bye, "text([1000]) close(1000)",
       1000, false, 1000},
      {"limits", "message one past the limit", Text(Repeat('m', 1001)) + bye, "close(1009)", 1009,
       false, 1000},
      {"limits", "fragments that pass the limit together",
       ClientFrame(0x01, Repeat('m', 600)) + ClientFrame(0x80, Repeat('m', 401)) + bye,
       "close(1009)", 1009, false, 1000},
      {"limits", "declared length past the limit, payload never sent",
       std::string("\x82\xff\x00\x00\x00\x01\x00\x00\x00\x00\x01\x02\x03\x04", 14), "close(1009)",
       1009, false, 1000},
      {"limits", "length with the top bit set",
       std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), "close(1002)",
       1002},
      // --- compression (permessage-deflate agreed)
      {"compression", "compressed text", ClientFrame(0xC1, Deflated("Hello")) + bye,
       "text(Hello) close(1000)", 1000, true},
      {"compression", "long echo goes back compressed",
       ClientFrame(0xC1, Deflated(Repeat('z', 300))) + bye, "text~([300]) close(1000)", 1000, true},
      {"compression", "compressed message in fragments",
       [] {
         // The compressed bytes are cut at 5 and 8, so fragment edges fall inside the deflate
         // data. Only the first frame (0x41) carries RSV1; the continuations are 0x00 and 0x80,
         // and the reassembled message is inflated as one.
         const std::string data = Deflated("fragmented and compressed");
         return ClientFrame(0x41, data.substr(0, 5)) + ClientFrame(0x00, data.substr(5, 3)) +
                ClientFrame(0x80, data.substr(8));
       }() +
           bye,
       "text([25]) close(1000)", 1000, true},
      {"compression", "uncompressed message beside compressed ones",
       Text("plain") + ClientFrame(0xC1, Deflated("packed")) + bye,
       "text(plain) text(packed) close(1000)", 1000, true},
      {"compression", "RSV1 on a continuation",
       ClientFrame(0x41, Deflated("a")) + ClientFrame(0xC0, "x") + bye, "close(1002)", 1002, true},
      {"compression", "RSV1 on a ping", ClientFrame(0xC9, "") + bye, "close(1002)", 1002, true},
      {"compression", "corrupt compressed data", ClientFrame(0xC1, "\xff\xff\xff\xff") + bye,
       "close(1007)", 1007, true},
      {"compression", "compressed text that is not UTF-8",
       ClientFrame(0xC1, Deflated("\xc0\xaf")) + bye, "close(1007)", 1007, true},
      {"compression", "a bomb: 1 MiB of zeros against a 64 KiB limit",
       ClientFrame(0xC2, Deflated(std::string(1 << 20, '\0'))) + bye, "close(1009)", 1009, true,
       64 * 1024},
  };
}

// Each row of ConformanceCases becomes one instance of the test below.
class ConformanceTest : public ::testing::TestWithParam<ConformanceCase> {};

// Each row as fast as it comes and split into reads of one byte (so every
// frame head arrives in pieces) and of seven.
TEST_P(ConformanceTest, ServerAnswersAsTheProtocolSays) {
  const ConformanceCase& row = GetParam();
  // The row's frames follow the handshake directly, with the extension offer only where the row
  // asks for it.
  const std::string input = Handshake("/", row.Deflate ? kDeflateOffer : "") + row.Input;
  // 0 gives everything in one read, 1 gives single bytes, and 7 gives pieces that cut across frame
  // heads and payloads. Every read size must give the same description.
  for (const std::int32_t chunk : {0, 1, 7}) {
    SCOPED_TRACE("bytes per read: " + std::to_string(chunk));
    const EchoRun run = RunEcho(input, {row.Limit, chunk});
    ASSERT_TRUE(run.Head.starts_with("HTTP/1.1 101 ")) << run.Head;
    // The answer names permessage-deflate exactly when the request offered it.
    EXPECT_EQ(row.Deflate, run.Head.find("permessage-deflate") != std::string::npos);
    EXPECT_EQ(row.Frames, run.Frames);
    EXPECT_TRUE(run.Events.starts_with("open ")) << run.Events;
    // OnClose's code ends the event string, for example "open close 1007" for a UTF-8 fault. Rows
    // whose input ends without a close expect 1006.
    EXPECT_TRUE(run.Events.ends_with("close " + std::to_string(row.CloseEvent))) << run.Events;
  }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// For example, "utf-8" and "surrogate" give "utf_8_surrogate".
INSTANTIATE_TEST_SUITE_P(Sections, ConformanceTest, ::testing::ValuesIn(ConformanceCases()),
                         [](const ::testing::TestParamInfo<ConformanceCase>& AInfo) {
                           std::string name =
                               std::string(AInfo.param.Section) + "_" + AInfo.param.Name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(WebSocketTest, HandshakeAnswerCarriesTheAcceptKeyAndNothingOfAPage) {
  // The default Handshake carries the key whose accept value the handshake tests check. The
  // expected head has no body, Content-Length or Content-Type.
  const EchoRun run = RunEcho(Handshake() + CloseFrame(1000));
  EXPECT_EQ(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: Kiv/" +
          std::string(KvVersion) + "\r\n\r\n",
      test::WithoutDate(run.Head));
}

struct RefusalCase {
  const char* Name;
  std::string Request;
  int Status;
};

TEST(WebSocketTest, RequestsThatAreNoOpeningHandshakeAreRefused) {
  // Removes the first occurrence of ALine from the default handshake. ALine must occur in it, or
  // erase is given npos and throws.
  const auto without = [](std::string ALine) {
    std::string request = Handshake();
    request.erase(request.find(ALine), ALine.size());
    return request;
  };
  // Replaces the first occurrence of AFrom, which must occur in the default handshake.
  const auto replaced = [](std::string AFrom, std::string ATo) {
    std::string request = Handshake();
    request.replace(request.find(AFrom), AFrom.size(), ATo);
    return request;
  };
  // A missing or wrong version, or a missing Upgrade, gives 426. Every other fault (method, HTTP
  // version, Connection token, key) gives 400.
  const RefusalCase cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 426},
      {"no Upgrade", without("Upgrade: websocket\r\n"), 426},
      {"version 8", replaced("Version: 13", "Version: 8"), 426},
      {"no version", without("Sec-WebSocket-Version: 13\r\n"), 426},
      {"POST", replaced("GET ", "POST "), 400},
      {"HTTP/1.0", replaced("HTTP/1.1", "HTTP/1.0"), 400},
      {"Connection: keep-alive", replaced("Connection: Upgrade", "Connection: keep-alive"), 400},
      {"no key", without("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), 400},
      {"key of 15 bytes", replaced("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ"), 400},
      {"key with a bad character", replaced("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25j*Q=="),
       400},
      {"two keys",
       replaced("Sec-WebSocket-Version",
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version"),
       400},
  };
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.Name);
    const EchoRun run = RunEcho(row.Request);
    EXPECT_TRUE(run.Head.starts_with("HTTP/1.1 " + std::to_string(row.Status))) << run.Head;
    // Every refusal, 426 or 400, names version 13 and ends the connection.
    EXPECT_NE(std::string::npos, run.Head.find("\r\nSec-WebSocket-Version: 13\r\n")) << run.Head;
    EXPECT_NE(std::string::npos, run.Head.find("\r\nConnection: close\r\n")) << run.Head;
    // A refused request opens no socket, so no event fires, not even a close.
    EXPECT_EQ("", run.Events);
  }
}

TEST(WebSocketTest, TokensAreMatchedIgnoringCaseAndAmongOthers) {
  std::string request = Handshake();
  // "Upgrade: websocket" is 18 characters long and "Connection: Upgrade" is 19, so each header is
  // replaced whole by a list in which the needed token appears in another case.
  request.replace(request.find("Upgrade: websocket"), 18, "Upgrade: h2c, WebSocket");
  request.replace(request.find("Connection: Upgrade"), 19, "Connection: keep-alive, upgrade");
  EXPECT_TRUE(RunEcho(request + CloseFrame(1000)).Head.starts_with("HTTP/1.1 101 "));
}

TEST(WebSocketTest, ApplicationChoosesAmongTheOfferedSubprotocols) {
  struct Case {
    const char* Offer;
    const char* Chosen;  // what the handler picks
    const char* Answered;
  };
  const Case cases[] = {
      {"chat, superchat", "superchat", "superchat"},
      {"chat", "", ""},
      {"chat", "other", ""},  // not offered: not answered
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Offer);
    auto server = NewComponent<test::MemoryCycleServer>();
    std::vector<std::string> offered;
    server->OnCommandGet = [&](TKvContext&, TKvHTTPRequestInfo& ARequest,
                               TKvHTTPResponseInfo& AResponse) {
      auto socket = std::make_shared<TKvWebSocket>();
      // The handler sees every offered name and writes its choice into VProtocol.
      socket->OnSelectProtocol = [&](TKvWebSocket&, const std::vector<std::string>& AOffered,
                                     std::string& VProtocol) {
        offered = AOffered;
        VProtocol = row.Chosen;
      };
      socket->Accept(ARequest, AResponse);
      // Protocol() keeps the choice only when it was one of the offered names, so "other" becomes
      // empty.
      EXPECT_EQ(row.Answered, socket->Protocol());
    };
    const std::string wire =
        server->Serve(Handshake("/", std::string("Sec-WebSocket-Protocol: ") + row.Offer + "\r\n") +
                      CloseFrame(1000));
    // Cut two bytes past the end of the last header line, so each header line, the last included,
    // ends with "\r\n" and can be searched as "\r\nName: value\r\n".
    const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 2);
    // "chat, superchat" is split at the comma into two names; a single name gives one.
    EXPECT_EQ(std::string(row.Offer).find(',') != std::string::npos ? 2u : 1u, offered.size());
    const std::string line = std::string("\r\nSec-WebSocket-Protocol: ") + row.Answered + "\r\n";
    // A protocol line appears only when something was answered. Answering nothing adds no empty
    // header.
    EXPECT_EQ(*row.Answered != '\0', head.find(line) != std::string::npos) << head;
  }
}

TEST(WebSocketTest, BytesThatCameWithTheHandshakeAreTheFirstFrames) {
  // The handshake and two frames in one read: nothing may be lost between the
  // request reader and the WebSocket.
  const EchoRun run = RunEcho(Handshake() + Text("first") + CloseFrame(1000), {0, 0});
  EXPECT_EQ("text(first) close(1000)", run.Frames);
}

TEST(WebSocketTest, HandlerFailureClosesWithInternalError) {
  auto server = NewComponent<test::MemoryCycleServer>();
  std::string events;
  server->OnCommandGet = [&](TKvContext&, TKvHTTPRequestInfo& ARequest,
                             TKvHTTPResponseInfo& AResponse) {
    auto socket = std::make_shared<TKvWebSocket>();
    // Throws on every message. Only the first throw can matter, since the server closes after it.
    socket->OnMessage = [](TKvWebSocket&, TKvWebSocketMessage&) {
      throw std::runtime_error("handler broke");
    };
    socket->OnError = [&](TKvWebSocket&, const std::string& AText) { events += AText + ";"; };
    socket->OnClose = [&](TKvWebSocket&, std::uint16_t ACode, const std::string&) {
      events += std::to_string(ACode);
    };
    socket->Accept(ARequest, AResponse);
  };
  // Two messages arrive before the client's close. After the first message fails, the second is
  // neither handled nor echoed.
  const std::string wire = server->Serve(Handshake() + Text("x") + Text("y") + CloseFrame(1000));
  const auto frames = test::ServerFrames(wire.substr(wire.find("\r\n\r\n") + 4));
  // The only frame written is the server's close with 1011; neither "x" nor "y" is echoed.
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(1011, test::CloseCodeOf(frames[0]));
  // The client's close answers ours: the code reported is the one it answered.
  EXPECT_EQ("handler broke;1000", events);
}

TEST(WebSocketTest, AcceptNeedsASharedObjectAndSendingNeedsAnOpenConnection) {
  // Created on the stack, not through std::make_shared, so Accept refuses it with
  // EKvWebSocketError before reading the request.
  TKvWebSocket unshared;
  auto request = NewComponent<TKvHTTPRequestInfo>();
  auto response = NewComponent<TKvHTTPResponseInfo>(nullptr, nullptr);
  EXPECT_THROW(unshared.Accept(*request, *response), EKvWebSocketError);

  auto socket = std::make_shared<TKvWebSocket>();
  // Before Accept the connection is not open, so sending returns false instead of throwing.
  EXPECT_FALSE(socket->SendText("not yet"));
  // Text that is not UTF-8 throws even on a connection that is not open.
  EXPECT_THROW(socket->SendText("\xff"), EKvWebSocketError);
  // A ping of 126 bytes is one more than a control frame can carry, so Ping throws.
  EXPECT_THROW(socket->Ping(std::vector<std::uint8_t>(126)), EKvWebSocketError);
  // 1006 is among the codes the conformance rows show never travel in a close frame, so asking to
  // send it throws.
  EXPECT_THROW(socket->Close(1006), EKvWebSocketError);
}

}  // namespace
}  // namespace kiv
