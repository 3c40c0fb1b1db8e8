/*
 * Exercises the base I/O handler's reading and writing without a socket. TScriptedHandler replaces
 * the transport with a queue of steps, consumes one step on each FillFromSource, and records every
 * outgoing SendDirect as a string. Tests queue chunks, closes and time-outs, then call the public
 * reads (lines, byte counts, streams). They compare each answer with what is still buffered, with
 * the time-out each fill was given and with the sends made. Table-driven tests build and open a
 * fresh handler per case, so no buffered bytes or script steps leak from one case into the next.
 */
#include "io/io_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/text_helpers.h"
#include "support/message_of.h"

namespace kiv {
namespace {

// Copies the bytes unchanged into a string so expectations can be written as text; embedded zero
// bytes are kept.
std::string Text(const TBytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A source that plays a script: each FillFromSource takes the next step (a chunk,
// the peer's close, or a time-out). Sends are recorded one entry per SendDirect.
class TScriptedHandler : public TKvIOHandler {
 public:
  enum class TStepKind { kChunk, kClose, kTimeout };
  struct TStep {
    TStepKind Kind;
    std::string Bytes;
  };

  using TKvIOHandler::ReadTimeout;
  using TKvIOHandler::SetReadTimeout;
  using TKvIOHandler::TKvIOHandler;

  void Chunk(std::string bytes) { Script.push_back({TStepKind::kChunk, std::move(bytes)}); }
  void Close() { Script.push_back({TStepKind::kClose, {}}); }
  void Timeout() { Script.push_back({TStepKind::kTimeout, {}}); }

  // Acts like a transport fill: it returns the number of bytes appended to the inbound buffer, 0
  // once the source is closed, or -1 on a scripted time-out, and it raises instead when the
  // matching flag asks for that.
  std::int32_t FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                              bool ARaiseOnTimeout) override {
    // A peer close seen by an earlier fill is handled first, so once closed the source is never
    // read again and the rest of the script stays untouched.
    ProbeDisconnect(ARaiseIfDisconnected, false);
    if (!SourceOpen) {
      EKvException::RaiseIfTrue(ARaiseIfDisconnected, rs::NotConnected);
      return 0;
    }
    // Recorded before the step is taken, so a scripted time-out still shows the wait it was given.
    Timeouts.push_back(ATimeout);
    // A read the script did not expect fails the test instead of hanging it.
    if (Script.empty()) throw rtl::Exception("unexpected read");
    TStep step = std::move(Script.front());
    Script.pop_front();
    // A time-out uses up its step but buffers nothing, so any partial line stays in place.
    if (step.Kind == TStepKind::kTimeout) {
      EKvReadTimeout::RaiseIfTrue(ARaiseOnTimeout, rs::ReadTimeout);
      return -1;
    }
    TBytes chunk = TextToBytes(step.Bytes);
    // The intercept sees each non-empty chunk before it is buffered, so whatever it changes (for
    // example doubling the bytes) is what the reads find.
    if (!chunk.empty() && Intercept() != nullptr) Intercept()->FilterReceived(chunk);
    const auto count = static_cast<std::int32_t>(chunk.size());
    if (count > 0) InboundBuffer()->AppendBytes(std::move(chunk));
    // Set on every fill, so only a kClose step marks the peer closed; a kClose step carries no
    // bytes, so count is 0 for it.
    SetPeerClosed(step.Kind == TStepKind::kClose);
    // Closes the source right away but raises only if nothing is left buffered, so bytes that
    // arrived before the close can still be read or taken.
    ProbeDisconnect(ARaiseIfDisconnected, false);
    return count;
  }

  // The SourceOpen guard makes CloseIO run once, however often this is called. Raising needs
  // ARaise together with either an empty buffer or AIgnoreBuffer; a source that is still open
  // never raises here.
  void ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) override {
    if (PeerClosed() && SourceOpen) {
      SourceOpen = false;
      CloseIO();
    }
    if (!SourceOpen && InboundBuffer() != nullptr &&
        (AIgnoreBuffer || InboundBuffer()->ByteCount() == 0) && ARaise) {
      RaiseClosedGracefully();
    }
  }

  // Polls only while connected and never raises, whether the script answers with a time-out or the
  // peer has closed.
  void PollSource(std::int32_t ATimeout) override {
    if (IsConnected()) FillFromSource(false, ATimeout, false);
  }

  // Recorded after the base call, so the entry shows the bytes as the base left them; with an
  // intercept attached, that includes what OnSend appended.
  void SendDirect(TBytes& VBytes) override {
    TKvIOHandler::SendDirect(VBytes);
    Sent.push_back(Text(VBytes));
  }

  // Copies the unread inbound bytes so a test can check what each read left behind.
  std::string Buffered() const { return std::string(InboundBuffer()->View()); }

  // Consumed from the front; an empty script makes the next read throw rather than block.
  std::deque<TStep> Script;
  std::vector<std::int32_t> Timeouts;  // the time-out of every fill
  // Holds one entry per SendDirect, so the number of entries is the number of sends the handler
  // made.
  std::vector<std::string> Sent;
  // Becomes false once a peer close has been handled; from then on fills return 0 or raise
  // NotConnected.
  bool SourceOpen = true;
};

class IOHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = NewComponent<TScriptedHandler>();
    handler->OpenIO();
  }

