/*
 * Tests the authentication scheme registry and the Basic scheme. The registry is shared by all
 * tests: Basic is already present when the first test runs, and lookups ignore case. A second
 * registration under any casing of a taken name throws, names the class already held, and leaves
 * the count and the entry unchanged. The Basic tests drive one TKvBasicAuthentication through its
 * setters, AuthenticationText, NextStep and Params, and check the header text against fixed Base64
 * and against a decode by the MIME decoder.
 */
#include "http/authentication.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/exceptions.h"
#include "http/coder.h"
#include "runtime/component.h"

namespace kiv {
namespace {

// A distinct subclass, so that a refused registration can be told apart from Basic by the class
// name in the error message.
class TKvTestOnlyAuthentication : public TKvBasicAuthentication {};

// Builds the header list that SetAuthParams takes ownership of, one line per challenge in the
// given order.
std::unique_ptr<TKvHeaderList> Challenges(std::initializer_list<std::string> ALines) {
  auto list = std::make_unique<TKvHeaderList>();
  for (const auto& line : ALines) list->Add(line);
  return list;
}

TEST(AuthSchemeRegistryTest, BasicIsRegisteredAtStartAndCannotBeRegisteredTwice) {
  const TKvAuthenticationClass* basic = FindAuthScheme("BASIC");
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->ClassName(), "TKvBasicAuthentication");
  EXPECT_NE(dynamic_cast<TKvBasicAuthentication*>(basic->Create().get()), nullptr);

  // Count is taken before the refused call so the test can show that the registry does not grow.
  const int count = AuthSchemeRegistry().Count();
  try {
    // Lower-case "basic" still collides with "BASIC", because names are matched ignoring case.
    RegisterAuthScheme("basic", TKvAuthenticationClass::Of<TKvTestOnlyAuthentication>());
    FAIL() << "a second Basic was registered";
  } catch (const EKvAlreadyRegisteredAuthenticationMethod& e) {
    EXPECT_EQ(e.Message(),
              "This authentication method is already registered with class name "
              "TKvBasicAuthentication.");
  }
  EXPECT_EQ(AuthSchemeRegistry().Count(), count);
  // After the refusal, the entry still points at the class registered first.
  EXPECT_EQ(FindAuthScheme("Basic")->ClassName(), "TKvBasicAuthentication");
}

TEST(AuthSchemeRegistryTest, NewSchemeIsFoundIgnoringCaseAndNamedInTheNextRefusal) {
  // The name must be free before this test registers it.
  EXPECT_EQ(FindAuthScheme("X-Test-Only"), nullptr);
  RegisterAuthScheme("X-Test-Only", TKvAuthenticationClass::Of<TKvTestOnlyAuthentication>());
  ASSERT_NE(FindAuthScheme("x-test-only"), nullptr);
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          RegisterAuthScheme("X-TEST-ONLY", TKvAuthenticationClass::Of<TKvBasicAuthentication>());
        } catch (const EKvException& e) {
          // The message names the class that was registered first, not the one being offered.
          EXPECT_NE(e.Message().find("class name TKvTestOnlyAuthentication."), std::string::npos);
          throw;
        }
      },
      EKvAlreadyRegisteredAuthenticationMethod);
}

// Decodes with the MIME decoder, which gives a check of the header's Base64 that does not depend
// on a fixed expected string.
std::string DecodeBase64(const std::string& AText) {
  return NewComponent<TKvDecoderMIME>()->DecodeText(AText);
}

TEST(BasicAuthenticationTest, TextIsBasicAndTheBase64OfUserColonPassword) {
  struct Case {
    const char* user;
    const char* password;
    const char* expected;  // nullptr: checked by decoding
  };
  // Twelve copies of an eight-character piece give 96 characters with double spaces, commas and
  // tabs; this case has no fixed expected text.
  const std::string long_password = [] {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "a  b, c\t";
    return text;
  }();
  const Case cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"", "", "Basic Og=="},
      {"user", "pa:ss:word", "Basic dXNlcjpwYTpzczp3b3Jk"},
      {" bob ", " two  spaces ", "Basic IGJvYiA6IHR3byAgc3BhY2VzIA=="},
      {"u", long_password.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    TKvBasicAuthentication auth;
    auth.SetUsername(c.user);
    auth.SetPassword(c.password);
    EXPECT_EQ(auth.Username(), c.user);
    EXPECT_EQ(auth.Password(), c.password);
    const std::string text = auth.AuthenticationText();
    if (c.expected != nullptr) {
      EXPECT_EQ(text, c.expected);
    }
    // rfind at position 0 tests for the prefix; the six characters of "Basic " are cut off before
    // decoding.
    ASSERT_EQ(text.rfind("Basic ", 0), 0u);
    EXPECT_EQ(DecodeBase64(text.substr(6)), std::string(c.user) + ":" + c.password);
  }
}

