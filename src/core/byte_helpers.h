#pragma once

#include <cstdint>

#include "rtl/bytes.h"

// Byte-array copies and number packing for the socket layer. Offsets are 0-based;
// numbers are packed in the host's byte order. The preconditions named below are
// the caller's to keep: a broken one fails an internal check (rtl::EAssertionFailed).
namespace kiv {

// Copies ALength bytes from ASource[ASourceIndex] to VDest[ADestIndex]; both ranges
// must lie inside their arrays (VDest is not grown).
void CopyBytes(const TBytes& ASource, std::int64_t ASourceIndex, TBytes& VDest,
               std::int64_t ADestIndex, std::int64_t ALength);
void PutWord(std::uint16_t AValue, TBytes& VDest, std::int64_t ADestIndex);
void PutLongWord(std::uint32_t AValue, TBytes& VDest, std::int64_t ADestIndex);
TBytes ByteToBytes(std::uint8_t AValue);
TBytes IntegerToBytes(std::int32_t AValue);
TBytes Int64ToBytes(std::int64_t AValue);
void StoreIntegerAt(TBytes& VBytes, std::int32_t AValue);  // bytes 0 to 3
char ByteAt(const TBytes& ABytes, std::int64_t AIndex);
std::uint16_t WordAt(const TBytes& ABytes, std::int64_t AIndex);
std::int32_t IntegerAt(const TBytes& ABytes, std::int64_t AIndex);
std::int64_t Int64At(const TBytes& ABytes, std::int64_t AIndex);

constexpr std::int64_t LargerOf(std::int64_t A, std::int64_t B) {
  return A > B ? A : B;
}
constexpr std::int64_t SmallerOf(std::int64_t A, std::int64_t B) {
  return A < B ? A : B;
}

}  // namespace kiv
