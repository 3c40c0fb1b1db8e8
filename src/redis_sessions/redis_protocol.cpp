/*
 * Reads server replies in the wire protocol's version 2 and writes commands in it. Skip walks a
 * reply recursively. It checks type bytes, numbers, CR LF framing and every limit, and answers
 * where the reply ends or kIncomplete. Measure turns that into a length, or 0 while bytes are
 * missing. Read measures first and then lets Build fill a TKvRedisReply from bytes already
 * checked. LineEnd and Number are shared by both walks and raise EKvRedisProtocolError.
 */
#include "redis_sessions/redis_protocol.h"

#include <charconv>
#include <limits>

namespace kiv {

namespace {

// No real end position can equal npos, so it can stand for incomplete.
constexpr std::size_t kIncomplete = std::string_view::npos;

}  // namespace

std::size_t TKvRedisReplyReader::LineEnd(std::string_view ABytes, std::size_t APos) const {
  const std::size_t end = ABytes.find("\r\n", APos);
  // seen counts the line's bytes so far. For example, "+OK\r" read from APos 1 finds no CR LF, so
  // seen is 3, and the trailing CR drops it to 2.
  std::size_t seen = end == std::string_view::npos ? ABytes.size() - APos : end - APos;
  // A CR at the end of what came may be the terminator's first half.
  if (end == std::string_view::npos && seen > 0 && ABytes.back() == '\r') --seen;
  // A line that has already run past the limit fails now, not when it ends.
  if (seen > Limits_.MaxLineLength) {
    EKvRedisProtocolError::RaiseNew("Redis reply line longer than " +
                                    std::to_string(Limits_.MaxLineLength) + " bytes");
  }
  return end == std::string_view::npos ? kIncomplete : end;
}

std::int64_t TKvRedisReplyReader::Number(std::string_view ALine) const {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(ALine.data(), ALine.data() + ALine.size(), value);
  // from_chars accepts a leading '-' but not '+' or spaces. The end check rejects trailing bytes,
  // as in "12x", and the empty check rejects an empty line.
  if (ALine.empty() || error != std::errc() || end != ALine.data() + ALine.size()) {
    EKvRedisProtocolError::RaiseNew("Redis reply holds a malformed number");
  }
  return value;
}

std::size_t TKvRedisReplyReader::Skip(std::string_view ABytes, std::size_t APos, int ADepth) const {
  if (APos >= ABytes.size()) return kIncomplete;
  const char kind = ABytes[APos];
  const std::size_t end = LineEnd(ABytes, APos + 1);
  if (end == kIncomplete) return kIncomplete;
  const std::string_view line = ABytes.substr(APos + 1, end - APos - 1);
  // next is the first byte after the line's CR LF.
  const std::size_t next = end + 2;
  switch (kind) {
    case '+':
    case '-':
      return next;
    case ':':
      Number(line);
      return next;
    case '$': {
      const std::int64_t length = Number(line);
      // A length of -1 is a nil bulk string, and no payload or CR LF follows it.
      if (length == -1) return next;
      if (length < 0 || length > Limits_.MaxBulkLength) {
        EKvRedisProtocolError::RaiseNew("Redis bulk string of " + std::string(line) +
                                        " bytes is outside 0.." +
                                        std::to_string(Limits_.MaxBulkLength));
      }
      const std::size_t size = static_cast<std::size_t>(length);
      // This is checked before the payload arrives, so a declared oversize reply fails at once.
      // For "$5\r\n" at 0, next is 4 and the reply needs 4+5+2=11 bytes.
      if (next + size + 2 > Limits_.MaxReplyLength) RaiseTooLong();
      // LineEnd found CR LF, so next is at most the size and the subtraction cannot wrap.
      if (ABytes.size() - next < size + 2) return kIncomplete;
      if (ABytes.substr(next + size, 2) != "\r\n") {
        EKvRedisProtocolError::RaiseNew("Redis bulk string does not end with CR LF");
      }
      return next + size + 2;
    }
    case '*': {
      const std::int64_t count = Number(line);
      if (count == -1) return next;
      if (count < 0 || count > Limits_.MaxArrayLength) {
        EKvRedisProtocolError::RaiseNew("Redis array of " + std::string(line) +
                                        " elements is outside 0.." +
                                        std::to_string(Limits_.MaxArrayLength));
      }
      // The top array is depth 0. An array with elements at depth MaxDepth or more fails, but an
      // empty one opens no level and passes.
      if (count > 0 && ADepth >= Limits_.MaxDepth) {
        EKvRedisProtocolError::RaiseNew("Redis arrays nested deeper than " +
                                        std::to_string(Limits_.MaxDepth));
      }
      std::size_t pos = next;
      for (std::int64_t i = 0; i < count; ++i) {
        pos = Skip(ABytes, pos, ADepth + 1);
        // One missing element makes the whole array incomplete.
        if (pos == kIncomplete) return kIncomplete;
      }
      return pos;
    }
    default:
      EKvRedisProtocolError::RaiseNew("Redis reply starts with an unknown type byte " +
                                      std::to_string(static_cast<unsigned char>(kind)));
  }
}

std::size_t TKvRedisReplyReader::Measure(std::string_view ABytes) const {
  const std::size_t end = Skip(ABytes, 0, 0);
  // A whole reply has at least a type byte and CR LF, so 0 never collides with a real length.
  if (end == kIncomplete) {
    // Many small elements: the bytes so far are already too many.
    if (ABytes.size() > Limits_.MaxReplyLength) RaiseTooLong();
    return 0;
  }
  if (end > Limits_.MaxReplyLength) RaiseTooLong();
  return end;
}

void TKvRedisReplyReader::RaiseTooLong() const {
  EKvRedisProtocolError::RaiseNew("Redis reply longer than " +
                                  std::to_string(Limits_.MaxReplyLength) + " bytes");
}

std::size_t TKvRedisReplyReader::Build(std::string_view ABytes, std::size_t APos,
                                       TKvRedisReply& VReply) const {
  // Build runs only after Skip accepted these bytes, so it does no bounds, limit or terminator
  // checks. Its default case can only be '*'.
  const char kind = ABytes[APos];
  const std::size_t end = ABytes.find("\r\n", APos + 1);
  const std::string_view line = ABytes.substr(APos + 1, end - APos - 1);
  const std::size_t next = end + 2;
  switch (kind) {
    case '+':
    case '-':
      VReply.Kind = kind == '+' ? TKvRedisReplyKind::rkStatus : TKvRedisReplyKind::rkError;
      VReply.Text = line;
      return next;
    case ':':
      VReply.Kind = TKvRedisReplyKind::rkInteger;
      VReply.Integer = Number(line);
      return next;
    case '$': {
      const std::int64_t length = Number(line);
      if (length == -1) {
        VReply.Kind = TKvRedisReplyKind::rkNil;
        return next;
      }
      VReply.Kind = TKvRedisReplyKind::rkBulk;
      // Text is a std::string, so the bulk bytes are copied out of ABytes.
      VReply.Text = ABytes.substr(next, static_cast<std::size_t>(length));
      return next + static_cast<std::size_t>(length) + 2;
    }
    default: {
      const std::int64_t count = Number(line);
      if (count == -1) {
        VReply.Kind = TKvRedisReplyKind::rkNil;
        return next;
      }
      VReply.Kind = TKvRedisReplyKind::rkArray;
      // The elements are sized first and then filled in order, with pos threaded through each
      // Build call.
      VReply.Elements.resize(static_cast<std::size_t>(count));
      std::size_t pos = next;
      for (TKvRedisReply& element : VReply.Elements) pos = Build(ABytes, pos, element);
      return pos;
    }
  }
}

TKvRedisReply TKvRedisReplyReader::Read(std::string_view ABytes) const {
  // Measured first, so Build walks bytes known to be whole and well formed.
  if (Measure(ABytes) == 0) EKvRedisProtocolError::RaiseNew("Incomplete Redis reply");
  TKvRedisReply reply;
  Build(ABytes, 0, reply);
  return reply;
}

// For example, {"GET","k"} appends "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths are byte counts, so
// arguments may hold any bytes, CR LF included.
void AppendRedisCommand(std::string& VOut, const std::vector<std::string_view>& AArguments) {
  VOut += '*';
  VOut += std::to_string(AArguments.size());
  VOut += "\r\n";
  for (const std::string_view argument : AArguments) {
    VOut += '$';
    VOut += std::to_string(argument.size());
    VOut += "\r\n";
    VOut += argument;
    VOut += "\r\n";
  }
}

}  // namespace kiv
