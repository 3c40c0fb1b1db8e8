#pragma once

#include <string>

namespace kiv::test {

// The message of the exception of class E that the action raises, or
// "<no exception>" when it raises none.
template <class E, class F>
std::string MessageOf(F&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message();
  }
  return "<no exception>";
}

}  // namespace kiv::test