  std::unique_ptr<TScriptedHandler> handler;
};

using test::MessageOf;

// Checks the values a newly opened handler starts with, including that no send buffer exists until
// OpenSendBuffer is called.
TEST_F(IOHandler, Defaults) {
  EXPECT_EQ(handler->MaxLineLength(), 16384);
  EXPECT_EQ(handler->MaxLineAction(), TKvMaxLineAction::maException);
  EXPECT_EQ(handler->RecvBufferSize(), 32768);
  EXPECT_EQ(handler->SendBufferSize(), 32768);
  EXPECT_EQ(handler->CaptureLineLimit(), -1);
  EXPECT_EQ(handler->ReadTimeout(), -1);
  EXPECT_FALSE(handler->WideLengthPrefix());
  EXPECT_TRUE(handler->IsOpen());
  EXPECT_EQ(handler->OutboundBuffer(), nullptr);
}

// --- lines ------------------------------------------------------------------

TEST_F(IOHandler, LineEndings) {
  // Each case shows where LF ends a line. A CR is dropped only directly before the LF, so "a\rb"
  // keeps its inner CR and "trailing\r\r\n" keeps one CR; "\n\n" gives an empty line and leaves
  // the second LF buffered.
  struct Case {
    const char* input;
    const char* line;
    const char* rest;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost", "GET / HTTP/1.1", "Host"},
      {"bare\nnext", "bare", "next"},
      {"a\rb\n", "a\rb", ""},
      {"\r\n", "", ""},
      {"\n\n", "", "\n"},
      {"trailing\r\r\n", "trailing\r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Uses a fresh handler per case, so no buffered rest from the previous case is read.
    handler = NewComponent<TScriptedHandler>();
    handler->OpenIO();
    handler->Chunk(c.input);
    EXPECT_EQ(handler->ReceiveLine(), c.line);
    EXPECT_EQ(handler->Buffered(), c.rest);
    EXPECT_FALSE(handler->LastLineSplit());
    EXPECT_FALSE(handler->LastLineTimedOut());
  }
}

// The request head arrives in two chunks split at every offset, and byte by byte.
TEST_F(IOHandler, LinesSplitAtEveryOffset) {
  // Mixes CR LF and bare LF endings and ends with an empty line, as a request head does, followed
  // by a body that no line read may consume.
  const std::string input = "GET /a HTTP/1.1\r\nHost: x\nAccept: */*\r\n\r\nBODY";
  const std::vector<std::string> expected = {"GET /a HTTP/1.1", "Host: x", "Accept: */*", ""};
  auto readAll = [&](TScriptedHandler& h) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < expected.size(); ++i) lines.push_back(h.ReceiveLine());
    return lines;
  };
  // split runs from 1 to size-1, so both chunks are non-empty; every boundary, including one
  // between CR and LF, must give the same four lines.
  for (std::size_t split = 1; split < input.size(); ++split) {
    SCOPED_TRACE(split);
    auto h = NewComponent<TScriptedHandler>();
    h->OpenIO();
    h->Chunk(input.substr(0, split));
    h->Chunk(input.substr(split));
    EXPECT_EQ(readAll(*h), expected);
    // Only the body may be left; a split inside it leaves its second half unread.
    EXPECT_EQ(h->Buffered() + (h->Script.empty() ? "" : h->Script.front().Bytes), "BODY");
  }
  auto h = NewComponent<TScriptedHandler>();
  h->OpenIO();
  // One script step per byte: each ReceiveLine needs as many fills as its line has bytes, and the
  // script must not run out before the fourth line.
  for (char c : input) h->Chunk(std::string(1, c));
  EXPECT_EQ(readAll(*h), expected);
}

