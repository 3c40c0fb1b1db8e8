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
  // The name this thread last gave itself here: a pooled thread renames itself for
  // every connection, and most of the time to the name it has.
  thread_local bool named = false;
  thread_local std::string current;
  const std::string_view name = AName.substr(0, kMaxName);
  if (named && name == current) return;
  named = true;
  current.assign(name);
  ::pthread_setname_np(::pthread_self(), current.c_str());
}

void PauseFor(std::uint32_t AMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

}  // namespace kiv
