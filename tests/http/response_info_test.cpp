/*
 * Tests the HTTP response object by sending through a recording handler that never touches a
 * socket, then comparing the captured bytes with expected heads and bodies. One loopback case does
 * the same over a real socket. The fixture rebuilds the handler, connection context and response
 * through Renew, so each table case starts with no header sent. The cases cover status texts,
 * defaults, the order of head lines, scrubbing of line ends, HEAD requests, stream ownership,
 * length framing, chunked bodies, the Date line, and file replies typed through a MIME table.
 */
#include "http/response_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/text_helpers.h"
#include "http/internet_date.h"
#include "http/mime_table.h"
#include "io/socket_io_handler.h"
#include "net/socket_handle.h"
#include "runtime/component.h"
#include "server/connection.h"
#include "support/http_wire.h"
#include "support/loopback_client.h"

namespace kiv {
namespace {

// A connection end that only records what is sent, one entry per write, each
// without its Date line (which every head carries) so that it compares byte for
// byte; Dates keeps those lines.
class TRecordingHandler : public TKvIOHandler {
 public:
  using TKvIOHandler::TKvIOHandler;

  // The input-side overrides do nothing and report nothing read, so this handler only collects
  // output and never waits on a peer.
  std::int32_t FillFromSource(bool, std::int32_t, bool) override { return 0; }
  void ProbeDisconnect(bool, bool) override {}
  void PollSource(std::int32_t) override {}
  // The base SendDirect runs first so the base handler keeps its own behaviour. If WithoutDate
  // shortened the text, a Date line was removed, so the untouched write is also kept for the date
  // tests.
  void SendDirect(TBytes& VBytes) override {
    TKvIOHandler::SendDirect(VBytes);
    const std::string write(VBytes.begin(), VBytes.end());
    Writes.push_back(test::WithoutDate(write));
    if (Writes.back().size() != write.size()) Dates.push_back(write);
  }

  // Joins every write in order, giving the byte stream a client would read however the response
  // split it.
  std::string Wire() const {
    std::string all;
    for (const std::string& write : Writes) all += write;
    return all;
  }

  std::vector<std::string> Writes;
  std::vector<std::string> Dates;  // the writes that carried a Date line, whole
};

// Tells when it is freed.
class TWatchedStream : public rtl::MemoryStream {
 public:
  // VFreed must outlive the stream, because the destructor writes through it.
  TWatchedStream(std::string_view AText, bool* VFreed) : Freed_(VFreed) {
    TextToStream(*this, AText);
  }
  // Setting the flag here lets a test see whether the response deleted a stream it was given.
  ~TWatchedStream() override { *Freed_ = true; }

 private:
  bool* Freed_;
};

class HTTPResponseInfo : public ::testing::Test {
 protected:
  void SetUp() override { Renew(); }
  void TearDown() override { Drop(); }

  // A fresh handler, connection and response, for one more case.
  void Renew() {
    // The previous objects go first, so no old response or connection points at a handler being
    // replaced.
    Drop();
    handler = NewComponent<TRecordingHandler>();
    handler->OpenIO();
    auto connection = NewComponent<TKvTCPConnection>();
    // The connection gets only the raw pointer; the fixture keeps ownership of the handler.
    connection->SetIOHandler(handler.get());
    context = std::make_unique<TKvContext>(std::move(connection), nullptr, nullptr);
    response = NewComponent<TKvHTTPResponseInfo>(context->Connection(), nullptr);
  }
  // The response refers to the connection and the connection to the handler, so they are freed
  // from the response end back to the handler.
  void Drop() {
    response.reset();
    context.reset();
    handler.reset();
  }