// The first chunk ends with one '|' of the two-byte terminator, so the match must span the chunk
// boundary; the second chunk holds both the next line and its terminator.
TEST_F(IOHandler, LongerTerminatorIsFoundAcrossChunks) {
  handler->Chunk("ab|");
  handler->Chunk("|cd||");
  EXPECT_EQ(handler->ReceiveLine("||"), "ab");
  EXPECT_EQ(handler->ReceiveLine("||"), "cd");
}

// The limit is inclusive. A line of exactly max bytes is returned, and one more byte raises with
// the buffer left intact. With maSplit the first max bytes are returned and the rest stays
// buffered: max 8 on "123456789\n" gives "12345678" and leaves "9\n".
TEST_F(IOHandler, MaxLineLengthBoundary) {
  struct Case {
    std::int32_t max;
    TKvMaxLineAction action;
    std::string input;
    bool raises;
    std::string line;  // the answer when it does not raise
    std::string rest;  // what stays buffered (all of it after a raise)
  } cases[] = {
      {16384, TKvMaxLineAction::maException, std::string(16384, 'a') + "\n", false,
       std::string(16384, 'a'), ""},
      {16384, TKvMaxLineAction::maException, std::string(16385, 'a') + "\n", true, "",
       std::string(16385, 'a') + "\n"},
      {8, TKvMaxLineAction::maException, "12345678\nX", false, "12345678", "X"},
      {8, TKvMaxLineAction::maException, "123456789\n", true, "", "123456789\n"},
      // No terminator yet, and already too long: no wait for more input.
      {8, TKvMaxLineAction::maException, "123456789", true, "", "123456789"},
      {8, TKvMaxLineAction::maSplit, "123456789\n", false, "12345678", "9\n"},
      {8, TKvMaxLineAction::maSplit, "123456789abcdefgh", false, "12345678", "9abcdefgh"},
      // The limit counts the line's own bytes: the CR of CR LF belongs to its end.
      {8, TKvMaxLineAction::maException, "12345678\r\n", false, "12345678", ""},
      {8, TKvMaxLineAction::maException, "123456789\r\n", true, "", "123456789\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20) + " max " + std::to_string(c.max));
    handler = NewComponent<TScriptedHandler>();
    handler->OpenIO();
    handler->SetMaxLineLength(c.max);
    handler->SetMaxLineAction(c.action);
    handler->Chunk(c.input);
    if (c.raises) {
      EXPECT_EQ(MessageOf<EKvReadLnMaxLineLengthExceeded>([&] { handler->ReceiveLine(); }),
                "Max line length exceeded.");
    } else {
      EXPECT_EQ(handler->ReceiveLine(), c.line);
      // Every maSplit case here exceeds the limit, so each maSplit answer that does not raise is a
      // split one.
      EXPECT_EQ(handler->LastLineSplit(), c.action == TKvMaxLineAction::maSplit);
    }
    EXPECT_EQ(handler->Buffered(), c.rest);
  }
}

// 16385 bytes against the default limit of 16384. The first read returns 16384 bytes marked split;
// the second returns the one 'a' left with its CR LF, not marked split.
TEST_F(IOHandler, SplitLineContinuesWithTheRest) {
  handler->SetMaxLineAction(TKvMaxLineAction::maSplit);
  handler->Chunk(std::string(16385, 'a') + "\r\n");
  EXPECT_EQ(handler->ReceiveLine(), std::string(16384, 'a'));
  EXPECT_TRUE(handler->LastLineSplit());
  EXPECT_EQ(handler->ReceiveLine(), "a");
  EXPECT_FALSE(handler->LastLineSplit());
}

// The close arrives after "abc" with no terminator. The line read raises and the handler is
// closed, yet the three bytes stay buffered until TakeInboundText hands them out.
TEST_F(IOHandler, PeerClosingMidLineRaisesAndKeepsTheBytes) {
  handler->Chunk("abc");
  handler->Close();
  EXPECT_EQ(MessageOf<EKvConnClosedGracefully>([&] { handler->ReceiveLine(); }),
            "Connection Closed Gracefully.");
  EXPECT_EQ(handler->Buffered(), "abc");
  EXPECT_FALSE(handler->IsOpen());
  EXPECT_EQ(handler->TakeInboundText(), "abc");
}

// Two fills happen: the first buffers "par" and the second meets the scripted time-out, so the
// line read answers empty instead of raising and keeps the partial line.
TEST_F(IOHandler, TimedOutLineAnswersEmptyAndKeepsThePartialLine) {
  handler->Chunk("par");
  handler->Timeout();
  EXPECT_EQ(handler->ReceiveLine("\n", 500), "");
  EXPECT_TRUE(handler->LastLineTimedOut());
  EXPECT_EQ(handler->Buffered(), "par");
  // Both waits come out of the same 500 ms: the second is what is left of
  // them, a millisecond or two less on a slow machine.
  ASSERT_EQ(handler->Timeouts.size(), 2u);
  EXPECT_EQ(handler->Timeouts[0], 500);
  EXPECT_LE(handler->Timeouts[1], 500);
  EXPECT_GT(handler->Timeouts[1], 400);
  // The next chunk completes the kept bytes, so the line is read whole.
  handler->Chunk("tial\n");
  EXPECT_EQ(handler->ReceiveLine(), "partial");
  EXPECT_FALSE(handler->LastLineTimedOut());
}

// With a capture limit of 2, three header lines still pass, while four raise after three lines
// have been collected. When nothing is raised, the count leaves out the empty line that ends the
// head, and the bytes after it stay buffered.
TEST_F(IOHandler, ReceiveLinesCountsAgainstTheCaptureLimit) {
  struct Case {
    int headerLines;
    bool raises;
  } cases[] = {{2, false}, {3, false}, {4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headerLines);
    handler = NewComponent<TScriptedHandler>();
    handler->OpenIO();
    handler->SetCaptureLineLimit(2);
    std::string head;
    for (int i = 0; i < c.headerLines; ++i) head += "H" + std::to_string(i) + ": v\r\n";
    handler->Chunk(head + "\r\nnext");
    rtl::StringList lines;
    std::int32_t count = -1;
    if (c.raises) {
      EXPECT_EQ(MessageOf<EKvMaxCaptureLineExceeded>(
                    [&] { handler->ReceiveLines(&lines, count, true, ""); }),
                "Maximum number of line allowed exceeded");
      EXPECT_EQ(lines.Count(), 3);
    } else {
      handler->ReceiveLines(&lines, count, true, "");
      EXPECT_EQ(count, c.headerLines);
      EXPECT_EQ(lines.Count(), c.headerLines);
      EXPECT_EQ(handler->Buffered(), "next");
    }
  }
}

// The line "." ends the capture. A leading ".." loses one dot, ".one" keeps its dot, and every
// line is written to the stream with CR LF even if it arrived with a bare LF. The count of 3
// leaves out the terminator line.
TEST_F(IOHandler, ReceiveLinesIntoAStreamWithDotUnstuffing) {
  handler->Chunk("..dots\r\n.one\nplain\r\n.\r\n");
  rtl::MemoryStream stream;
  std::int32_t count = 0;
  handler->ReceiveLines(&stream, count, true, ".");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()),
                        static_cast<std::size_t>(stream.Size())),
            ".dots\r\n.one\r\nplain\r\n");

  // A null target is rejected with its own exception rather than read into.
  rtl::StringList* none = nullptr;
  EXPECT_EQ(
      MessageOf<EKvObjectTypeNotSupported>([&] { handler->ReceiveLines(none, count, false, ""); }),
      "Object type not supported.");
}

