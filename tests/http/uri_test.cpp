/*
 * Tests how TKvURI splits a text into scheme, credentials, host, port, path, document, parameters
 * and fragment, each checked against a table of expected parts. Other tests check that backslashes
 * are stored as forward slashes and that SetFullText clears every part left from an earlier parse.
 * A seeded random test checks that, without "://", path, document and parameters rebuild the start
 * of the text and that only "#" and the fragment may follow. The last test covers how
 * DecodeURLText handles well-formed, short and invalid percent escapes.
 */
#include "http/uri.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kiv {
namespace {

using namespace std::string_literals;

// One expected split: an empty string means the part is absent, and ipv6 is set only where the
// host was given in brackets.
struct UriCase {
  std::string text;
  std::string scheme, user, password, host, port, path, document, params, fragment;
  bool ipv6 = false;
};

// The rows show a host with no path still gets path "/", and text between "]" and the port's ":"
// is dropped. They also show "=" starts the parameters as "?" does, so "/a/b=c/d" has document
// "b".
const UriCase kUriCases[] = {
    {"x://host:8080/dir/sub/page.html?x=1#frag", "x", "", "", "host", "8080", "/dir/sub/",
     "page.html", "?x=1", "frag"},
    {"http://user:pa:ss@host/a", "http", "user", "pa:ss", "host", "", "/", "a", "", ""},
    {"http://user@host:1/", "http", "user", "", "host", "1", "/", "", "", ""},
    // Credentials without a user name are dropped whole.
    {"http://:secret@host/", "http", "", "", "host", "", "/", "", "", ""},
    {"x://[::1]:8080/x", "x", "", "", "::1", "8080", "/", "x", "", "", true},
    {"x://u:p@[fe80::1]/a/", "x", "u", "p", "fe80::1", "", "/a/", "", "", "", true},
    {"x://[::1]junk:99/", "x", "", "", "::1", "99", "/", "", "", "", true},
    // A bracket that is not closed after it opens is no IPv6 host.
    {"x://[::1/", "x", "", "", "[", ":1", "/", "", "", ""},
    {"x://a]b[c/", "x", "", "", "a]b[c", "", "/", "", "", ""},
    {"x://host", "x", "", "", "host", "", "/", "", "", ""},
    {"x://", "x", "", "", "", "", "/", "", "", ""},
    {"x://host/a?b/c", "x", "", "", "host", "", "/", "a", "?b/c", ""},
    {"x://host/p/d.html#top", "x", "", "", "host", "", "/p/", "d.html", "", "top"},
    {"x://host/d?x#f#g", "x", "", "", "host", "", "/", "d", "?x", "f#g"},
    {"/dir/page.html", "", "", "", "", "", "/dir/", "page.html", "", ""},
    {"page.html", "", "", "", "", "", "", "page.html", "", ""},
    {"/dir/page.html?a=1#top", "", "", "", "", "", "/dir/", "page.html", "?a=1", "top"},
    {"/a/b=c/d", "", "", "", "", "", "/a/", "b", "=c/d", ""},
    {"/a/b?c=d/e", "", "", "", "", "", "/a/", "b", "?c=d/e", ""},
    {"?q=1", "", "", "", "", "", "", "", "?q=1", ""},
    // Without "://" only the parameters are split at "#".
    {"/dir/page.html#top", "", "", "", "", "", "/dir/", "page.html#top", "", ""},
    {"\\dir\\file.txt", "", "", "", "", "", "/dir/", "file.txt", "", ""},
    {"", "", "", "", "", "", "", "", "", ""},
};

TEST(UriTest, SplitsIntoParts) {
  for (const auto& c : kUriCases) {
    // The trace is set before the checks so each failure names the text that caused it.
    const TKvURI uri(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uri.SchemeName(), c.scheme);
    EXPECT_EQ(uri.UserPart(), c.user);
    EXPECT_EQ(uri.PasswordPart(), c.password);
    EXPECT_EQ(uri.HostPart(), c.host);
    EXPECT_EQ(uri.PortPart(), c.port);
    EXPECT_EQ(uri.PathPart(), c.path);
    EXPECT_EQ(uri.DocumentPart(), c.document);
    EXPECT_EQ(uri.ParamsPart(), c.params);
    EXPECT_EQ(uri.FragmentPart(), c.fragment);
    // Only bracketed hosts expect Kv_IPv6; every other row, including an empty host, expects
    // Kv_IPv4.
    EXPECT_EQ(uri.HostIPVersion(), c.ipv6 ? TKvIPVersion::Kv_IPv6 : TKvIPVersion::Kv_IPv4);
  }
}

TEST(UriTest, StoresTextWithForwardSlashes) {
  EXPECT_EQ(TKvURI("\\dir\\file.txt").FullText(), "/dir/file.txt");
  // The doubled backslash becomes two slashes, one per backslash; runs of slashes are not merged.
  std::string text = "a\\b\\\\c/d";
  TKvURI::NormalizeSlashes(text);
  EXPECT_EQ(text, "a/b//c/d");
}

TEST(UriTest, SettingNewTextClearsEveryPart) {
  TKvURI uri("x://u:p@[::1]:81/a/b?c#d");
  uri.SetFullText("page");
  EXPECT_EQ(uri.FullText(), "page");
  // The earlier parse set every one of these parts, so a single comparison of their concatenation
  // with "" proves each was cleared.
  EXPECT_EQ(uri.SchemeName() + uri.UserPart() + uri.PasswordPart() + uri.HostPart() +
                uri.PortPart() + uri.PathPart() + uri.ParamsPart() + uri.FragmentPart(),
            "");
  // A bare name with no slash is parsed as the document.
  EXPECT_EQ(uri.DocumentPart(), "page");
  EXPECT_EQ(uri.HostIPVersion(), TKvIPVersion::Kv_IPv4);
}

// Random texts made of the characters the parser looks at: the parts of a path
// never lose or invent characters, and decoding never grows a text.
TEST(UriTest, PathPartsPieceTogetherForAnyText) {
  // The NUL is appended separately because a string literal would end at it; the fixed seed makes
  // every run draw the same texts.
  const std::string alphabet = "/\\?=#%:@[]aF0+ \xff"s + '\0';
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text(static_cast<std::size_t>(length(random)), ' ');
    for (auto& ch : text) ch = alphabet[pick(random)];
    const std::string decoded = TKvURI::DecodeURLText(text);
    // Each escape takes at most three characters and yields at most one byte, so a decoded text is
    // never longer than its input.
    ASSERT_LE(decoded.size(), text.size());

    const TKvURI uri(text);
    if (uri.FullText().find("://") != std::string::npos) continue;
    // FullText is compared, not text, because backslashes are stored as slashes.
    const std::string& full = uri.FullText();
    const std::string joined = uri.PathPart() + uri.DocumentPart() + uri.ParamsPart();
    ASSERT_EQ(full.substr(0, joined.size()), joined) << text;
    const std::string rest = full.substr(joined.size());
    ASSERT_TRUE(rest.empty() || rest == "#" + uri.FragmentPart()) << text;
  }
}

TEST(UriTest, DecodeUrlText) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a%20b%41", "a bA"},
      {"%2f%2F%7e", "//~"},
      {"a+b", "a+b"},
      {"%ff%00x"s, "\xff\0x"s},
      {"a\0b"s, "a\0b"s},
      {"100%", "100"},
      {"%", ""},
      {"%4", "\x04"},
      {"%4 x", "\x04x"},  // a blank after one digit belongs to the escape
      {"%g1x", "x"},      // not a number: the escape goes, "%" included
      {"%G1", ""},
      {"%-1x", "x"},
      {"%+1x", "x"},
      {"% 1x", "x"},
      {"%%41", "1"},
      {"", ""},
  };
  // The cases show "+" is kept, and a trailing "%" is dropped. An escape with one digit gives that
  // digit's value, and an escape that is not a hex number goes with its "%". For example, "%%41"
  // gives "1": "%%4" is an invalid escape and is removed.
  for (const auto& c : cases) EXPECT_EQ(TKvURI::DecodeURLText(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kiv
