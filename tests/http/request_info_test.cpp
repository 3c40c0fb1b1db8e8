/*
 * Tests the HTTP request object: its empty state, the decoding of an encoded parameter string into
 * its list, the lookup of a method's kind by name, and the peer address of a connection. The last
 * test opens a real listener and client on loopback to obtain an accepted socket.
 */
#include "http/request_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/socket_io_handler.h"
#include "net/socket_handle.h"
#include "runtime/component.h"
#include "server/connection.h"

namespace kiv {
namespace {

// The lines are copied into a vector so that gtest can compare and print them.
std::vector<std::string> Lines(const rtl::StringList& AList) {
  return {AList.begin(), AList.end()};
}

TEST(HTTPRequestInfo, StartsEmptyWithoutLengthOrMethod) {
  auto request = NewComponent<TKvHTTPRequestInfo>();
  EXPECT_EQ(request->MethodKind(), TKvHTTPMethodKind::mkUnknown);
  // -1 stands for no length, alongside ContentLengthGiven being false.
  EXPECT_EQ(request->ContentLength(), -1);
  EXPECT_FALSE(request->ContentLengthGiven());
  EXPECT_FALSE(request->HasAuthorization());
  EXPECT_EQ(request->CredentialUser(), "");
  EXPECT_EQ(request->CredentialPassword(), "");
  EXPECT_EQ(request->BodyStream(), nullptr);
  EXPECT_EQ(request->LinkedSession(), nullptr);
  EXPECT_TRUE(request->ParamList().Empty());
  EXPECT_EQ(request->ReceivedCookies().Count(), 0);
  // The request header defaults still apply.
  EXPECT_EQ(request->Accept(), "text/html, */*");
}

TEST(HTTPRequestInfo, DecodeParams) {
  struct Case {
    const char* Text;
    std::vector<std::string> Lines;
  };
  // Splitting on '&' keeps empty fields at the front and in the middle but not after a trailing
  // '&'. A literal '+' becomes a blank, and escapes are decoded after the split, so an encoded '&'
  // or '=' stays inside its line. "%zz" is dropped, leaving "p=1".
  const Case cases[] = {
      {"a=1&b=two+words&c=%41%42", {"a=1", "b=two words", "c=AB"}},
      {"&a=1&&b=2&", {"", "a=1", "", "b=2"}},
      {"", {}},
      {"&", {""}},
      // An encoded plus stays a plus; encoded separators stay inside the line.
      {"x=%2B%26y", {"x=+&y"}},
      {"eq=a%3Db", {"eq=a=b"}},
      {"p=%zz1", {"p=1"}},
      {"n=1&n=2&n=", {"n=1", "n=2", "n="}},
      {"=v&k=", {"=v", "k="}},
      {"plain", {"plain"}},
  };
  auto request = NewComponent<TKvHTTPRequestInfo>();
  // One request serves every case; each call replaces the list.
  for (const Case& c : cases) {
    request->DecodeParams(c.Text);
    EXPECT_EQ(Lines(request->ParamList()), c.Lines) << c.Text;
  }
}

TEST(HTTPRequestInfo, DecodedParamsReadByNameAndChangeOnce) {
  auto request = NewComponent<TKvHTTPRequestInfo>();
  // The stale line is replaced, OnChange fires once for the whole decode, Values ignores the
  // name's case, and the first of two "n" wins.
  request->ParamList().Add("stale");
  int changes = 0;
  request->ParamList().OnChange = [&](rtl::StringList&) { ++changes; };
  request->DecodeParams("name=J+Doe&n=1&n=2");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(request->ParamList().Count(), 3);
  EXPECT_EQ(request->ParamList().Values("NAME"), "J Doe");
  EXPECT_EQ(request->ParamList().Values("n"), "1");
}

// Names match whole and without regard to case; prefixes, extensions of a name and PATCH give
// mkUnknown.
TEST(HTTPRequestInfo, MethodKindOf) {
  struct Case {
    const char* Method;
    TKvHTTPMethodKind Kind;
  };
  const Case cases[] = {
      {"HEAD", TKvHTTPMethodKind::mkHead},       {"GET", TKvHTTPMethodKind::mkGet},
      {"POST", TKvHTTPMethodKind::mkPost},       {"DELETE", TKvHTTPMethodKind::mkDelete},
      {"PUT", TKvHTTPMethodKind::mkPut},         {"TRACE", TKvHTTPMethodKind::mkTrace},
      {"OPTIONS", TKvHTTPMethodKind::mkOptions}, {"get", TKvHTTPMethodKind::mkGet},
      {"UNKNOWN", TKvHTTPMethodKind::mkUnknown}, {"FOO", TKvHTTPMethodKind::mkUnknown},
      {"", TKvHTTPMethodKind::mkUnknown},        {"GETX", TKvHTTPMethodKind::mkUnknown},
      {"GE", TKvHTTPMethodKind::mkUnknown},      {"PATCH", TKvHTTPMethodKind::mkUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(MethodKindOf(c.Method), c.Kind) << c.Method;
}

TEST(HTTPRequestInfo, PeerAddressOfAConnectionWithoutSocketIsEmpty) {
  EXPECT_EQ(PeerAddressOf(nullptr), "");
  auto connection = NewComponent<TKvTCPConnection>();
  EXPECT_EQ(PeerAddressOf(connection.get()), "");
  // A socket handler that never opened has no binding yet.
  auto handler = NewComponent<TKvIOHandlerStack>();
  connection->SetIOHandler(handler.get());
  EXPECT_EQ(PeerAddressOf(connection.get()), "");
  // The handler was declared after the connection, so it is destroyed first and is detached before
  // that.
  connection->SetIOHandler(nullptr);
}

TEST(HTTPRequestInfo, PeerAddressOfAnAcceptedConnection) {
  // The inner block destroys every socket object before ReleaseStack runs.
  TKvStack::AcquireStack();
  {
    TKvSocketHandle listener;
    listener.SetIP("127.0.0.1");
    listener.AllocateOSSocket();
    // Port() read after binding gives the client the port it connects to.
    listener.BindToAddress();
    listener.ListenWithQueue(1);

    auto client = NewComponent<TKvIOHandlerStack>();
    client->SetHost("127.0.0.1");
    client->SetPort(listener.Port());
    client->OpenIO();
    auto accepted = NewComponent<TKvIOHandlerStack>();
    accepted->OpenIO();
    // AcceptFrom takes the client's connection from the listener's queue of one.
    ASSERT_TRUE(accepted->SocketBinding()->AcceptFrom(listener));

    auto connection = NewComponent<TKvTCPConnection>();
    connection->SetIOHandler(accepted.get());
    // The accepted side's peer is the client's loopback address.
    EXPECT_EQ(PeerAddressOf(connection.get()), "127.0.0.1");
    connection->SetIOHandler(nullptr);
  }
  TKvStack::ReleaseStack();
}

}  // namespace
}  // namespace kiv