// --- counts and streams ------------------------------------------------------

TEST_F(IOHandler, ReceiveBytes) {
  // Count 5 over two chunks takes two fills and appends to what bytes already held, so "x" becomes
  // "xabcde" and "f" stays buffered.
  handler->Chunk("ab");
  handler->Chunk("cdef");
  TBytes bytes = TextToBytes("x");
  handler->ReceiveBytes(bytes, 5, true);
  EXPECT_EQ(Text(bytes), "xabcde");
  EXPECT_EQ(handler->Buffered(), "f");

  // -1: what is there, without waiting for more.
  handler->ReceiveBytes(bytes, -1, false);
  EXPECT_EQ(Text(bytes), "fabcde") << "written at the start, never shortened";
  handler->Chunk("gh");
  bytes.clear();
  // With waiting allowed, -1 fills once from the source and passes on the handler's read time-out
  // of -1.
  handler->ReceiveBytes(bytes, -1, true);
  EXPECT_EQ(Text(bytes), "gh");
  EXPECT_EQ(handler->Timeouts.back(), -1) << "hands on the read time-out";

  // A time-out step, with a count still to reach, raises rather than answering short.
  handler->Timeout();
  EXPECT_EQ(MessageOf<EKvReadTimeout>([&] { handler->ReceiveBytes(bytes, 5, true); }),
            "Read Timeout");

  // Only three of the five bytes arrive before the close, so the read raises and all three stay
  // buffered.
  handler->Chunk("123");
  handler->Close();
  EXPECT_THROW(handler->ReceiveBytes(bytes, 5, true), EKvConnClosedGracefully);
  EXPECT_EQ(handler->Buffered(), "123");
}

