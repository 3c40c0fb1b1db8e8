// Feeds arbitrary bytes to the Redis reply reader, with its default limits and
// with small ones. Besides crashes, hangs and out-of-bounds reads it checks that
// a reply it measures is read without complaint, that the measure does not
// change when more bytes follow it, and that a cut reply is never taken for a
// whole one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redis_sessions/redis_protocol.h"

namespace {

void Check(const kiv::TKvRedisReplyReader& AReader, std::string_view ABytes) {
  std::size_t length = 0;
  try {
    length = AReader.Measure(ABytes);
  } catch (const kiv::EKvRedisProtocolError&) {
    return;
  }
  if (length == 0) return;
  if (length > ABytes.size()) std::abort();
  const std::string_view reply = ABytes.substr(0, length);
  if (AReader.Measure(reply) != length) std::abort();
  if (AReader.Measure(reply.substr(0, length - 1)) != 0) std::abort();
  AReader.Read(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view bytes(reinterpret_cast<const char*>(AData), ASize);
  static const kiv::TKvRedisReplyReader reader;
  static const kiv::TKvRedisReplyReader small([] {
    kiv::TKvRedisReplyLimits limits;
    limits.MaxBulkLength = 16;
    limits.MaxArrayLength = 4;
    limits.MaxDepth = 3;
    limits.MaxLineLength = 12;
    return limits;
  }());
  Check(reader, bytes);
  Check(small, bytes);
  return 0;
}
