// Feeds arbitrary bytes to the URI parser and the URL decoder. Besides crashes and
// out-of-bounds reads it checks that a path-only URI splits into pieces that put
// the text back together, and that decoding never grows a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);

  if (kiv::TKvURI::DecodeURLText(text).size() > text.size()) std::abort();

  const kiv::TKvURI uri(text);
  const std::string& full = uri.FullText();
  if (full.size() != text.size()) std::abort();
  if (full.find("://") == std::string::npos) {
    const std::string joined = uri.PathPart() + uri.DocumentPart() + uri.ParamsPart();
    if (full.compare(0, joined.size(), joined) != 0) std::abort();
    const std::string rest = full.substr(joined.size());
    if (!rest.empty() && rest != "#" + uri.FragmentPart()) std::abort();
  }
  kiv::TKvURI::DecodeURLText(uri.PathPart());
  kiv::TKvURI::DecodeURLText(uri.DocumentPart());
  return 0;
}