// A stream that remembers the largest size it ever had.
class TSizeWatchingStream : public rtl::MemoryStream {
 public:
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const std::int64_t written = MemoryStream::Write(buffer, count);
    Largest = std::max(Largest, Size());
    return written;
  }
  void SetSize(std::int64_t size) override {
    MemoryStream::SetSize(size);
    Largest = std::max(Largest, size);
  }
  std::string Content() {
    return {reinterpret_cast<const char*>(Memory()), static_cast<std::size_t>(Size())};
  }
  std::int64_t Largest = 0;
};

// Covers counted, until-close and length-prefixed stream reads. The prefix is four bytes read as a
// big-endian count: prefix10 asks for 10 bytes, and the huge prefix asks for far more than ever
// arrives. An all-0xFF prefix reads nothing and leaves "abc" buffered.
TEST_F(IOHandler, ReceiveToStream) {
  const std::string prefix10 = std::string("\0\0\0\x0a", 4);
  const std::string prefixHuge = "\x7f\xff\xff\xff";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // "<close>" closes
    std::int64_t count;
    bool untilClose;
    const char* raises;  // exception message, or nullptr
    std::string body;
    std::string rest;
  } cases[] = {
      {"four buffered, six more",
       {"0123", "456", "789NEXT"},
       10,
       false,
       nullptr,
       "0123456789",
       "NEXT"},
      {"count zero", {"abc"}, 0, false, nullptr, "", "abc"},
      {"two requests in one chunk", {"BODY1GET /2"}, 5, false, nullptr, "BODY1", "GET /2"},
      {"until close",
       {std::string(60, 'x'), std::string(40, 'y'), "<close>"},
       -1,
       true,
       nullptr,
       std::string(60, 'x') + std::string(40, 'y'),
       ""},
      {"length prefix", {prefix10 + "0123456789tail"}, -1, false, nullptr, "0123456789", "tail"},
      {"closed before the count",
       {"0123", "45", "<close>"},
       10,
       false,
       "Connection Closed Gracefully.",
       "012345",
       ""},
      {"huge prefix, little data",
       {prefixHuge + "abc", "<close>"},
       -1,
       false,
       "Connection Closed Gracefully.",
       "abc",
       ""},
      {"negative prefix reads nothing",
       {"\xff\xff\xff\xff"
        "abc"},
       -1,
       false,
       nullptr,
       "",
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler = NewComponent<TScriptedHandler>();
    handler->OpenIO();
    for (const std::string& chunk : c.chunks) {
      if (chunk == "<close>") {
        handler->Close();
      } else {
        handler->Chunk(chunk);
      }
    }
    // Begin with one chunk buffered, as after reading a request head.
    if (!c.untilClose && c.count != -1) handler->FillFromSource(false, -1, false);
    TSizeWatchingStream stream;
    if (c.raises != nullptr) {
      EXPECT_EQ(MessageOf<EKvConnClosedGracefully>(
                    [&] { handler->ReceiveToStream(stream, c.count, c.untilClose); }),
                c.raises);
    } else {
      handler->ReceiveToStream(stream, c.count, c.untilClose);
    }
    EXPECT_EQ(stream.Content(), c.body);
    EXPECT_EQ(stream.Largest, static_cast<std::int64_t>(c.body.size()))
        << "the stream grows with the data, never ahead of it";
    EXPECT_EQ(handler->Buffered(), c.rest);
  }
}

