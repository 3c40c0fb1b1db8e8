/*
 * Checks that TKvWebSocketReader reports the same events however a stream of frames is cut into
 * reads. Events feeds the input piece by piece and keeps the bytes Read did not consume, retrying
 * them with the next piece. Each result, with the payload taken from the reader, becomes one
 * string. The tests also cover what is still reported after a protocol failure, and the
 * RequireMask setting.
 */
#include "websocket/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/client_frames.h"

namespace kiv {
namespace {

using test::ClientFrame;

// Everything the reader reports for the input offered in the given pieces, one
// event per entry.
std::vector<std::string> Events(const std::string& AInput, const std::vector<std::size_t>& ACuts,
                                const TKvWebSocketReaderSettings& ASettings = {}) {
  TKvWebSocketReader reader(ASettings);
  std::vector<std::string> events;
  std::string pending;
  std::size_t from = 0;
  // The input's size is added as the last cut so the tail after the final cut is fed too. Cuts
  // must rise and stay within the input, or cut - from wraps around.
  std::vector<std::size_t> cuts = ACuts;
  cuts.push_back(AInput.size());
  for (const std::size_t cut : cuts) {
    pending += AInput.substr(from, cut - from);
    from = cut;
    // One piece may hold several frames, so Read is called until it asks for more. The bytes it
    // reports as used are dropped from pending, so a frame cut short stays there and is completed
    // by the next piece.
    for (;;) {
      std::size_t used = 0;
      const auto result = reader.Read(
          {reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()}, used);
      pending.erase(0, used);
      if (result == TKvWebSocketReadResult::rrNeedMore) break;
      // The payload is taken after every result except rrNeedMore, including failures and closes,
      // so each event sees only its own bytes.
      const TBytes payload = reader.TakePayload();
      const std::string text(payload.begin(), payload.end());
      switch (result) {
        case TKvWebSocketReadResult::rrMessage:
          events.push_back(
              (reader.MessageOpcode() == TKvWebSocketOpcode::opText ? "text:" : "binary:") + text);
          break;
        case TKvWebSocketReadResult::rrPing:
          events.push_back("ping:" + text);
          break;
        case TKvWebSocketReadResult::rrPong:
          events.push_back("pong:" + text);
          break;
        case TKvWebSocketReadResult::rrClose:
          events.push_back("close:" + std::to_string(reader.CloseCode()) + ":" +
                           reader.CloseReason());
          break;
        case TKvWebSocketReadResult::rrFailed:
          events.push_back("failed:" + std::to_string(reader.FailureCode()));
          break;
        case TKvWebSocketReadResult::rrNeedMore:
          break;
      }
    }
  }
  return events;
}

// A conversation with every kind of frame, cut into two pieces at every
// offset and into single bytes: the events never depend on where reads end.
TEST(FrameReaderTest, SplitAtEveryOffsetGivesTheSameEvents) {
  // A text message in two fragments (0x01, then a final continuation 0x80) with a ping (0x89)
  // between them. Then a 300-byte binary frame that needs the 16-bit length form, an empty pong
  // (0x8A) and a close with a reason.
  const std::string input = ClientFrame(0x01, "he") + ClientFrame(0x89, "p") +
                            ClientFrame(0x80, "llo \xce\xba") +
                            ClientFrame(0x82, std::string(300, 'b')) + ClientFrame(0x8A, "") +
                            test::CloseFrame(1001, "bye");
  // The ping comes first because it is complete before the text's final fragment arrives.
  const std::vector<std::string> expected = {"ping:p", "text:hello \xce\xba",
                                             "binary:" + std::string(300, 'b'),
                                             "pong:", "close:1001:bye"};
  ASSERT_EQ(expected, Events(input, {}));
  // Every two-piece split is tried, so each frame head and payload is cut at every byte once.
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(expected, Events(input, {cut}));
  }
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < input.size(); ++cut) every.push_back(cut);
  EXPECT_EQ(expected, Events(input, every));
}

TEST(FrameReaderTest, AfterAFailureOnlyTheCloseFrameIsReported) {
  // The bad frame's payload and the frames after it are skipped, not parsed.
  const std::string input = ClientFrame(0xA1, "bad") + ClientFrame(0x81, "\xff") +
                            ClientFrame(0x89, "") + test::CloseFrame(1002);
  // 0xA1 sets RSV2 on a text frame, so the first frame fails with 1002. The text and ping after it
  // produce no events, yet the close frame at the end is still reported.
  EXPECT_EQ((std::vector<std::string>{"failed:1002", "close:1002:"}), Events(input, {}));
}

TEST(FrameReaderTest, UnmaskedFramesPassWhenMaskingIsNotRequired) {
  TKvWebSocketReaderSettings settings;
  settings.RequireMask = false;
  // "\x81\x02hi" is a final text frame of two bytes with the mask bit clear. It passes here and
  // fails with 1002 under the default settings.
  EXPECT_EQ(std::vector<std::string>{"text:hi"},
            Events(std::string("\x81\x02hi", 4), {}, settings));
  EXPECT_EQ(std::vector<std::string>{"failed:1002"}, Events(std::string("\x81\x02hi", 4), {}));
}

}  // namespace
}  // namespace kiv
