#include "rtl/exception.h"

namespace kiv::rtl {

void FailCheck(const char* condition, const char* file, int line) {
  throw EAssertionFailed(std::string("Assertion failed: ") + condition + " (" + file + ", line " +
                         std::to_string(line) + ")");
}

}  // namespace kiv::rtl