// Reports begin with the requested count, then give the running total after each fill (4 after
// "0123", 10 after "456789"), then end.
TEST_F(IOHandler, ReceiveToStreamReportsReadWork) {
  std::vector<std::string> events;
  handler->OnWorkBegin = [&](TKvComponent&, TWorkMode, std::int32_t max) {
    events.push_back("begin " + std::to_string(max));
  };
  handler->OnWork = [&](TKvComponent&, TWorkMode, std::int32_t count) {
    events.push_back(std::to_string(count));
  };
  handler->OnWorkEnd = [&](TKvComponent&, TWorkMode) { events.push_back("end"); };
  handler->Chunk("0123");
  handler->Chunk("456789");
  rtl::MemoryStream stream;
  handler->ReceiveToStream(stream, 10, false);
  EXPECT_EQ(events, (std::vector<std::string>{"begin 10", "4", "10", "end"}));
}

// ReceiveAll reads on past the scripted time-out and stops only at the close, joining both chunks.
TEST_F(IOHandler, ReceiveAllAndTypedLine) {
  handler->Chunk("one ");
  handler->Timeout();
  handler->Chunk("two");
  handler->Close();
  EXPECT_EQ(handler->ReceiveAll(), "one two");

  handler = NewComponent<TScriptedHandler>();
  handler->OpenIO();
  // A backspace removes the previous character and echoes "\b \b". The tab comes out as two
  // spaces, both in the answer and, unmasked, in the echo. The escape byte is neither echoed nor
  // kept. Other characters echo as the mask '*', and CR LF ends the line and is echoed.
  handler->Chunk("ab\bc\td\x1b\r\n");
  EXPECT_EQ(handler->ReceiveTypedLine('*', true, -1, 4), "ac  d");
  EXPECT_EQ(handler->Sent, (std::vector<std::string>{"*", "*", "\b \b", "*", "  ", "*", "\r\n"}));
}

