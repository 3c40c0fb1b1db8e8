/*
 * Gives a 32-bit counter lock-guarded operations; each holds the value's lock throughout its read
 * or read-modify-write.
 */
#include "runtime/thread_safe.h"

#include <limits>

#include "rtl/exception.h"

namespace kiv {

std::int32_t TKvThreadSafeInteger::Value() {
  rtl::CriticalSection::Guard guard(Guard_);
  return Value_;
}

void TKvThreadSafeInteger::SetValue(std::int32_t AValue) {
  rtl::CriticalSection::Guard guard(Guard_);
  Value_ = AValue;
}

std::int32_t TKvThreadSafeInteger::AddOne() {
  rtl::CriticalSection::Guard guard(Guard_);
  if (Value_ == std::numeric_limits<std::int32_t>::max()) throw rtl::EIntOverflow();
  // Post-increment answers the old value: 5 returns 5 and stores 6.
  return Value_++;
}

std::int32_t TKvThreadSafeInteger::SubtractOne() {
  rtl::CriticalSection::Guard guard(Guard_);
  if (Value_ == std::numeric_limits<std::int32_t>::min()) throw rtl::EIntOverflow();
  return Value_--;
}

}  // namespace kiv
