#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/exceptions.h"

namespace kiv {

// A reply that breaks the protocol or one of the reader's limits. The connection
// it came on cannot be trusted any more and is closed.
class EKvRedisProtocolError : public TKvExceptionOf<EKvRedisProtocolError, EKvException> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};

enum class TKvRedisReplyKind { rkStatus, rkError, rkInteger, rkBulk, rkNil, rkArray };

// One reply of the server's wire protocol (version 2): a status or error line, an
// integer, a bulk string (binary, possibly nil) or an array of replies (possibly
// nil, read as rkNil).
struct TKvRedisReply {
  TKvRedisReplyKind Kind = TKvRedisReplyKind::rkNil;
  std::string Text;                     // status, error or bulk bytes
  std::int64_t Integer = 0;             // rkInteger
  std::vector<TKvRedisReply> Elements;  // rkArray

  bool IsError() const { return Kind == TKvRedisReplyKind::rkError; }
  bool IsNil() const { return Kind == TKvRedisReplyKind::rkNil; }
};

// Bounds on what one reply may cost. The server is ours, but a wrong port, a
// proxy or a damaged stream must not make a reader allocate without limit.
struct TKvRedisReplyLimits {
  // Bytes of one bulk string.
  std::int64_t MaxBulkLength = 8 * 1024 * 1024;
  // Elements of one array.
  std::int64_t MaxArrayLength = 65536;
  // Arrays inside arrays: 1 is a flat array.
  int MaxDepth = 8;
  // Bytes of a status, error or integer line, without its CR LF.
  std::size_t MaxLineLength = 64 * 1024;
  // Bytes of one whole reply, all its elements together.
  std::size_t MaxReplyLength = 32 * 1024 * 1024;
};

// Reads replies out of the bytes a connection has received. Measure says whether
// a whole reply is there (answering its length, 0 while it is incomplete) without
// building anything, so a reply that arrives in many pieces costs one pass per
// piece over its elements, never over its bulk bytes; Read then builds it. Both
// raise EKvRedisProtocolError on bytes that are no reply or break a limit, as
// soon as that can be told.
class TKvRedisReplyReader {
 public:
  explicit TKvRedisReplyReader(TKvRedisReplyLimits ALimits = {}) : Limits_(ALimits) {}

  std::size_t Measure(std::string_view ABytes) const;
  // ABytes must begin with a whole reply (Measure answered its length).
  TKvRedisReply Read(std::string_view ABytes) const;

  const TKvRedisReplyLimits& Limits() const { return Limits_; }

 private:
  // From APos: the end of the reply there, or npos when it is incomplete.
  std::size_t Skip(std::string_view ABytes, std::size_t APos, int ADepth) const;
  std::size_t Build(std::string_view ABytes, std::size_t APos, TKvRedisReply& VReply) const;
  // The line from APos up to CR LF: its end (the CR), or npos when incomplete.
  std::size_t LineEnd(std::string_view ABytes, std::size_t APos) const;
  std::int64_t Number(std::string_view ALine) const;
  [[noreturn]] void RaiseTooLong() const;

  TKvRedisReplyLimits Limits_;
};

// Appends one command (an array of bulk strings, binary-safe) to VOut.
void AppendRedisCommand(std::string& VOut, const std::vector<std::string_view>& AArguments);

}  // namespace kiv
