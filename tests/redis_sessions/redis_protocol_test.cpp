#include "redis_sessions/redis_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

using Kind = TKvRedisReplyKind;

// A reply written out as text, for comparing whole trees in one line.
std::string Describe(const TKvRedisReply& AReply) {
  switch (AReply.Kind) {
    case Kind::rkStatus:
      return "+" + AReply.Text;
    case Kind::rkError:
      return "-" + AReply.Text;
    case Kind::rkInteger:
      return ":" + std::to_string(AReply.Integer);
    case Kind::rkBulk:
      return "$" + AReply.Text;
    case Kind::rkNil:
      return "nil";
    case Kind::rkArray: {
      std::string text = "[";
      for (const TKvRedisReply& element : AReply.Elements) {
        if (text.size() > 1) text += ",";
        text += Describe(element);
      }
      return text + "]";
    }
  }
  return "?";
}

TEST(RedisReplyReaderTest, ReadsEveryKindWhateverTheSplit) {
  const struct {
    std::string bytes, expected;
  } cases[] = {
      {"+OK\r\n", "+OK"},
      {"-ERR unknown command\r\n", "-ERR unknown command"},
      {":-42\r\n", ":-42"},
      {"$5\r\nhello\r\n", "$hello"},
      {"$0\r\n\r\n", "$"},
      {std::string("$4\r\na\r\n\0\r\n", 10), std::string("$a\r\n\0", 5)},  // binary, CR LF inside
      {"$-1\r\n", "nil"},
      {"*-1\r\n", "nil"},
      {"*0\r\n", "[]"},
      {"*3\r\n:1\r\n$1\r\nx\r\n*2\r\n+a\r\n$-1\r\n", "[:1,$x,[+a,nil]]"},
  };
  const TKvRedisReplyReader reader;
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(reader.Measure(std::string_view(c.bytes).substr(0, cut)), 0u)
          << c.expected << " cut at " << cut;
    }
    // The next reply's bytes behind it are left alone.
    const std::string two = c.bytes + "+NEXT\r\n";
    ASSERT_EQ(reader.Measure(two), c.bytes.size()) << c.expected;
    EXPECT_EQ(Describe(reader.Read(two)), c.expected);
  }
}

TEST(RedisReplyReaderTest, RefusesWhatIsNoReply) {
  const std::string cases[] = {
      "?what\r\n",                  // unknown type byte
      ":12x\r\n",                   // not a number
      ":\r\n",                      // no number
      "$3\r\nabcd\r\n",             // bulk longer than said
      "$-2\r\n",                    // negative length other than nil
      "*-5\r\n",                    // same for an array
      "*1\r\n!\r\n",                // bad element
      "$99999999999999999999\r\n",  // out of range
  };
  const TKvRedisReplyReader reader;
  for (const std::string& bytes : cases) {
    EXPECT_THROW(reader.Measure(bytes), EKvRedisProtocolError) << bytes;
  }
}

TEST(RedisReplyReaderTest, LimitsHoldAtTheirValueAndFailOnePast) {
  TKvRedisReplyLimits limits;
  limits.MaxBulkLength = 10;
  limits.MaxArrayLength = 3;
  limits.MaxDepth = 2;
  limits.MaxLineLength = 8;
  limits.MaxReplyLength = 24;
  const TKvRedisReplyReader reader(limits);
  const struct {
    std::string at_limit, past_limit;
  } cases[] = {
      {"$10\r\n0123456789\r\n", "$11\r\n"},  // refused before the bytes arrive
      {"*3\r\n:1\r\n:2\r\n:3\r\n", "*4\r\n"},
      {"*1\r\n*1\r\n:1\r\n", "*1\r\n*1\r\n*1\r\n"},
      {"+12345678\r\n", "+123456789"},  // refused before its end arrives
      // 24 bytes in all; one more refused before the bulk's bytes arrive, and
      // many small elements as soon as they are too many.
      {"*2\r\n$5\r\nabcde\r\n$3\r\nxyz\r\n", "*2\r\n$5\r\nabcde\r\n$4\r\n"},
      {"*2\r\n:12345678\r\n:123456\r\n", "*2\r\n:12345678\r\n:12345678\r"},
  };
  for (const auto& c : cases) {
    // Whatever the split, a reply at the limit is only incomplete until it is whole.
    for (std::size_t cut = 0; cut < c.at_limit.size(); ++cut) {
      EXPECT_EQ(reader.Measure(std::string_view(c.at_limit).substr(0, cut)), 0u)
          << c.at_limit << " cut at " << cut;
    }
    EXPECT_EQ(reader.Measure(c.at_limit), c.at_limit.size()) << c.at_limit;
    EXPECT_THROW(reader.Measure(c.past_limit), EKvRedisProtocolError) << c.past_limit;
  }
}

TEST(RedisReplyReaderTest, CommandsAreArraysOfBinarySafeBulkStrings) {
  std::string out;
  const std::string binary("a\r\n\0b", 5);
  AppendRedisCommand(out, {"HSET", "k", binary, ""});
  EXPECT_EQ(out, std::string("*4\r\n$4\r\nHSET\r\n$1\r\nk\r\n$5\r\na\r\n\0b\r\n$0\r\n\r\n", 38));
  const TKvRedisReply read = TKvRedisReplyReader().Read(out);
  ASSERT_EQ(read.Elements.size(), 4u);
  EXPECT_EQ(read.Elements[2].Text, binary);
}

}  // namespace
}  // namespace kiv
