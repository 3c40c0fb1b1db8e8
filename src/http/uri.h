#pragma once

#include <string>
#include <string_view>

#include "net/socket_stack.h"  // TKvIPVersion

namespace kiv {

// A URI split into its parts. Setting FullText parses it; every part stays the
// undecoded text it was in the URI. A plain value owned by whoever made it.
//
// A URI with "://" is read as scheme://user:password@host:port/path/document,
// a host in square brackets being an IPv6 address; any other text is a path and
// document. The parameters begin at the first "?", or failing that at the first
// "=" (a "=" in a path segment starts them too), and a "#" after them starts the
// fragment. Only a URI with "://" has its document split at "#".
class TKvURI {
 public:
  explicit TKvURI(std::string_view AURI = {});

  const std::string& FullText() const { return full_text_; }
  void SetFullText(std::string_view AValue);

  const std::string& SchemeName() const { return scheme_name_; }
  const std::string& UserPart() const { return user_part_; }
  const std::string& PasswordPart() const { return password_part_; }
  const std::string& HostPart() const { return host_part_; }  // without brackets
  const std::string& PortPart() const { return port_part_; }  // not validated
  const std::string& PathPart() const { return path_part_; }  // up to its last "/"
  const std::string& DocumentPart() const { return document_part_; }
  const std::string& ParamsPart() const { return params_part_; }      // with its "?" or "="
  const std::string& FragmentPart() const { return fragment_part_; }  // without the "#"
  TKvIPVersion HostIPVersion() const { return host_ip_version_; }

  // Turns every "\" into "/".
  static void NormalizeSlashes(std::string& VText);
  // Replaces each "%" and the (up to) two hexadecimal digits after it with the byte
  // they give; an escape that is not a number is dropped with its "%". Any other
  // byte is kept, "+" too unless APlusAsSpace, which reads every "+" as a space
  // before decoding (as form parameters are written), without a copy for that.
  static std::string DecodeURLText(std::string_view AText, bool APlusAsSpace = false);

 private:
  void SplitPath(const std::string& AText, std::string_view APathPrefix);

  std::string full_text_;
  std::string scheme_name_;
  std::string user_part_;
  std::string password_part_;
  std::string host_part_;
  std::string port_part_;
  std::string path_part_;
  std::string document_part_;
  std::string params_part_;
  std::string fragment_part_;
  TKvIPVersion host_ip_version_ = TKvIPVersion::Kv_IPv4;
};

}  // namespace kiv
