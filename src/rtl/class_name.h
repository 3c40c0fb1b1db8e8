#pragma once

#include <string>
#include <typeinfo>

namespace kiv::rtl {

// The unqualified name of a class, as its declaration spells it ("TKvFoo" for
// kiv::TKvFoo): what messages that name an object's class show.
std::string ClassNameOf(const std::type_info& AType);

template <class T>
std::string ClassNameOf(const T& AObject) {
  return ClassNameOf(typeid(AObject));
}

}  // namespace kiv::rtl
