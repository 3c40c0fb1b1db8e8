/*
 * Polls the condition every 2 ms until a deadline.
 */
#include "support/wait.h"

#include <thread>

namespace kiv::test {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // A last check at the deadline counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kiv::test
