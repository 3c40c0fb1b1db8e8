#include "core/thread_helpers.h"

#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

namespace kiv {

std::uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void NameCurrentThread(std::string_view AName) {
  constexpr std::size_t kMaxName = 15;
  const std::string name(AName.substr(0, kMaxName));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

void PauseFor(std::uint32_t AMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

}  // namespace kiv
