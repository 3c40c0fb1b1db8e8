#include "http/uri.h"

#include <cstdint>

#include "core/text_helpers.h"
#include "http/protocol_text.h"
#include "rtl/text.h"

namespace kiv {

TKvURI::TKvURI(std::string_view AURI) {
  if (!AURI.empty()) SetFullText(AURI);
}

void TKvURI::SetFullText(std::string_view AValue) {
  full_text_ = AValue;
  NormalizeSlashes(full_text_);
  std::string rest = full_text_;
  scheme_name_.clear();
  user_part_.clear();
  password_part_.clear();
  host_part_.clear();
  port_part_.clear();
  path_part_.clear();
  document_part_.clear();
  params_part_.clear();
  fragment_part_.clear();
  host_ip_version_ = TKvIPVersion::Kv_IPv4;

  if (const std::size_t scheme_end = TextPos("://", rest); scheme_end > 0) {
    scheme_name_ = rest.substr(0, scheme_end - 1);
    rest.erase(0, scheme_end + 2);

    std::string authority = CutToken(rest, "/");
    std::string credentials;
    if (const std::size_t at = TextPos("@", authority); at > 0) {
      credentials = authority.substr(0, at - 1);
      authority.erase(0, at);
    }
    user_part_ = CutToken(credentials, ":");
    // "user:password" without a user name gives no credentials at all.
    password_part_ = user_part_.empty() ? std::string() : credentials;

    const std::size_t open = TextPos("[", authority);
    const std::size_t close = TextPos("]", authority);
    if (open > 0 && close > open) {
      host_part_ = authority.substr(open, close - open - 1);
      authority.erase(0, close);
      CutToken(authority, ":");
      host_ip_version_ = TKvIPVersion::Kv_IPv6;
    } else {
      host_part_ = CutToken(authority, ":");
    }
    port_part_ = authority;

    SplitPath(rest, "/");
    fragment_part_ = document_part_;
    document_part_ = CutToken(fragment_part_, "#");
  } else {
    SplitPath(rest, "");
  }

  if (fragment_part_.empty()) {
    fragment_part_ = params_part_;
    params_part_ = CutToken(fragment_part_, "#");
  }
}

void TKvURI::SplitPath(const std::string& AText, std::string_view APathPrefix) {
  std::size_t params = TextPos("?", AText);
  std::size_t path_end = 0;
  if (params > 0) {
    path_end = LastPos("/", AText, static_cast<std::int64_t>(params));
  } else {
    params = TextPos("=", AText);
    path_end = LastPos("/", AText, params > 0 ? static_cast<std::int64_t>(params) : -1);
  }

  path_part_ = std::string(APathPrefix) + AText.substr(0, path_end);
  if (params > 0) {
    document_part_ = AText.substr(0, params - 1);
    params_part_ = AText.substr(params - 1);
  } else {
    document_part_ = AText;
  }
  document_part_.erase(0, path_end);
}

void TKvURI::NormalizeSlashes(std::string& VText) {
  for (std::size_t i = 0; i < VText.size(); ++i) {
    if (IsLeadByte(VText[i])) {
      ++i;  // the trail byte of a double-byte character may look like "\"
    } else if (VText[i] == '\\') {
      VText[i] = '/';
    }
  }
}

std::string TKvURI::DecodeURLText(std::string_view AText, bool APlusAsSpace) {
  const auto byte_at = [&](std::size_t APos) {
    return APlusAsSpace && AText[APos] == '+' ? ' ' : AText[APos];
  };
  std::string result;
  result.reserve(AText.size());
  std::size_t pos = 0;
  while (pos < AText.size()) {
    if (AText[pos] == '%') {
      std::string escape = "$";
      for (std::size_t i = pos + 1; i < AText.size() && i <= pos + 2; ++i) escape += byte_at(i);
      pos += escape.size() - 1;
      std::int32_t code = 0;
      if (rtl::TryStrToInt(rtl::TrimRight(escape), code)) {
        result.push_back(static_cast<char>(code & 0xFF));
      }
    } else {
      result.push_back(byte_at(pos));
    }
    ++pos;
  }
  return result;
}

}  // namespace kiv
