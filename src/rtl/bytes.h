#pragma once

#include <cstdint>
#include <vector>

namespace kiv {

// A dynamic array of bytes; empty and absent are the same.
using TBytes = std::vector<std::uint8_t>;

}  // namespace kiv