  std::unique_ptr<TRecordingHandler> handler;
  std::unique_ptr<TKvContext> context;
  std::unique_ptr<TKvHTTPResponseInfo> response;
};

TEST_F(HTTPResponseInfo, StatusTable) {
  struct Case {
    std::int32_t Code;
    const char* Text;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method not allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity To Long"},
      {414, "Request-URI Too Long. 256 Chars max"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {426, "Upgrade Required"},
      {431, "Request Header Fields Too Large"},
      {101, "Switching Protocols"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway timeout"},
      {505, "HTTP version not supported"},
      {402, "Unknown Response Code"},
      {0, "Unknown Response Code"},
      {-200, "Unknown Response Code"},
      {299, "Unknown Response Code"},
      {506, "Unknown Response Code"},
  };
  // A fresh response for each code, so a 404 tried earlier cannot leave the close flag set for
  // later codes.
  for (const Case& c : cases) {
    auto fresh = NewComponent<TKvHTTPResponseInfo>(context->Connection(), nullptr);
    fresh->SetStatusCode(c.Code);
    EXPECT_EQ(fresh->StatusCode(), c.Code);
    EXPECT_EQ(fresh->StatusText(), c.Text) << c.Code;
    // Only "Not Found" decides the connection's fate.
    EXPECT_EQ(fresh->CloseAfterReply(), c.Code == 404) << c.Code;
    // The Connection value follows the close flag: "close" for 404 and empty otherwise, because no
    // case here set the flag directly.
    EXPECT_EQ(fresh->Connection(), c.Code == 404 ? "close" : "") << c.Code;
  }
}

// ContentLength -1 stands for no length set, and OwnsReplyStream true means a stream handed over
// is deleted by the response.
TEST_F(HTTPResponseInfo, Defaults) {
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->StatusText(), "OK");
  EXPECT_EQ(response->ContentType(), "text/html");
  EXPECT_EQ(response->Server(), "Kiv/10.1.5");
  EXPECT_EQ(response->ContentLength(), -1);
  EXPECT_TRUE(response->OwnsReplyStream());
  EXPECT_FALSE(response->CloseAfterReply());
  EXPECT_FALSE(response->HeaderSent());
  EXPECT_FALSE(response->HeadRequest());
  EXPECT_FALSE(response->RawHeaderLines().FoldOnWrite());
  EXPECT_EQ(response->TargetConnection(), context->Connection());
  EXPECT_EQ(response->Connection(), "");
}

// Status line, header lines in build order, cookie lines, the empty line: all in
// the first write; the body in writes of its own.
TEST_F(HTTPResponseInfo, HeadBytesAndOrder) {
  struct Case {
    const char* Name;
    std::function<void(TKvHTTPResponseInfo&)> Setup;
    std::string Head;
    std::string Body;
  };
  const std::string page = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";
  // Each case gives a setup, the exact first write, and the body expected after it. An empty Body
  // means only the head is checked.
  const Case cases[] = {
      {"text body", [](TKvHTTPResponseInfo& r) { r.SetReplyText("abc"); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
       "Server: Kiv/10.1.5\r\n\r\n",
       "abc"},
      {"close",
       [](TKvHTTPResponseInfo& r) {
         // An explicit close adds the Connection line right after the status line.
         r.SetCloseAfterReply(true);
         r.SetReplyText("abc");
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 3\r\nServer: Kiv/10.1.5\r\n\r\n",
       "abc"},
      {"keep-alive",
       [](TKvHTTPResponseInfo& r) {
         r.SetCloseAfterReply(false);
         r.SetReplyText("abc");
       },
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
       "Content-Length: 3\r\nServer: Kiv/10.1.5\r\n\r\n",
       "abc"},
      {"not found",
       [](TKvHTTPResponseInfo& r) {
         r.SetStatusCode(404);
         r.SetReplyText("gone");
       },
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 4\r\nServer: Kiv/10.1.5\r\n\r\n",
       "gone"},
      {"redirect without a length: only a close can end it",
       [](TKvHTTPResponseInfo& r) {
         // Neither a length nor a close is set, yet the expected head says close, because nothing
         // else could mark where this reply ends.
         r.SetStatusCode(302);
         r.SetLocation("http://h/x");
       },
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Server: Kiv/10.1.5\r\nLocation: http://h/x\r\n\r\n",
       ""},
      {"no content needs no length",
       [](TKvHTTPResponseInfo& r) {
         // 204 gets no Content-Length, and its keep-alive is not overridden.
         r.SetStatusCode(204);
         r.SetCloseAfterReply(false);
       },
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
       "Server: Kiv/10.1.5\r\n\r\n",
       ""},
      {"length set by the handler",
       [](TKvHTTPResponseInfo& r) {
         // A length set by the handler is kept (5) even though the text is only 3 bytes, so it is
         // not recomputed from the text.
         r.SetContentLength(5);
         r.SetReplyText("abc");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
       "Server: Kiv/10.1.5\r\n\r\n",
       "abc"},
      {"custom headers, dates and cookies",
       [](TKvHTTPResponseInfo& r) {
         r.SetCacheControl("no-cache");
         r.CustomHeaders().Add("X-One: 1");
         r.CustomHeaders().Add("X-Two: 2");
         r.SetLastModified(rtl::EncodeDate(1994, 11, 6) + rtl::EncodeTime(8, 49, 37, 0));
         // An empty Server or Content-Type leaves that line out entirely. Last-Modified is written
         // as an HTTP date in GMT, and cookies follow the custom headers.
         r.SetServer("");
         r.SetContentType("");
         TKvServerCookie& a = r.CookiesToSet().NewServerCookie();
         a.SetName("KVHTTPSESSIONID");
         a.SetValue("abc");
         a.SetPath("/");
         TKvServerCookie& b = r.CookiesToSet().NewServerCookie();
         b.SetName("b");
         b.SetValue("2");
         r.SetReplyText("x");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nCache-control: no-cache\r\nX-One: 1\r\n"
       "X-Two: 2\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Set-Cookie: KVHTTPSESSIONID=abc; path=/\r\nSet-Cookie: b=2\r\n\r\n",
       "x"},
      {"challenge replaces the body and its length",
       [](TKvHTTPResponseInfo& r) {
         // The realm sets 401 and the default page; the 49 in the expected length is the byte
         // count of page, so text set afterwards is still replaced.
         r.SetBasicRealm("x");
         r.SetReplyText("a longer body than the page would be, set before the challenge");
       },
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nContent-Length: 49\r\n"
       "Server: Kiv/10.1.5\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
       page},
      {"challenge without body", [](TKvHTTPResponseInfo& r) { r.SetBasicRealm("Staff only"); },
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nServer: Kiv/10.1.5\r\n"
       "WWW-Authenticate: Basic realm=\"Staff only\"\r\nContent-Length: 49\r\n\r\n",
       page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Renew();
    c.Setup(*response);
    // SendHeader alone writes the whole head in one write; the body leaves only on SendBody.
    response->SendHeader();
    EXPECT_TRUE(response->HeaderSent());
    ASSERT_EQ(handler->Writes.size(), 1u);
    EXPECT_EQ(handler->Writes[0], c.Head);
    // Cases with no body skip SendBody, so only the head write is compared.
    if (!c.Body.empty()) {
      response->SendBody();
      EXPECT_EQ(handler->Wire(), c.Head + c.Body);
    }
  }
}

TEST_F(HTTPResponseInfo, HeaderWrittenOnlyOnce) {
  response->SendHeader();
  const std::string sent = handler->Wire();
  try {
    // The second call must throw, and the check after the catch shows it wrote nothing before
    // throwing.
    response->SendHeader();
    FAIL() << "no exception";
  } catch (const EKvHTTPHeaderAlreadyWritten& e) {
    EXPECT_EQ(e.Message(), "Header has already been written.");
  }
  EXPECT_EQ(handler->Wire(), sent);
}

// Values that carry line ends must not end the header block or add lines of their
// own; ordinary values pass untouched.
TEST_F(HTTPResponseInfo, LineEndsInsideValuesCannotSplitTheHead) {
  // Each CR or LF becomes one space, so "OK\r\nX-Status" goes out as "OK  X-Status", with two
  // spaces.
  response->SetStatusText("OK\r\nX-Status: injected");
  response->SetContentType("text/html\r\nX-Type: injected");
  response->SetLocation("/next\n\nbody");
  // Four line-end bytes become four spaces. The empty entry added next produces no line at all,
  // and the NUL byte also becomes a space.
  response->CustomHeaders().Add("X-A: 1\r\n\r\n<html>");
  response->CustomHeaders().Add("");
  response->CustomHeaders().Add(std::string("X-Nul: a\0b", 10));
  TKvServerCookie& cookie = response->CookiesToSet().NewServerCookie();
  cookie.SetName("c");
  cookie.SetValue("v\r\nX-Cookie: injected");
  response->SetReplyText("abc");
  // SendBody without a prior SendHeader sends the head itself first.
  response->SendBody();

  // A text body leaves in the head's write.
  ASSERT_EQ(handler->Writes.size(), 1u);
  // The expected order is status line, type, length, custom headers, Server, Location, then
  // cookies.
  EXPECT_EQ(handler->Writes[0],
            "HTTP/1.1 200 OK  X-Status: injected\r\n"
            "Content-Type: text/html  X-Type: injected\r\n"
            "Content-Length: 3\r\n"
            "X-A: 1    <html>\r\n"
            "X-Nul: a b\r\n"
            "Server: Kiv/10.1.5\r\n"
            "Location: /next  body\r\n"
            "Set-Cookie: c=v  X-Cookie: injected\r\n"
            "\r\n"
            "abc");
}

// For each kind of body, a HEAD reply must equal the GET head, Content-Length included, with no
// body. The text is cleared and the stream released afterwards.
TEST_F(HTTPResponseInfo, HeadRequestSendsTheGetHeaderAndNoBody) {
  struct Case {
    const char* Name;
    std::function<void(TKvHTTPResponseInfo&, bool*)> Setup;
  };
  const Case cases[] = {
      {"text", [](TKvHTTPResponseInfo& r, bool*) { r.SetReplyText("hello"); }},
      {"stream", [](TKvHTTPResponseInfo& r,
                    bool* freed) { r.SetReplyStream(new TWatchedStream("stream body", freed)); }},
      {"nothing", [](TKvHTTPResponseInfo&, bool*) {}},
      {"challenge", [](TKvHTTPResponseInfo& r, bool*) { r.SetBasicRealm("r"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    bool freed = false;
    Renew();
    c.Setup(*response, &freed);
    response->SendBody();
    const std::string get_wire = handler->Wire();
    // Cuts after the first blank line; the +4 keeps that blank line in the head.
    const std::string get_head = get_wire.substr(0, get_wire.find("\r\n\r\n") + 4);

    // A second Renew gives a new handler, so the HEAD writes are counted apart from the GET ones.
    Renew();
    response->SetHeadRequest(true);
    c.Setup(*response, &freed);
    response->SendBody();
    ASSERT_EQ(handler->Writes.size(), 1u);
    EXPECT_EQ(handler->Writes[0], get_head);
    EXPECT_TRUE(response->ReplyText().empty());
    EXPECT_EQ(response->ReplyStream(), nullptr);
  }
}

TEST_F(HTTPResponseInfo, StreamBodies) {
  bool freed = false;
  auto* stream = new TWatchedStream("0123456789", &freed);
  // The position is moved to 4 to show that the response sends from the start and measures the
  // whole stream.
  stream->SetPosition(4);
  response->SetReplyStream(stream);
  response->SendBody();
  // The length is the whole stream's and the body starts at its beginning; a
  // small one leaves with the head.
  ASSERT_EQ(handler->Writes.size(), 1u);
  EXPECT_NE(handler->Writes[0].find("\r\nContent-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(handler->Writes[0].ends_with("\r\n\r\n0123456789")) << handler->Writes[0];
  // The owned stream is deleted once sent, and the pointer is cleared.
  EXPECT_TRUE(freed);
  EXPECT_EQ(response->ReplyStream(), nullptr);

  // A large one goes on in blocks of the send buffer's size.
  Renew();
  const std::string large(100000, 'x');
  response->SetReplyStream(new TWatchedStream(large, &freed));
  response->SendBody();
  // Four writes for 100000 bytes follows from the send buffer's size; changing that size changes
  // this count.
  EXPECT_EQ(handler->Writes.size(), 4u);
  EXPECT_EQ(handler->Wire().substr(handler->Wire().find("\r\n\r\n") + 4), large);
}

// A stream that cannot tell its size, as a producer of unknown length would be.
class TSizelessStream : public rtl::MemoryStream {
 public:
  explicit TSizelessStream(std::string_view AText) { TextToStream(*this, AText); }
  // -1 is the size the response takes as unknown, forcing chunking or a close.
  std::int64_t Size() override { return -1; }
};

// A body of unknown size goes in chunks where the client reads them, so the
// connection can stay open; elsewhere it runs to the close.
TEST_F(HTTPResponseInfo, StreamsOfUnknownSizeAreChunkedOrEndWithTheClose) {
  const std::string body(40000, 'y');
  // Chunking is used only when allowed; the second half of this test runs without it.
  response->SetChunkedAllowed(true);
  response->SetReplyStream(new TSizelessStream(body));
  response->SendBody();
  const std::string wire = handler->Wire();
  EXPECT_NE(wire.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
  EXPECT_FALSE(response->CloseAfterReply());
  // Take the chunks apart again.
  std::string_view rest = std::string_view(wire).substr(wire.find("\r\n\r\n") + 4);
  std::string joined;
  for (;;) {
    const std::size_t line_end = rest.find("\r\n");
    ASSERT_NE(line_end, std::string_view::npos);
    const std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
    rest.remove_prefix(line_end + 2);
    joined.append(rest.substr(0, size));
    // For the zero chunk, this CRLF is the one that ends the chunked body.
    ASSERT_EQ(rest.substr(size, 2), "\r\n");
    rest.remove_prefix(size + 2);
    if (size == 0) break;
  }
  EXPECT_EQ(joined, body);
  // Nothing may follow the final chunk.
  EXPECT_TRUE(rest.empty());

  // Without chunking allowed, the raw bytes run to the close, so the close flag is set and no
  // Transfer-Encoding line appears.
  Renew();
  response->SetReplyStream(new TSizelessStream("zz"));
  response->SendBody();
  EXPECT_TRUE(response->CloseAfterReply());
  EXPECT_TRUE(handler->Wire().ends_with("\r\n\r\nzz")) << handler->Wire();
  EXPECT_EQ(handler->Wire().find("Transfer-Encoding"), std::string::npos);
}

// Every answer says when it was made, as an HTTP date in GMT, unless the handler
// set its own Date.
TEST_F(HTTPResponseInfo, EveryHeadCarriesTheDate) {
  response->SetReplyText("a");
  response->SendBody();
  ASSERT_EQ(handler->Dates.size(), 1u);
  const std::string& head = handler->Dates[0];
  const std::size_t at = head.find("\r\nDate: ");
  ASSERT_NE(at, std::string::npos) << head;
  // at+8 skips "\r\nDate: ", which is 8 bytes; 29 is the length of a date such as "Sun, 06 Nov
  // 1994 08:49:37 GMT".
  const std::string value = head.substr(at + 8, 29);
  EXPECT_TRUE(value.ends_with(" GMT")) << value;
  // A positive result means the value parsed as an HTTP date.
  EXPECT_GT(InternetDateToLocal(value), 0) << value;

  Renew();
  response->CustomHeaders().SetHeaderValue("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  response->SetReplyText("a");
  response->SendBody();
  ASSERT_EQ(handler->Dates.size(), 1u);
  const std::string& own = handler->Dates[0];
  // Equal first and last positions mean only one Date line; the next check shows it is the
  // handler's own.
  EXPECT_EQ(own.find("Date: "), own.rfind("Date: ")) << own;
  EXPECT_NE(own.find("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos) << own;
}

TEST_F(HTTPResponseInfo, TextWinsOverStreamThatIsFreedOnlyWhenOwned) {
  for (const bool owned : {true, false}) {
    SCOPED_TRACE(owned);
    Renew();
    bool freed = false;
    auto stream = std::make_unique<TWatchedStream>("stream body", &freed);
    response->SetOwnsReplyStream(owned);
    // When owned, the response gets the only pointer through release. Otherwise the unique_ptr
    // keeps the stream and frees it only at the end of the iteration, so freed is still false at
    // the check.
    response->SetReplyStream(owned ? stream.release() : stream.get());
    response->SetReplyText("abc");
    response->SendBody();
    EXPECT_NE(handler->Writes.at(0).find("\r\nContent-Length: 3\r\n"), std::string::npos);
    EXPECT_EQ(handler->Writes.size(), 1u);
    // The last five bytes are the head's final CRLF and the text, so no stream bytes followed.
    EXPECT_EQ(handler->Wire().substr(handler->Wire().size() - 5), "\r\nabc");
    EXPECT_EQ(freed, owned);
    EXPECT_EQ(response->ReplyStream(), nullptr);
  }
}

// A body after a header without a length runs until the connection closes, so the
// response must close it, and say so.
TEST_F(HTTPResponseInfo, UnframedBodyClosesTheConnection) {
  // With no text or stream, the default page for the status is sent with a trailing CRLF and no
  // length, so keep-alive is overridden to close.
  response->SetCloseAfterReply(false);
  response->SendBody();
  EXPECT_EQ(handler->Wire(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Server: Kiv/10.1.5\r\n\r\n<HTML><BODY><B>200 OK</B></BODY></HTML>\r\n");
  EXPECT_TRUE(response->CloseAfterReply());

  Renew();
  response->SetCloseAfterReply(false);
  // The head leaves before any text exists, so it has no length. The later text then goes out as a
  // write of its own and still forces the close.
  response->SendHeader();
  response->SetReplyText("late body");
  response->SendBody();
  EXPECT_EQ(handler->Writes.at(1), "late body");
  EXPECT_TRUE(response->CloseAfterReply());

  Renew();
  response->SetCloseAfterReply(false);
  // Text gives a Content-Length, so the requested keep-alive stands.
  response->SetReplyText("framed");
  response->SendBody();
  EXPECT_FALSE(response->CloseAfterReply());
}

// A value that carries line breaks (a request parameter echoed into a header)
// stays inside its own header line on every path that writes one.
TEST_F(HTTPResponseInfo, NoValueAddsHeaderLinesOfItsOwn) {
  // The value would add a cookie line and end the head early if its line ends reached the wire.
  const std::string evil = "v\r\nSet-Cookie: evil=1\r\n\r\n<script>";
  const std::function<void(TKvHTTPResponseInfo&)> writers[] = {
      [&](TKvHTTPResponseInfo& r) { r.CustomHeaders().SetHeaderValue("X-Echo", evil); },
      [&](TKvHTTPResponseInfo& r) { r.CustomHeaders().Add("X-Echo: " + evil); },
      [&](TKvHTTPResponseInfo& r) { r.SetLocation(evil); },
      [&](TKvHTTPResponseInfo& r) { r.SetContentType(evil); },
      [&](TKvHTTPResponseInfo& r) { r.RawHeaderLines().SetHeaderValue("X-Echo", evil); },
  };
  // Each writer is a separate path into the head: header list by name, raw line, Location,
  // Content-Type, and the raw header lines.
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    SCOPED_TRACE(i);
    Renew();
    writers[i](*response);
    response->SetReplyText("x");
    response->SendHeader();
    const std::string& head = handler->Writes.at(0);
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\n<script>"), std::string::npos) << head;
    // The only blank line may be the one ending the head.
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
  }
}

// The head is copied a word at a time: a bad byte is caught at every place
// of a value of every length, whole words, their overlap and short values alike.
TEST_F(HTTPResponseInfo, ABadByteBecomesASpaceWhereverItIs) {
  // Lengths 1 to 19 at every position give 190 places, times three bad bytes, for 570 cases.
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char bad : {'\r', '\n', '\0'}) {
        SCOPED_TRACE(testing::Message() << length << " " << at << " " << int{bad});
        Renew();
        std::string value(length, 'a');
        value[at] = bad;
        response->SetLocation(value);
        response->SendHeader();
        // The expected value has a space where the bad byte was.
        value[at] = ' ';
        EXPECT_NE(handler->Writes.at(0).find("\r\nLocation: " + value + "\r\n"), std::string::npos)
            << handler->Writes.at(0);
      }
    }
  }
}

TEST_F(HTTPResponseInfo, LongCustomHeadersGoOutUnfolded) {
  std::string value;
  for (int i = 0; i < 40; ++i) value += "item" + std::to_string(i) + ", ";
  response->CustomHeaders().SetHeaderValue("X-List", value);
  // The long value is split into more than one entry in the list, yet the check below requires
  // that no line sent begins with a space.
  ASSERT_GT(response->CustomHeaders().Count(), 1) << "folded in the list";
  response->SendHeader();
  const std::string& head = handler->Writes.at(0);
  EXPECT_EQ(head.find("\r\n "), std::string::npos) << head;
  EXPECT_NE(head.find("item0, item1,"), std::string::npos);
  EXPECT_NE(head.find("item39"), std::string::npos);
}

TEST_F(HTTPResponseInfo, NoConnectionRaisesBeforeAnythingIsSent) {
  // With a null connection, SendHeader throws EKvNotConnected and the header stays marked as
  // unsent.
  auto detached = NewComponent<TKvHTTPResponseInfo>(nullptr, nullptr);
  EXPECT_THROW(detached->SendHeader(), EKvNotConnected);
  EXPECT_FALSE(detached->HeaderSent());
}

// A file with known bytes in a directory of its own, removed afterwards.
class HTTPResponseFileReply : public HTTPResponseInfo {
 protected:
  void SetUp() override {
    HTTPResponseInfo::SetUp();
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dir_template[] = "/tmp/kiv_response_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir = dir_template;
    file = dir + "/page.kiv";
    // The explicit length 12 keeps the embedded NUL; built from a plain string literal, the text
    // would stop there.
    std::ofstream(file, std::ios::binary) << std::string("file\0bytes\r\n", 12);
    table = std::make_unique<TKvMimeTable>(false, "");
    table->AddMapping("kiv", "application/x-kiv");
    // The response keeps a raw pointer. The fixture's TearDown frees the response before the
    // member table is destroyed.
    response->SetContentTypeTable(table.get());
  }
  void TearDown() override {
    // The file goes before the directory, because rmdir removes only empty directories.
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
    HTTPResponseInfo::TearDown();
  }

  std::string dir;
  std::string file;
  std::unique_ptr<TKvMimeTable> table;
};

TEST_F(HTTPResponseFileReply, TypeFromTheTableLengthAndBytes) {
  response->SetContentType("");
  response->SetReplyText("not sent: the file is the body");
  // The return value is the count of body bytes sent. The empty type is filled from the table by
  // the file's extension, and the text set above is dropped.
  EXPECT_EQ(response->SendFileReply(*context, file), 12u);
  EXPECT_EQ(handler->Writes.at(0),
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-kiv\r\nContent-Length: 12\r\n"
            "Server: Kiv/10.1.5\r\n\r\n");
  EXPECT_EQ(handler->Wire().substr(handler->Writes[0].size()), std::string("file\0bytes\r\n", 12));
  EXPECT_TRUE(response->ReplyText().empty());
}

TEST_F(HTTPResponseFileReply, TypeKeptOrDefaulted) {
  // A type already set stays; without a table an empty one is the generic type.
  EXPECT_EQ(response->SendFileReply(*context, file), 12u);
  EXPECT_EQ(response->ContentType(), "text/html");

  // Renew gives a response with no table set, since only SetUp attaches one, so an empty type
  // falls back to the generic one.
  Renew();
  response->SetContentType("");
  response->SendFileReply(*context, file);
  EXPECT_EQ(response->ContentType(), "application/octet-stream");
}

TEST_F(HTTPResponseFileReply, HeadSendsTheLengthOnly) {
  response->SetHeadRequest(true);
  // For HEAD no body bytes are sent, so the result is 0, while the head still states the file's 12
  // bytes.
  EXPECT_EQ(response->SendFileReply(*context, file), 0u);
  ASSERT_EQ(handler->Writes.size(), 1u);
  EXPECT_NE(handler->Writes[0].find("\r\nContent-Length: 12\r\n"), std::string::npos);
}

TEST_F(HTTPResponseFileReply, MissingFileOrDirectoryFailsBeforeWriting) {
  // Both a missing path and a directory must raise the stream error before any byte is written.
  for (const std::string& name : {dir + "/missing.kiv", dir}) {
    SCOPED_TRACE(name);
    try {
      response->SendFileReply(*context, name);
      FAIL() << "no exception";
    } catch (const rtl::EStreamError& e) {
      // rfind with start 0 returning 0 tests that the message begins with this prefix.
      EXPECT_EQ(std::string(e.Message()).rfind("Cannot open file \"" + name + "\". ", 0), 0u)
          << e.Message();
    }
    EXPECT_FALSE(response->HeaderSent());
    EXPECT_TRUE(handler->Writes.empty());
  }
}

// The same reply through a real socket: what the client reads is exactly the head
// and the file.
TEST(HTTPResponseInfoLoopback, FileReplyReachesTheClient) {
  // The inner block makes every socket object go out of scope before the stack is released.
  TKvStack::AcquireStack();
  {
    TKvSocketHandle listener;
    listener.SetIP("127.0.0.1");
    listener.AllocateOSSocket();
    listener.BindToAddress();
    listener.ListenWithQueue(1);
    // The client connects to the port the listener reports after binding.
    test::LoopbackClient client("127.0.0.1", listener.Port());
    ASSERT_TRUE(client.Connected());
    auto accepted = NewComponent<TKvIOHandlerStack>();
    accepted->OpenIO();
    // AcceptFrom takes the client's pending connection off the listener.
    ASSERT_TRUE(accepted->SocketBinding()->AcceptFrom(listener));
    auto connection = NewComponent<TKvTCPConnection>();
    // Ownership of the handler moves to the connection, which frees it.
    connection->SetIOHandler(accepted.release());
    connection->SetOwnsHandler(true);
    TKvContext context(std::move(connection), nullptr, nullptr);

    char dir_template[] = "/tmp/kiv_response_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string file = dir + "/big.gif";
    // Larger than one send chunk, so the body leaves in several writes.
    std::string bytes(100000, '\0');
    // i*7 narrowed to char gives bytes of many values, NUL among them, so the body is binary.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary) << bytes;

    TKvMimeTable table(false, "");
    table.AddMapping("gif", "image/gif");
    auto response = NewComponent<TKvHTTPResponseInfo>(context.Connection(), nullptr);
    response->SetContentTypeTable(&table);
    // The empty type lets the table choose image/gif from the extension.
    response->SetContentType("");
    response->SetCloseAfterReply(true);
    EXPECT_EQ(response->SendFileReply(context, file), bytes.size());
    // Closing the server side lets the client's read of everything end at end of stream.
    context.Connection()->CloseConnection(false);

    // WithoutDate strips the Date line, so the head compares byte for byte.
    EXPECT_EQ(test::WithoutDate(client.ReceiveAll()),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: image/gif\r\n"
              "Content-Length: 100000\r\nServer: Kiv/10.1.5\r\n\r\n" +
                  bytes);
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
  }
  // Pairs with AcquireStack at the top of the test.
  TKvStack::ReleaseStack();
}

}  // namespace
}  // namespace kiv
