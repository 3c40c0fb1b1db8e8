#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "http/header_list.h"
#include "rtl/string_list.h"

namespace kiv {

enum class TKvAuthNextStep { nsAskCaller, nsSendRequest, nsGiveUp };

// One authentication scheme as the requesting side uses it: it turns a user name
// and a password into the value of an "Authorization" header and reads the
// peer's challenge. Belongs to one request object and is used by its thread.
//
// The operations a scheme must define are pure virtual, so a plain
// TKvAuthentication cannot be created at all.
class TKvAuthentication {
 public:
  TKvAuthentication();
  virtual ~TKvAuthentication() = default;
  TKvAuthentication(const TKvAuthentication&) = delete;
  TKvAuthentication& operator=(const TKvAuthentication&) = delete;

  // What to do next, judged from the challenge lines in AuthParams and CurrentStep.
  virtual TKvAuthNextStep NextStep() = 0;
  virtual std::int32_t StepCount() const { return 0; }
  virtual void ResetSteps() {}
  virtual std::string AuthenticationText() = 0;
  virtual bool KeepsConnection() const = 0;

  // The credentials live in Params as the lines "Username" and "Password"; an
  // empty value removes its line. They read back byte for byte: a password may
  // start or end with blanks or run longer than a folded line.
  std::string Username() const { return ParamText("username"); }
  virtual void SetUsername(std::string_view AValue) { Params_.SetHeaderValue("Username", AValue); }
  std::string Password() const { return ParamText("password"); }
  virtual void SetPassword(std::string_view AValue) { Params_.SetHeaderValue("Password", AValue); }

  // Advanced by whoever drives the challenge and response; nothing here does.
  std::int32_t CurrentStep() const { return CurrentStep_; }
  void SetCurrentStep(std::int32_t AValue) { CurrentStep_ = AValue; }

  // The scheme's parameters, one "name: value" line each.
  TKvHeaderList& Params() { return Params_; }
  const TKvHeaderList& Params() const { return Params_; }

  // The peer's challenges, one per line; nullptr until the user of the object
  // hands some over. Owned from then on.
  TKvHeaderList* AuthParams() const { return AuthParams_.get(); }
  void SetAuthParams(std::unique_ptr<TKvHeaderList> AValue) { AuthParams_ = std::move(AValue); }

  // The first line of AuthParams that starts with AScheme (exact case); empty
  // without AuthParams or without such a line.
  std::string ChallengeLine(std::string_view AScheme) const;

 protected:
  std::int32_t CurrentStep_ = 0;

 private:
  std::string ParamText(std::string_view AName) const;

  TKvHeaderList Params_;
  std::unique_ptr<TKvHeaderList> AuthParams_;
};

// The Basic scheme: the credentials in Base64, sent with every request.
class TKvBasicAuthentication : public TKvAuthentication {
 public:
  TKvBasicAuthentication() = default;

  // Appends the parameters of the Basic challenge to Params and takes Realm from them.
  TKvAuthNextStep NextStep() override;
  std::int32_t StepCount() const override { return 1; }
  void ResetSteps() override;
  // "Basic " and the Base64 form of Username ":" Password.
  std::string AuthenticationText() override;
  bool KeepsConnection() const override { return false; }

  const std::string& Realm() const { return Realm_; }
  void SetRealm(std::string AValue) { Realm_ = std::move(AValue); }

 private:
  std::string Realm_;
};

// The receiving side of the Basic scheme: the user and password of an
// "Authorization" value ("Basic " and Base64 of user ":" password). The user is
// the decoded text before its first ":", the password all after it (none without
// a colon). Another scheme raises EKvHTTPUnsupportedAuthorisationScheme.
void DecodeBasicCredentials(std::string_view AValue, std::string& VUser, std::string& VPassword);

// A class reference for the scheme registry: what the class is called and how
// to make one.
struct TKvAuthenticationClass {
  const std::type_info* Type = nullptr;
  std::unique_ptr<TKvAuthentication> (*Create)() = nullptr;

  template <class T>
  static TKvAuthenticationClass Of() {
    static_assert(std::is_base_of_v<TKvAuthentication, T>);
    return {&typeid(T),
            []() -> std::unique_ptr<TKvAuthentication> { return std::make_unique<T>(); }};
  }
  std::string ClassName() const;
};

// The object beside each name in the registry.
class TAuthListObject : public rtl::Object {
 public:
  explicit TAuthListObject(TKvAuthenticationClass AClass) : Class_(AClass) {}
  const TKvAuthenticationClass& Class() const { return Class_; }

 private:
  TKvAuthenticationClass Class_;
};

// The process-wide scheme registry: one line per scheme name, its object a
// TAuthListObject. "Basic" is registered when the library starts. There is no
// lock: schemes are registered during start-up, before other threads look.
const rtl::StringList& AuthSchemeRegistry();

// Adds a scheme. A name already there (ignoring case) raises
// EKvAlreadyRegisteredAuthenticationMethod naming the class registered before,
// and leaves the registry as it was.
void RegisterAuthScheme(std::string_view AName, TKvAuthenticationClass AClass);

// The class registered under AName (ignoring case), or nullptr.
const TKvAuthenticationClass* FindAuthScheme(std::string_view AName);

}  // namespace kiv
