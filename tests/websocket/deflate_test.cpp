/*
 * Tests the permessage-deflate support. NegotiateDeflate takes a Sec-WebSocket-Extensions offer
 * list and the server's settings, reports whether it agreed, and writes the answer it would send.
 * The deflater and inflater pair must carry messages through unchanged, stop at an output limit
 * and report corrupt input. Inflate is always followed by Finish, and both get the same limit.
 */
#include "websocket/deflate.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

struct NegotiationCase {
  const char* Offers;
  const char* Answer;  // empty: declined
};

TEST(DeflateTest, FirstAcceptableOfferIsAgreedTo) {
  // Names and parameter names are matched without regard to case or spaces, and a quoted value is
  // unquoted. A client_max_window_bits the client offers does not appear in the answer. The table
  // accepts server_max_window_bits of 10 and 12 but rejects 7, 8 and 16, a missing value, a value
  // on a flag and any repeated parameter; a rejected offer falls through to the next one.
  const NegotiationCase cases[] = {
      {"permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits", "permessage-deflate"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
      {"permessage-deflate; server_max_window_bits=10",
       "permessage-deflate; server_max_window_bits=10"},
      {"permessage-deflate; server_max_window_bits=\"12\"",
       "permessage-deflate; server_max_window_bits=12"},
      {"permessage-deflate; client_max_window_bits=9", "permessage-deflate"},
      {"PerMessage-Deflate ;  Server_No_Context_Takeover ",
       "permessage-deflate; server_no_context_takeover"},
      // Offers the server cannot take are passed over for the next one.
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; unknown=1, permessage-deflate; client_no_context_takeover",
       "permessage-deflate; client_no_context_takeover"},
      {"x-webkit-deflate-frame, permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; server_max_window_bits", ""},
      {"permessage-deflate; server_max_window_bits=16", ""},
      {"permessage-deflate; server_max_window_bits=7", ""},
      {"permessage-deflate; client_max_window_bits=0", ""},
      {"permessage-deflate; server_no_context_takeover=1", ""},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", ""},
      {"permessage-deflate; client_max_window_bits; client_max_window_bits", ""},
      {"", ""},
  };
  for (const NegotiationCase& row : cases) {
    SCOPED_TRACE(row.Offers);
    TKvDeflateAgreement agreement;
    std::string answer;
    // The braces pass default-constructed settings. A row expects agreement exactly when its
    // answer is non-empty.
    const bool agreed = NegotiateDeflate(row.Offers, {}, agreement, answer);
    EXPECT_EQ(*row.Answer != '\0', agreed);
    if (agreed) {
      EXPECT_EQ(row.Answer, answer);
    }
  }
}

// The client offers a 13-bit server window and the server's own setting of 11 wins, in both the
// answer and the agreement. The two no-context-takeover flags come from the settings, not from the
// offer.
TEST(DeflateTest, ServerSettingsAddTheirOwnTerms) {
  TKvDeflateSettings settings;
  settings.ServerNoContextTakeover = true;
  settings.ClientNoContextTakeover = true;
  settings.ServerMaxWindowBits = 11;
  TKvDeflateAgreement agreement;
  std::string answer;
  ASSERT_TRUE(NegotiateDeflate("permessage-deflate; server_max_window_bits=13", settings, agreement,
                               answer));
  EXPECT_EQ(
      "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
      "server_max_window_bits=11",
      answer);
  EXPECT_EQ(11, agreement.ServerMaxWindowBits);
  // With Enabled cleared, even a plain offer is declined.
  settings.Enabled = false;
  EXPECT_FALSE(NegotiateDeflate("permessage-deflate", settings, agreement, answer));
}

TBytes BytesOf(const std::string& AText) {
  return TBytes(AText.begin(), AText.end());
}

// Messages in a row through one compressor and one inflater, with and without
// context takeover and at the smallest window: what goes in comes out.
TEST(DeflateTest, MessagesSurviveTheRoundTrip) {
  // Repeated text lets context takeover matter between messages, and the empty message covers a
  // zero-length payload.
  const std::string messages[] = {"first message, first message", std::string(5000, 'x'),
                                  "first message again", ""};
  for (const bool fresh : {false, true}) {
    for (const std::int32_t bits : {9, 15}) {
      SCOPED_TRACE(std::to_string(bits) + (fresh ? " bits, no context takeover" : " bits"));
      TKvMessageDeflater deflater(bits, 6, fresh);
      // The inflater always uses 15 bits, the largest zlib window, which also reads data written
      // with the 9-bit window.
      TKvMessageInflater inflater(15, fresh);
      for (const std::string& message : messages) {
        TBytes compressed;
        deflater.Compress(BytesOf(message), compressed);
        TBytes out;
        ASSERT_EQ(TKvInflateResult::irOk, inflater.Inflate(compressed, out, 1 << 20));
        ASSERT_EQ(TKvInflateResult::irOk, inflater.Finish(out, 1 << 20));
        EXPECT_EQ(BytesOf(message), out);
      }
    }
  }
}

// A million zero bytes compress to under 2000, so only the output limit can stop the inflater.
// With a limit of 999999 the result must be irTooBig, while exactly 1000000 gives irOk. The output
// may pass the limit by at most one byte.
TEST(DeflateTest, InflatingStopsAtTheLimit) {
  TKvMessageDeflater deflater(15, 9, false);
  TBytes compressed;
  deflater.Compress(TBytes(1000000, 0), compressed);
  ASSERT_LT(compressed.size(), 2000u);
  for (const std::size_t limit : {std::size_t{999999}, std::size_t{1000000}}) {
    SCOPED_TRACE(limit);
    TKvMessageInflater inflater(15, false);
    TBytes out;
    TKvInflateResult result = inflater.Inflate(compressed, out, limit);
    // Finish is called only when Inflate has not already ended in an error.
    if (result == TKvInflateResult::irOk) result = inflater.Finish(out, limit);
    EXPECT_EQ(limit == 1000000 ? TKvInflateResult::irOk : TKvInflateResult::irTooBig, result);
    EXPECT_LE(out.size(), limit + 1);
  }
}

TEST(DeflateTest, CorruptDataIsReported) {
  TKvMessageInflater inflater(15, false);
  TBytes out;
  // irCorrupt is expected straight from Inflate, without calling Finish.
  EXPECT_EQ(TKvInflateResult::irCorrupt, inflater.Inflate(TBytes{0xFF, 0xFF, 0xFF}, out, 100));
}

}  // namespace
}  // namespace kiv
