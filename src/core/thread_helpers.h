#pragma once

#include <cstdint>
#include <string_view>

// Millisecond ticks for time-outs, and small services for the calling thread.
namespace kiv {

// Milliseconds from a monotonic clock, wrapping at 2^32.
std::uint32_t TickCount();
// Ticks elapsed from AOld to ANew, across one wrap of the counter.
constexpr std::uint32_t TickSpan(std::uint32_t AOld, std::uint32_t ANew) {
  return ANew - AOld;  // unsigned arithmetic is modulo 2^32
}

// Names the calling thread for debuggers and process listings. Linux keeps 15
// bytes of a thread name; a longer name is cut, never refused. Naming a thread
// again with the name it gave itself last costs no system call.
void NameCurrentThread(std::string_view AName);
void PauseFor(std::uint32_t AMilliseconds);

}  // namespace kiv
