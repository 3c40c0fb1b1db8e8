// Feeds arbitrary bytes to the splitting of a request's Cookie header value.
// Besides crashes and hangs (the splitting must stay linear in the value's
// length) it checks that the number of cookies stays within the bound and
// never exceeds the pieces there are, and that no cookie's name or value
// spans a ";".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view value(reinterpret_cast<const char*>(AData), ASize);
  kiv::TKvServerCookies cookies;
  kiv::AddRequestCookies(value, cookies);
  const auto pieces = static_cast<int>(std::count(value.begin(), value.end(), ';')) + 1;
  if (cookies.Count() > kiv::KvMaxRequestCookies || cookies.Count() > pieces) std::abort();
  for (int i = 0; i < cookies.Count(); ++i) {
    const kiv::TKvCookieRFC2109& cookie = cookies.CookieAt(i);
    if (cookie.Name().find(';') != std::string::npos ||
        cookie.Value().find(';') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
