#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::test {

// Every answer the server makes carries a Date line of this many bytes:
// "Date: ", "Sun, 06 Nov 1994 08:49:37 GMT" and CR LF.
inline constexpr std::size_t kDateLineSize = 37;

// The wire with the Date line of every head taken out, so answers made at
// different moments compare byte for byte.
inline std::string WithoutDate(std::string_view AWire) {
  std::string result;
  result.reserve(AWire.size());
  for (;;) {
    const std::size_t at = AWire.find("\r\nDate: ");
    if (at == std::string_view::npos) break;
    const std::size_t end = AWire.find("\r\n", at + 2);
    if (end == std::string_view::npos) break;
    result.append(AWire.substr(0, at + 2));
    AWire.remove_prefix(end + 2);
  }
  result.append(AWire);
  return result;
}

}  // namespace kiv::test
