/*
 * Holds the requesting side of authentication and the process-wide scheme registry. A scheme
 * object keeps its credentials as lines of Params and reads them back through ParamText. The Basic
 * scheme splits the peer's challenge line into Params, takes Realm from them and picks the next
 * step from CurrentStep. AuthenticationText encodes the credentials with a Base64 encoder, and
 * DecodeBasicCredentials serves the receiving side with a Base64 decoder. The registry maps scheme
 * names to class references, and Basic enters it during static initialisation.
 */
#include "http/authentication.h"

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "core/text_helpers.h"
#include "http/coder.h"
#include "rtl/class_name.h"
#include "runtime/component.h"

namespace kiv {

namespace {

// The text before the first ADelim, taken off the front of VInput with the
// delimiter; all of VInput when there is none. Views keep a long challenge line
// linear to take apart.
std::string_view CutView(std::string_view& VInput, std::string_view ADelim) {
  // Example: VInput "Basic realm=x" with ADelim " " answers "Basic" and leaves "realm=x". Without
  // a delimiter the whole input is answered and VInput is left empty.
  const std::size_t hit = VInput.find(ADelim);
  const std::string_view piece = VInput.substr(0, hit);
  VInput.remove_prefix(hit == std::string_view::npos ? VInput.size() : hit + ADelim.size());
  return piece;
}

// A function-local static is built on its first call, so the registration made during static
// initialisation finds it whatever order translation units start in.
rtl::StringList& Registry() {
  static rtl::StringList registry;
  return registry;
}

}  // namespace

TKvAuthentication::TKvAuthentication() {
  // A credential is one line: folding would turn runs of blanks into one on reading.
  Params_.SetFoldOnWrite(false);
}

std::string TKvAuthentication::ParamText(std::string_view AName) const {
  const int index = Params_.HeaderIndex(AName);
  if (index < 0) return {};
  const std::string_view line = Params_.Strings(index);
  // The name ends at the separator's first character; the rest of the
  // separator, when it follows, is not part of the value.
  std::string_view value = line.substr(Params_.LineName(index).size() + 1);
  // With the separator ": ", the line "Username: bob" gives " bob" after the name and the colon.
  // Dropping the remaining " " answers "bob", and blanks after that point stay part of the value.
  const std::string_view rest = std::string_view(Params_.HeaderSeparator()).substr(1);
  if (value.starts_with(rest)) value.remove_prefix(rest.size());
  return std::string(value);
}

std::string TKvAuthentication::ChallengeLine(std::string_view AScheme) const {
  if (!AuthParams_) return {};
  // A prefix match in list order: the first line that starts with AScheme wins.
  for (const std::string& line : *AuthParams_) {
    if (std::string_view(line).starts_with(AScheme)) return line;
  }
  return {};
}

TKvAuthNextStep TKvBasicAuthentication::NextStep() {
  const std::string challenge = ChallengeLine("Basic");
  std::string_view rest = challenge;
  // Drops the scheme word. A line with no blank leaves nothing, so no parameters are added.
  CutView(rest, " ");
  while (!rest.empty()) {
    // Example: realm="x", charset="UTF-8" becomes a realm line and a charset line, each with the
    // separator between name and value and the quotes kept. A piece without "=" is added as it
    // stands.
    const std::string_view piece = CutView(rest, ", ");
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      Params().Add(std::string(piece));
    } else {
      std::string line;
      line.reserve(piece.size() + Params().HeaderSeparator().size());
      line.append(piece.substr(0, equals))
          .append(Params().HeaderSeparator())
          .append(piece.substr(equals + 1));
      Params().Add(std::move(line));
    }
  }

  // The realm comes quoted; a value too short to hold the quotes gives no realm.
  const std::string realm = Params().HeaderValue("realm");
  // The first and last characters are dropped whatever they are: a quoted "Staff" gives Staff.
  Realm_ = realm.size() >= 2 ? realm.substr(1, realm.size() - 2) : std::string();

  // Nothing here advances CurrentStep_, so the driver's count decides. With a user name set, step
  // 0 sends at once, while step 1 gives up.
  switch (CurrentStep_) {
    case 0:
      return Username().empty() ? TKvAuthNextStep::nsAskCaller : TKvAuthNextStep::nsSendRequest;
    case 1:
      return TKvAuthNextStep::nsGiveUp;
    default:
      return TKvAuthNextStep::nsSendRequest;
  }
}

void TKvBasicAuthentication::ResetSteps() {
  TKvAuthentication::ResetSteps();
  CurrentStep_ = 0;
}

// Makes a fresh encoder per call through NewComponent, so its Base64 table is set up. Example:
// user "a" and password "b" encode "a:b", answering "Basic YTpi".
std::string TKvBasicAuthentication::AuthenticationText() {
  const auto encoder = NewComponent<TKvEncoderMIME>();
  return "Basic " + encoder->EncodeText(Username() + ":" + Password());
}

void DecodeBasicCredentials(std::string_view AValue, std::string& VUser, std::string& VPassword) {
  const std::size_t space = AValue.find(' ');
  EKvHTTPUnsupportedAuthorisationScheme::RaiseIfFalse(TextMatches(AValue.substr(0, space), "Basic"),
                                                      rs::HTTPUnsupportedAuthorisationScheme);
  const std::string_view encoded =
      space == std::string_view::npos ? std::string_view() : AValue.substr(space + 1);
  // A value without a blank decodes nothing, leaving user and password empty. Example: "Basic
  // YTpi" decodes to "a:b", giving user "a" and password "b". A later colon stays in the password.
  std::string decoded = NewComponent<TKvDecoderMIME>()->DecodeText(encoded);
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    VUser = std::move(decoded);
    VPassword.clear();
    return;
  }
  VUser = decoded.substr(0, colon);
  VPassword = decoded.substr(colon + 1);
}

std::string TKvAuthenticationClass::ClassName() const {
  return Type != nullptr ? rtl::ClassNameOf(*Type) : std::string();
}

const rtl::StringList& AuthSchemeRegistry() {
  return Registry();
}

void RegisterAuthScheme(std::string_view AName, TKvAuthenticationClass AClass) {
  rtl::StringList& registry = Registry();
  const int index = registry.IndexOf(AName);
  // The check comes before AddObject, so a duplicate leaves the registry unchanged.
  if (index >= 0) {
    const auto& before = static_cast<const TAuthListObject&>(*registry.Objects(index));
    EKvAlreadyRegisteredAuthenticationMethod::RaiseNew(
        TKvSysLinux::FormatEnglish(rs::AuthAlreadyRegistered, before.Class().ClassName()));
  }
  registry.AddObject(std::string(AName), std::make_shared<TAuthListObject>(AClass));
}

const TKvAuthenticationClass* FindAuthScheme(std::string_view AName) {
  const rtl::StringList& registry = Registry();
  const int index = registry.IndexOf(AName);
  if (index < 0) return nullptr;
  // The pointer refers to the class held inside the registry's own entry object, not to a copy.
  return &static_cast<const TAuthListObject&>(*registry.Objects(index)).Class();
}

namespace {

// Its constructor runs during static initialisation, so "Basic" is registered before main.
// Registering "Basic" again afterwards raises.
struct BuiltInSchemes {
  BuiltInSchemes() {
    RegisterAuthScheme("Basic", TKvAuthenticationClass::Of<TKvBasicAuthentication>());
  }
} built_in_schemes;

}  // namespace

}  // namespace kiv