TEST(BasicAuthenticationTest, CredentialsAreParamsLinesAndAnEmptyValueRemovesTheLine) {
  TKvBasicAuthentication auth;
  // Basic finishes in one step and does not keep the connection.
  EXPECT_EQ(auth.StepCount(), 1);
  EXPECT_FALSE(auth.KeepsConnection());
  auth.SetUsername("joe");
  auth.SetPassword("secret");
  // A second SetPassword replaces the line rather than adding one, so the count stays 2.
  auth.SetPassword("other");
  EXPECT_EQ(auth.Params().Count(), 2);
  // Params lookups ignore the case of the name.
  EXPECT_EQ(auth.Params().HeaderValue("PASSWORD"), "other");
  // An empty value removes the password line; Password then reads as empty, and the username line
  // is untouched.
  auth.SetPassword("");
  EXPECT_EQ(auth.Params().Count(), 1);
  EXPECT_EQ(auth.Params().HeaderIndex("password"), -1);
  EXPECT_EQ(auth.Password(), "");
  EXPECT_EQ(auth.Username(), "joe");
}

TEST(BasicAuthenticationTest, NextStepReadsTheBasicChallengeAndAnswersByStep) {
  struct Case {
    std::initializer_list<std::string> challenges;  // empty: no AuthParams at all
    const char* user;
    std::int32_t step;
    TKvAuthNextStep expected;
    const char* realm;
  };
  // At step 0, NextStep asks the caller when no username is set and sends otherwise. At step 1
  // with a username it gives up, and at step 2 without one it sends. The realm is read only from a
  // line whose scheme is exactly "Basic" and only from a quoted value, so "basic", unquoted, empty
  // and absent realms all leave it empty. With several challenges, the Basic line is found after a
  // Digest line, and a realm that follows charset is still read.
  const Case cases[] = {
      {{}, "", 0, TKvAuthNextStep::nsAskCaller, ""},
      {{}, "joe", 0, TKvAuthNextStep::nsSendRequest, ""},
      {{"Basic realm=\"Kiv area\""}, "", 0, TKvAuthNextStep::nsAskCaller, "Kiv area"},
      {{"Basic realm=\"Kiv area\""}, "joe", 0, TKvAuthNextStep::nsSendRequest, "Kiv area"},
      {{"Basic realm=\"Kiv area\""}, "joe", 1, TKvAuthNextStep::nsGiveUp, "Kiv area"},
      {{"Basic realm=\"Kiv area\""}, "", 2, TKvAuthNextStep::nsSendRequest, "Kiv area"},
      {{"Digest realm=\"d\", nonce=\"n\"", "Basic charset=\"UTF-8\", realm=\"r=1\""},
       "",
       0,
       TKvAuthNextStep::nsAskCaller,
       "r=1"},
      {{"basic realm=\"lower case scheme\""}, "", 0, TKvAuthNextStep::nsAskCaller, ""},
      {{"Basic charset=x"}, "", 0, TKvAuthNextStep::nsAskCaller, ""},
      {{"Basic realm=x"}, "", 0, TKvAuthNextStep::nsAskCaller, ""},
      {{"Basic realm="}, "", 0, TKvAuthNextStep::nsAskCaller, ""},
      {{"Basic"}, "", 0, TKvAuthNextStep::nsAskCaller, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenges.size() == 0 ? std::string("none") : *c.challenges.begin());
    TKvBasicAuthentication auth;
    // Without challenges SetAuthParams is never called, which covers the path with no params at
    // all.
    if (c.challenges.size() != 0) auth.SetAuthParams(Challenges(c.challenges));
    auth.SetUsername(c.user);
    auth.SetCurrentStep(c.step);
    EXPECT_EQ(auth.NextStep(), c.expected);
    EXPECT_EQ(auth.Realm(), c.realm);
    // NextStep reads the step but never advances it.
    EXPECT_EQ(auth.CurrentStep(), c.step);
  }
}

TEST(BasicAuthenticationTest, ChallengeParametersBecomeParamsLines) {
  TKvBasicAuthentication auth;
  // The realm value holds a comma and a space inside quotes, and flag has no value.
  auth.SetAuthParams(Challenges({"Basic realm=\"a, b\", charset=\"UTF-8\", flag"}));
  auth.NextStep();
  // The pieces are cut at ", " wherever it stands, quotes or not.
  EXPECT_EQ(auth.Params().Text(), "realm: \"a\r\nb\"\r\ncharset: \"UTF-8\"\r\nflag\r\n");
  // Values keep their quotes; only the name lookup ignores case.
  EXPECT_EQ(auth.Params().HeaderValue("Charset"), "\"UTF-8\"");
  // ChallengeLine returns the whole line, matching the scheme case-sensitively, and returns an
  // empty string when no line matches.
  EXPECT_EQ(auth.ChallengeLine("Basic"), "Basic realm=\"a, b\", charset=\"UTF-8\", flag");
  EXPECT_EQ(auth.ChallengeLine("basic"), "");

  // ResetSteps returns the step counter to 0 from any value.
  auth.SetCurrentStep(5);
  auth.ResetSteps();
  EXPECT_EQ(auth.CurrentStep(), 0);
}

}  // namespace
}  // namespace kiv
