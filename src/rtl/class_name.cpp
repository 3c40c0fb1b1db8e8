/*
 * Demangles a type_info's name and drops its scopes, giving the bare class name.
 */
#include "rtl/class_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kiv::rtl {

std::string ClassNameOf(const std::type_info& AType) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : AType.name();
  const std::size_t scope = name.rfind("::");
  // Keeps what follows the last "::", so kiv::rtl::Collection gives Collection.
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace kiv::rtl
