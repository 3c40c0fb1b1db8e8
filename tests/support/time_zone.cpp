/*
 * Sets TZ for the object's lifetime and then restores the earlier value, or unsets TZ, calling
 * tzset each time so that time conversions see the change.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace kiv::test {

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace kiv::test
