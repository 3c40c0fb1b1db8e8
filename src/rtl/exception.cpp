/*
 * Turns whatever exception is in flight into a library Exception paired with its thrown class, and
 * raises EAssertionFailed for failed internal checks.
 */
#include "rtl/exception.h"

#include <cxxabi.h>

#include "rtl/class_name.h"

namespace kiv::rtl {

CaughtException CatchCurrent() {
  try {
    // Rethrows the exception in flight so the handlers below can sort it by type.
    throw;
  } catch (const Exception& e) {
    return {e, &typeid(e)};
  } catch (const std::exception& e) {
    return {Exception(e.what()), &typeid(e)};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {Exception("Unknown exception of class " +
                      (type != nullptr ? ClassNameOf(*type) : std::string("unknown"))),
            type};
  }
}

void FailCheck(const char* condition, const char* file, int line) {
  throw EAssertionFailed(std::string("Assertion failed: ") + condition + " (" + file + ", line " +
                         std::to_string(line) + ")");
}

}  // namespace kiv::rtl
