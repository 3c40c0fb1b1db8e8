/*
 * Tests how a stream's handler turns an HTTP/1.1-style answer written into it into a status,
 * fields and body. ReadAnswer opens a handler, sends the answer as two pieces split at a given
 * offset, then reads the head and takes the body seven bytes at a time. The first test tries every
 * split from 0 to the full length and expects one result, so no boundary inside the head changes
 * what is parsed. The second checks that a head lacking its final empty line is never done.
 */
#include "http2/stream_io_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/component.h"

namespace kiv {
namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// What a stream's handler makes of an answer written in two pieces split at
// AAt: the status, the fields and the body the connection takes.
struct TRead {
  bool HeadDone = false;
  std::int32_t Status = 0;
  std::string StatusText;
  TFields Fields;
  std::string Body;
};

TRead ReadAnswer(std::string_view AAnswer, std::size_t AAt) {
  auto io = NewComponent<TKvHTTP2StreamIOHandler>();
  io->OpenIO();
  // A split at 0 or at the end leaves one piece empty; it is skipped, so the whole answer goes in
  // one call.
  for (const std::string_view piece : {AAnswer.substr(0, AAt), AAnswer.substr(AAt)}) {
    if (!piece.empty()) io->SendBytes(TBytes(piece.begin(), piece.end()));
  }
  TRead read;
  read.HeadDone = io->HeadDone();
  if (!read.HeadDone) return read;
  read.Status = io->Status();
  read.StatusText = io->StatusText();
  for (const auto& [name, value] : io->Fields()) read.Fields.emplace_back(name, value);
  TBytes taken_bytes;
  bool end = false;
  while (!end) {
    // The body is read from taken_bytes after the loop, so each Take's pieces gather there; a zero
    // count without end stops the loop instead of spinning.
    const std::size_t taken = io->Take(taken_bytes, 7, end);
    if (taken == 0 && !end) break;
  }
  read.Body.assign(taken_bytes.begin(), taken_bytes.end());
  return read;
}

TEST(HTTP2StreamIOHandlerTest, HeadSplitAtEveryOffsetGivesTheSameFieldsAndBody) {
  const std::string answer =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: text/plain\r\n"
      "Connection: keep-alive\r\n"
      "Content-Length: 10\r\n"
      "X-Mixed-Case:  spaced value \r\n"
      "Transfer-Encoding: chunked\r\n"
      "no colon here\r\n"
      "\r\n"
      "Not there\n";
  // Names are lowercased and values trimmed; Connection, Transfer-Encoding and the line without a
  // colon are not among the fields.
  const TFields fields = {
      {"content-type", "text/plain"}, {"content-length", "10"}, {"x-mixed-case", "spaced value"}};
  for (std::size_t at = 0; at <= answer.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    const TRead read = ReadAnswer(answer, at);
    ASSERT_TRUE(read.HeadDone);
    EXPECT_EQ(read.Status, 404);
    // The status text is the code's digits alone, not the reason phrase.
    EXPECT_EQ(read.StatusText, "404");
    EXPECT_EQ(read.Fields, fields);
    EXPECT_EQ(read.Body, "Not there\n");
  }
}

TEST(HTTP2StreamIOHandlerTest, HeadWithoutItsEmptyLineIsNotDone) {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r";
  for (std::size_t at = 0; at <= partial.size(); ++at) {
    EXPECT_FALSE(ReadAnswer(partial, at).HeadDone) << "split at " << at;
  }
}

}  // namespace
}  // namespace kiv