// --- writing -----------------------------------------------------------------

TEST_F(IOHandler, SendBufferWithAThreshold) {
  // Threshold 100: the first 60 bytes stay buffered. At 120 bytes a single send of exactly 100
  // goes out and 20 remain. Adding 60 more gives 80, below the threshold, so only CloseSendBuffer
  // sends them.
  handler->OpenSendBuffer(100);
  const std::string sixty(60, 'x');
  handler->SendText(sixty);
  EXPECT_TRUE(handler->Sent.empty());
  handler->SendText(sixty);
  ASSERT_EQ(handler->Sent.size(), 1u);
  EXPECT_EQ(handler->Sent[0].size(), 100u);
  EXPECT_EQ(handler->OutboundBuffer()->ByteCount(), 20);
  handler->SendText(sixty);
  EXPECT_EQ(handler->Sent.size(), 1u);
  handler->CloseSendBuffer();
  ASSERT_EQ(handler->Sent.size(), 2u);
  EXPECT_EQ(handler->Sent[1].size(), 80u);
  EXPECT_EQ(handler->OutboundBuffer(), nullptr);
}

// SendLine adds CR LF, and all three writes join into the one send made by CloseSendBuffer.
TEST_F(IOHandler, BufferedWritesLeaveInOneSendAndCancelSendsNothing) {
  handler->OpenSendBuffer();
  handler->SendLine("HTTP/1.1 200 OK");
  handler->SendText("Content-Length: 2\r\n\r\n");
  handler->SendBytes(TextToBytes("hi"));
  EXPECT_TRUE(handler->Sent.empty());
  handler->CloseSendBuffer();
  EXPECT_EQ(handler->Sent,
            (std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"}));

  // CancelSendBuffer drops both the pending bytes and the buffer itself, so Sent keeps only the
  // first entry.
  handler->OpenSendBuffer();
  handler->SendText("dropped");
  handler->CancelSendBuffer();
  EXPECT_EQ(handler->Sent.size(), 1u);
  EXPECT_EQ(handler->OutboundBuffer(), nullptr);

  // Unbuffered writes go straight out, one send each; empty ones not at all.
  handler->SendText("");
  handler->SendLine("a");
  // The integer goes out most significant byte first. Since the empty text sends nothing, Sent
  // grows from 1 entry to 3.
  handler->SendInt32(0x01020304);
  EXPECT_EQ(handler->Sent.back(), std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(handler->Sent.size(), 3u);
}

// With the count flag, SendLines first writes the line count as four bytes, and everything leaves
// in one send, as the single entry shows.
TEST_F(IOHandler, SendLinesClosesTheBufferAlsoOnFailure) {
  rtl::StringList lines{"one", "two"};
  handler->SendLines(lines, true);
  EXPECT_EQ(handler->Sent,
            (std::vector<std::string>{std::string("\0\0\0\x02", 4) + "one\r\ntwo\r\n"}));
  handler->Close();
  // This fill consumes the Close step and closes the handler, so the next SendLines raises; the
  // send buffer it opened must be gone afterwards.
  handler->FillFromSource(false, -1, false);
  EXPECT_THROW(handler->SendLines(lines), EKvConnClosedGracefully);
  EXPECT_EQ(handler->OutboundBuffer(), nullptr);
}

// Sends go out in chunks of SendBufferSize (4). Size -1 sends from the current position to the
// end, and size 0 sends the whole stream from its start whatever the position. A positive size
// sends that many bytes from the position, preceded by a separate four-byte count when asked.
TEST_F(IOHandler, SendStream) {
  struct Case {
    std::int64_t position;
    std::int64_t size;
    bool writeCount;
    std::vector<std::string> sent;
  } cases[] = {
      {3, -1, false, {"3456", "789"}},
      {3, 0, false, {"0123", "4567", "89"}},
      {2, 5, true, {std::string("\0\0\0\x05", 4), "2345", "6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    handler->Sent.clear();
    handler->SetSendBufferSize(4);
    rtl::MemoryStream stream;
    stream.WriteBuffer("0123456789", 10);
    stream.SetPosition(c.position);
    handler->SendStream(stream, c.writeCount, c.size);
    EXPECT_EQ(handler->Sent, c.sent);
  }
  rtl::MemoryStream shortStream;
  shortStream.WriteBuffer("abc", 3);
  shortStream.SetPosition(0);
  // Asking for 5 bytes from a 3-byte stream raises rather than sending what is there.
  EXPECT_EQ(MessageOf<EKvNoDataToRead>([&] { handler->SendStream(shortStream, false, 5); }),
            "No data to read.");

  EXPECT_EQ(MessageOf<EKvFileNotFound>([&] { handler->SendFile("/nonexistent/kiv.txt"); }),
            "File \"/nonexistent/kiv.txt\" not found");
}

// A range of an open file goes out in chunks of SendBufferSize, read at the
// offset given without moving the descriptor's own position.
TEST_F(IOHandler, SendFileRange) {
  // The file is unlinked at once; the open descriptor keeps it readable until it is closed.
  char name[] = "/tmp/kiv_range_XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  ASSERT_EQ(::write(file, "0123456789", 10), 10);
  struct Case {
    std::int64_t offset, count;
    std::vector<std::string> sent;
  } cases[] = {
      {0, 10, {"0123", "4567", "89"}},
      {3, 5, {"3456", "7"}},
      {9, 1, {"9"}},
      {4, 0, {}},
  };
  // With chunks of 4, offset 3 and count 5 give "3456" and then "7", and count 0 sends nothing.
  handler->SetSendBufferSize(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    handler->Sent.clear();
    handler->SendFileRange(file, c.offset, c.count);
    EXPECT_EQ(handler->Sent, c.sent);
  }
  EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 10) << "the descriptor's position stays";
  // Buffered: one send with what came before.
  handler->Sent.clear();
  handler->OpenSendBuffer();
  handler->SendText("head:");
  // Inside a send buffer, the file range joins the earlier text in a single send.
  handler->SendFileRange(file, 6, 4);
  handler->CloseSendBuffer();
  EXPECT_EQ(handler->Sent, std::vector<std::string>{"head:6789"});
  // A file that ends early.
  EXPECT_EQ(MessageOf<EKvNoDataToRead>([&] { handler->SendFileRange(file, 8, 5); }),
            "No data to read.");
  ::close(file);
}

// OnReceive doubles each chunk, so the one line "ab" is read twice, and OnSend appends '!' to each
// send. CloseIO calls OnDisconnect once, and freeing the intercept clears the handler's pointer to
// it.
TEST_F(IOHandler, InterceptSeesEveryChunkBothWays) {
  auto intercept = NewComponent<TKvConnectionIntercept>();
  intercept->OnReceive = [](TKvConnectionIntercept&, TBytes& bytes) {
    TBytes doubled = bytes;
    doubled.insert(doubled.end(), bytes.begin(), bytes.end());
    bytes = std::move(doubled);
  };
  intercept->OnSend = [](TKvConnectionIntercept&, TBytes& bytes) { bytes.push_back('!'); };
  int detached = 0;
  intercept->OnDisconnect = [&](TKvConnectionIntercept&) { ++detached; };
  handler->SetIntercept(intercept.get());
  handler->Chunk("ab\n");
  EXPECT_EQ(handler->ReceiveLine(), "ab");
  EXPECT_EQ(handler->ReceiveLine(), "ab");
  handler->SendText("x");
  EXPECT_EQ(handler->Sent.back(), "x!");
  handler->CloseIO();
  EXPECT_EQ(detached, 1);
  intercept.reset();
  EXPECT_EQ(handler->Intercept(), nullptr) << "cleared when the intercept is freed";
}

}  // namespace
}  // namespace kiv
