#pragma once

#include <chrono>
#include <functional>

namespace kiv::test {

// Polls the condition until it holds or the time is up; answers its last value.
// Tests use it instead of sleeping, so a slow machine passes and a fault fails fast.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kiv::test
