// Feeds arbitrary bytes to the cookie parser as a Cookie header piece or a
// Set-Cookie value, then composes, copies and looks the cookie up in a collection.
// Besides crashes, hangs and out-of-bounds reads it checks that a text with ";"
// never yields a name or value holding one, that max-age stays a 32-bit number,
// and that a plain name and value survive being composed and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/cookie.h"
#include "http/protocol_text.h"

namespace {

bool HasLineBreak(std::string_view AText) {
  return AText.find_first_of("\r\n") != std::string_view::npos;
}

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::unique_ptr<kiv::TKvNetscapeCookie> MakeCookie(std::uint8_t AKind) {
  switch (AKind % 3) {
    case 0:
      return std::make_unique<kiv::TKvNetscapeCookie>();
    case 1:
      return std::make_unique<kiv::TKvCookieRFC2109>();
    default:
      return std::make_unique<kiv::TKvServerCookie>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed zone keeps every run of an input the same.
  ::setenv("TZ", "KVT-5:30", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 1) return 0;
  // Byte 0 chooses the cookie class; the rest is the text.
  const std::uint8_t kind = AData[0];
  const std::string_view text(reinterpret_cast<const char*>(AData) + 1, ASize - 1);

  const auto cookie = MakeCookie(kind);
  cookie->SetSourceText(text);
  if (cookie->SourceText() != text) std::abort();
  if (text.find(';') != std::string_view::npos &&
      (cookie->Name().find(';') != std::string::npos ||
       cookie->Value().find(';') != std::string::npos)) {
    std::abort();
  }
  if (cookie->ClientText() != cookie->Name() + "=" + cookie->Value()) std::abort();
  if (const auto* rfc = dynamic_cast<const kiv::TKvCookieRFC2109*>(cookie.get())) {
    if (rfc->MaxAgeSeconds() < INT32_MIN || rfc->MaxAgeSeconds() > INT32_MAX) std::abort();
  }

  const std::string composed = cookie->ServerText();
  const auto again = MakeCookie(kind);
  again->SetSourceText(composed);
  const std::string& name = cookie->Name();
  const std::string& value = cookie->Value();
  const bool plain = !value.empty() && (name.empty() || !IsBlank(name.front())) &&
                     !IsBlank(value.back()) && !HasLineBreak(name) && !HasLineBreak(value);
  if (plain && (again->Name() != name || again->Value() != value)) std::abort();

  cookie->AcceptsHost(value);
  cookie->AcceptsHost(cookie->Domain());
  if (cookie->Domain().empty() && kiv::IsHostText(value) && !cookie->AcceptsHost(value)) {
    std::abort();  // an empty domain fits every host name
  }

  kiv::TKvServerCookies cookies;
  kiv::TKvCookieRFC2109& parsed = cookies.AddCookieFromText(text);
  kiv::TKvServerCookie& server = cookies.NewServerCookie();
  server.Assign(parsed);
  if (cookies.FindCookie(0, parsed.Name()) != 0) std::abort();
  if (cookies.FindCookie(cookies.Count(), parsed.Name()) != -1) std::abort();
  cookies.Delete(0);
  return 0;
}
