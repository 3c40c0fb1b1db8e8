/*
 * Implements the byte-array helpers. Every bounded access goes through CheckRange. The typed
 * stores and loads copy a value's raw bytes with memcpy, so the packed order is the host's and the
 * array needs no alignment.
 */
#include "core/byte_helpers.h"

#include <cstring>

#include "rtl/exception.h"

namespace kiv {

namespace {

std::int64_t SizeOf(const TBytes& ABytes) {
  return static_cast<std::int64_t>(ABytes.size());
}

// Fails the internal check unless the range from AIndex of ALength bytes lies wholly inside the
// array. An empty range at the very end (AIndex equal to the size, ALength 0) passes.
void CheckRange(const TBytes& ABytes, std::int64_t AIndex, std::int64_t ALength) {
  KV_CHECK(AIndex >= 0 && ALength >= 0 && AIndex + ALength <= SizeOf(ABytes));
}

template <class T>
void Store(T AValue, TBytes& VDest, std::int64_t AIndex) {
  CheckRange(VDest, AIndex, sizeof(T));
  std::memcpy(VDest.data() + AIndex, &AValue, sizeof(T));
}

template <class T>
T Load(const TBytes& ABytes, std::int64_t AIndex) {
  CheckRange(ABytes, AIndex, sizeof(T));
  T value;
  std::memcpy(&value, ABytes.data() + AIndex, sizeof(T));
  return value;
}

template <class T>
TBytes ToBytes(T AValue) {
  // The result is exactly sizeof(T) bytes: 4 for IntegerToBytes and 8 for Int64ToBytes.
  TBytes result(sizeof(T));
  std::memcpy(result.data(), &AValue, sizeof(T));
  return result;
}

}  // namespace

void CopyBytes(const TBytes& ASource, std::int64_t ASourceIndex, TBytes& VDest,
               std::int64_t ADestIndex, std::int64_t ALength) {
  KV_CHECK(ALength <= SizeOf(ASource));
  CheckRange(ASource, ASourceIndex, ALength);
  CheckRange(VDest, ADestIndex, ALength);
  // memmove rather than memcpy, because source and destination may be the same array with
  // overlapping ranges. A zero-length copy skips the call.
  if (ALength > 0) {
    std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex,
                 static_cast<std::size_t>(ALength));
  }
}

void PutWord(std::uint16_t AValue, TBytes& VDest, std::int64_t ADestIndex) {
  Store(AValue, VDest, ADestIndex);
}

void PutLongWord(std::uint32_t AValue, TBytes& VDest, std::int64_t ADestIndex) {
  Store(AValue, VDest, ADestIndex);
}

TBytes ByteToBytes(std::uint8_t AValue) {
  return TBytes{AValue};
}
TBytes IntegerToBytes(std::int32_t AValue) {
  return ToBytes(AValue);
}
TBytes Int64ToBytes(std::int64_t AValue) {
  return ToBytes(AValue);
}

// Overwrites bytes 0 to 3 in host order, so the array must already hold at least four bytes.
void StoreIntegerAt(TBytes& VBytes, std::int32_t AValue) {
  Store(AValue, VBytes, 0);
}

char ByteAt(const TBytes& ABytes, std::int64_t AIndex) {
  return static_cast<char>(Load<std::uint8_t>(ABytes, AIndex));
}

std::uint16_t WordAt(const TBytes& ABytes, std::int64_t AIndex) {
  return Load<std::uint16_t>(ABytes, AIndex);
}

std::int32_t IntegerAt(const TBytes& ABytes, std::int64_t AIndex) {
  return Load<std::int32_t>(ABytes, AIndex);
}

std::int64_t Int64At(const TBytes& ABytes, std::int64_t AIndex) {
  return Load<std::int64_t>(ABytes, AIndex);
}

}  // namespace kiv
