/*
 * Exercises a static file handler rooted in a temporary folder built fresh by Fixture. Most
 * requests go through an in-memory request cycle, where Ask sends one request and SplitResponses
 * cuts the answer, and Check compares it with a table Row. The rows cover path resolution and
 * refusals, conditional requests, byte ranges, precompressed siblings and compression on the fly,
 * listings, a mount prefix, uploads and Basic credentials. The last tests repeat some of this
 * against a real server on loopback, including a cut upload and the timing of a body sent after
 * its head.
 */
#include "http/file_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "http/coded_body.h"
#include "http/memory_cycle.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/wait.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Thu, 02 Jan 2020 03:04:05 GMT: long past, so the date is a strong validator.
constexpr std::time_t kModified = 1577934245;
// The same instant as kModified in HTTP date form; the "03:04:04" dates used below are one second
// earlier.
constexpr const char* kModifiedText = "Thu, 02 Jan 2020 03:04:05 GMT";

// A small folder made for the test, and a file beside it that must stay out of reach.
class Fixture {
 public:
  // mkdtemp fills in the XXXXXX in place, so the pattern needs a writable buffer, and each Fixture
  // gets a folder of its own. outside.txt sits one level above root_, where link-out reaches it by
  // a relative path and link-absolute by a full one.
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kiv_files_XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    root_ = base_ / "root";
    Write("outside.txt", "top secret");
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "plain");
    fs::create_directories(root_ / ".git");
    Write("root/a.txt", "hello world\n");
    Write("root/empty.txt", "");
    Write("root/sub/index.html", "<p>sub</p>");
    Write("root/.secret", "hidden");
    Write("root/.git/config", "hidden");
    Write("root/style.css", "body{}");
    Write("root/style.css.gz", "GZ-BYTES");
    Write("root/style.css.br", "BR-BYTES");
    Write("root/only-gz.js", "js");
    Write("root/only-gz.js.gz", "GZ-JS");
    Write("root/x<y>&\"z\".txt", "odd");
    big_.resize(100000);
    // The letters cycle a..z, so any slice shows its offset; for example, byte 1000 is 'm', since
    // 1000 % 26 = 12.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    Write("root/big.bin", big_);
    fs::create_symlink("a.txt", root_ / "link-in");
    fs::create_symlink("../outside.txt", root_ / "link-out");
    fs::create_symlink(base_ / "outside.txt", root_ / "link-absolute");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
    // Both the access and the modification time are set to kModified, which fixes Last-Modified
    // and the If-*-Since results for a.txt.
    const timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0);
  }
  // Removes the whole base folder, including outside.txt and anything a test uploaded.
  ~Fixture() { fs::remove_all(base_); }

  std::string Root() const { return root_.string(); }
  const std::string& Big() const { return big_; }

 private:
  // Paths are relative to base_, so only names starting with "root/" end up inside the served
  // root.
  void Write(const std::string& ARelative, const std::string& AText) {
    std::ofstream(base_ / ARelative, std::ios::binary) << AText;
  }

  fs::path base_;
  fs::path root_;
  std::string big_;
};

class FileHandlerTest : public ::testing::Test {
 protected:
  // Every method reaches the handler: OnCommandOther reuses the GET callback for POST, PUT and
  // DELETE. OnCreateBodyStream lets the handler supply the stream an upload body is written into.
  // The callbacks call the handler through the `files` member, so replacing that member later
  // changes which handler answers.
  void SetUp() override {
    files = std::make_unique<TKvHTTPFileHandler>(fixture.Root());
    server = NewComponent<test::MemoryCycleServer>();
    server->SetKeepAlive(true);
    server->OnCommandGet = [this](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                                  TKvHTTPResponseInfo& AResponse) {
      files->CommandGet(AContext, ARequest, AResponse);
    };
    server->OnCommandOther = server->OnCommandGet;
    server->OnCreateBodyStream = [this](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                                        std::unique_ptr<rtl::Stream>& VStream) {
      files->CreateBodyStream(AContext, ARequest, VStream);
    };
  }

  // One request (method, target and extra header lines) and its response.
  test::WireResponse Ask(const std::string& AMethod, const std::string& ATarget,
                         const std::string& AHeaders = "") {
    // The flag marks the response as a HEAD response, whose announced Content-Length is not
    // followed by a body.
    const auto responses = test::SplitResponses(
        server->Serve(AMethod + " " + ATarget + " HTTP/1.1\r\nHost: h\r\n" + AHeaders + "\r\n"),
        {AMethod == "HEAD"});
    EXPECT_EQ(responses.size(), 1u) << ATarget;
    // An empty response on a count mismatch lets the caller's checks fail instead of indexing past
    // the end.
    return responses.empty() ? test::WireResponse{} : responses[0];
  }

  // Returns the value of the named header, or an empty string if the header is absent.
  std::string HeaderOf(const test::WireResponse& AResponse, const std::string& AName) {
    const std::size_t at = AResponse.Head.find("\r\n" + AName + ": ");
    if (at == std::string::npos) return {};
    // Skips the leading "\r\n", the name and ": "; for "ETag" that is 2 + 4 + 2 = 8 characters
    // past `at`.
    const std::size_t start = at + AName.size() + 4;
    return AResponse.Head.substr(start, AResponse.Head.find("\r\n", start) - start);
  }

  Fixture fixture;
  std::unique_ptr<TKvHTTPFileHandler> files;
  std::unique_ptr<test::MemoryCycleServer> server;
};

// A request, the status it gets, header lines the answer has and has not, and
// its body ("*": not compared).
struct Row {
  std::string method, target, headers;
  int status;
  std::vector<std::string> has, lacks;
  std::string body;
};

// A lacked header is searched as "\r\n" + name + ":", so it must be absent as a line of its own;
// the name may still appear inside some other header's value.
void Check(const Row& ARow, const test::WireResponse& AResponse) {
  const std::string what = ARow.method + " " + ARow.target + " " + ARow.headers;
  EXPECT_EQ(AResponse.Status, ARow.status) << what << "\n" << AResponse.Head;
  for (const std::string& line : ARow.has) EXPECT_TRUE(AResponse.Has(line)) << what << ": " << line;
  for (const std::string& name : ARow.lacks) {
    EXPECT_EQ(AResponse.Head.find("\r\n" + name + ":"), std::string::npos) << what << ": " << name;
  }
  if (ARow.body != "*") {
    EXPECT_EQ(AResponse.Body, ARow.body) << what;
  }
}

// Encoded dot segments, an encoded "/" or "\", an encoded NUL and a malformed escape all get 400,
// just as a literal ".." does. A link whose target stays inside the root is followed, while links
// leaving it get 403. Hidden names get 404 as if missing, the pipe gets 403, and methods other
// than GET and HEAD get 405 with an Allow header.
TEST_F(FileHandlerTest, PathsStayInsideTheRoot) {
  const std::string page403 = "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>";
  const std::string page400 = "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>";
  const Row rows[] = {
      {"GET",
       "/a.txt",
       "",
       200,
       {"Content-Type: text/plain; charset=utf-8", "Content-Length: 12", "Accept-Ranges: bytes",
        std::string("Last-Modified: ") + kModifiedText},
       {"Content-Encoding", "Vary"},
       "hello world\n"},
      {"HEAD", "/a.txt", "", 200, {"Content-Length: 12"}, {}, ""},
      {"GET", "http://h/a.txt", "", 200, {}, {}, "hello world\n"},  // absolute form
      {"GET", "/a.txt?x=1#f", "", 200, {}, {}, "hello world\n"},
      {"GET", "/%61.txt", "", 200, {}, {}, "hello world\n"},
      {"GET", "/empty.txt", "", 200, {"Content-Length: 0"}, {}, ""},
      {"GET", "/missing.txt", "", 404, {"Content-Type: text/html"}, {"ETag"}, "*"},
      {"GET", "/a.txt/", "", 404, {}, {}, "*"},
      {"GET", "/sub/", "", 200, {"Content-Type: text/html; charset=utf-8"}, {}, "<p>sub</p>"},
      {"GET", "/sub", "", 301, {"Location: /sub/"}, {}, "*"},
      {"GET", "/sub?a=%20", "", 301, {"Location: /sub/?a=%20"}, {}, "*"},
      {"GET", "//sub", "", 301, {"Location: /sub/"}, {}, "*"},  // never "//sub/": a host
      {"GET", "/", "", 403, {}, {}, page403},                   // no index, no listing
      {"GET", "/plain/", "", 403, {}, {}, page403},
      // Leaving the root, or looking as if it might.
      {"GET", "/../outside.txt", "", 400, {}, {}, page400},
      {"GET", "/sub/../a.txt", "", 400, {}, {}, page400},
      {"GET", "/./a.txt", "", 400, {}, {}, page400},
      {"GET", "/%2e%2e/outside.txt", "", 400, {}, {}, page400},
      {"GET", "/sub/..%2f..%2foutside.txt", "", 400, {}, {}, page400},
      {"GET", "/sub%2findex.html", "", 400, {}, {}, page400},
      {"GET", "/sub%5cindex.html", "", 400, {}, {}, page400},
      {"GET", "/a.txt%00.png", "", 400, {}, {}, page400},
      {"GET", "/a.txt%", "", 400, {}, {}, page400},
      {"GET", "/a.txt%4", "", 400, {}, {}, page400},
      {"GET", "/a%zz.txt", "", 400, {}, {}, page400},
      {"GET", "*", "", 400, {}, {}, page400},
      {"GET", "/link-in", "", 200, {}, {}, "hello world\n"},
      {"GET", "/link-out", "", 403, {}, {}, page403},
      {"GET", "/link-absolute", "", 403, {}, {}, page403},
      {"GET", "/.secret", "", 404, {}, {}, "*"},
      {"GET", "/.git/config", "", 404, {}, {}, "*"},
      {"GET", "/fifo", "", 403, {}, {}, page403},
      {"POST", "/a.txt", "", 405, {"Allow: GET, HEAD"}, {}, "*"},
      {"DELETE", "/a.txt", "", 405, {"Allow: GET, HEAD"}, {}, "*"},
  };
  for (const Row& row : rows) Check(row, Ask(row.method, row.target, row.headers));
}

// The index of a folder that may be passed through but not read is served,
// as a file in it is; the folder's listing stays refused.
TEST_F(FileHandlerTest, AFolderThatCannotBeReadStillServesItsIndex) {
  // Mode 0311 leaves the owner write and search rights but no read right, so names inside can be
  // opened but the folder cannot be listed. Root ignores that.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  files->SetListFolders(true);
  const std::string sub = fixture.Root() + "/sub";
  ASSERT_EQ(::chmod(sub.c_str(), 0311), 0);
  const int index_status = Ask("GET", "/sub/").Status;
  // With no matching index the handler falls back to the listing, which needs to read the folder.
  files->SetIndexName("none.html");
  const int listing_status = Ask("GET", "/sub/").Status;
  ::chmod(sub.c_str(), 0755);
  EXPECT_EQ(index_status, 200);
  EXPECT_EQ(listing_status, 403);
}

// Following links out of the root and serving hidden names are two separate switches; neither of
// them lets ".." through.
TEST_F(FileHandlerTest, LinksAndHiddenNamesWhenAllowed) {
  files->SetFollowExternalLinks(true);
  files->SetServeHiddenFiles(true);
  EXPECT_EQ(Ask("GET", "/link-out").Body, "top secret");
  EXPECT_EQ(Ask("GET", "/.secret").Body, "hidden");
  EXPECT_EQ(Ask("GET", "/../outside.txt").Status, 400);  // ".." stays refused
}

// The tag must be a quoted strong tag. A weak form of it still matches If-None-Match but fails
// If-Match with 412. A date one second before the file's own counts as modified, and an unparsable
// date is ignored.
TEST_F(FileHandlerTest, ValidatorsAnswerConditionalRequests) {
  const std::string tag = HeaderOf(Ask("GET", "/a.txt"), "ETag");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  const std::string since = std::string("If-Modified-Since: ") + kModifiedText + "\r\n";
  const Row rows[] = {
      {"GET",
       "/a.txt",
       "If-None-Match: " + tag + "\r\n",
       304,
       {"ETag: " + tag},
       {"Content-Type", "Content-Length"},
       ""},
      {"HEAD", "/a.txt", "If-None-Match: " + tag + "\r\n", 304, {}, {}, ""},
      {"GET", "/a.txt", "If-None-Match: \"x\", W/" + tag + "\r\n", 304, {}, {}, ""},
      {"GET", "/a.txt", "If-None-Match: *\r\n", 304, {}, {}, ""},
      {"GET", "/a.txt", "If-None-Match: \"x\"\r\n", 200, {}, {}, "hello world\n"},
      {"GET", "/a.txt", since, 304, {}, {}, ""},
      {"GET",
       "/a.txt",
       "If-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT\r\n",
       200,
       {},
       {},
       "hello world\n"},
      {"GET", "/a.txt", "If-Modified-Since: not a date\r\n", 200, {}, {}, "hello world\n"},
      // If-None-Match decides alone when both are there.
      {"GET", "/a.txt", "If-None-Match: \"x\"\r\n" + since, 200, {}, {}, "hello world\n"},
      {"GET", "/a.txt", "If-Match: " + tag + "\r\n", 200, {}, {}, "hello world\n"},
      {"GET", "/a.txt", "If-Match: \"x\"\r\n", 412, {}, {}, "*"},
      {"GET", "/a.txt", "If-Match: W/" + tag + "\r\n", 412, {}, {}, "*"},
      {"GET", "/a.txt", "If-Unmodified-Since: Thu, 02 Jan 2020 03:04:04 GMT\r\n", 412, {}, {}, "*"},
      {"GET",
       "/a.txt",
       "If-Unmodified-Since: " + std::string(kModifiedText) + "\r\n",
       200,
       {},
       {},
       "*"},
  };
  for (const Row& row : rows) Check(row, Ask(row.method, row.target, row.headers));
}

TEST_F(FileHandlerTest, RangesAreServedFromTheFile) {
  const std::string tag = HeaderOf(Ask("GET", "/a.txt"), "ETag");
  const Row rows[] = {
      {"GET",
       "/a.txt",
       "Range: bytes=0-4\r\n",
       206,
       {"Content-Range: bytes 0-4/12", "Content-Length: 5", "ETag: " + tag},
       {},
       "hello"},
      {"GET", "/a.txt", "Range: bytes=0-0\r\n", 206, {"Content-Range: bytes 0-0/12"}, {}, "h"},
      {"GET",
       "/a.txt",
       "Range: bytes=-6\r\n",
       206,
       {"Content-Range: bytes 6-11/12"},
       {},
       "world\n"},
      {"GET",
       "/a.txt",
       "Range: bytes=6-100\r\n",
       206,
       {"Content-Range: bytes 6-11/12"},
       {},
       "world\n"},
      {"GET",
       "/a.txt",
       "Range: bytes=12-\r\n",
       416,
       {"Content-Range: bytes */12"},
       {},
       "<HTML><BODY><B>416 Range Not Satisfiable</B></BODY></HTML>"},
      {"GET", "/empty.txt", "Range: bytes=0-\r\n", 416, {"Content-Range: bytes */0"}, {}, "*"},
      {"GET",
       "/a.txt",
       "Range: bytes=0-5,3-8\r\n",
       200,
       {"Content-Length: 12"},
       {"Content-Range"},
       "hello world\n"},
      {"GET", "/a.txt", "Range: lines=1-2\r\n", 200, {}, {"Content-Range"}, "hello world\n"},
      {"GET", "/a.txt", "Range: bytes=3-1\r\n", 200, {}, {"Content-Range"}, "hello world\n"},
      {"HEAD", "/a.txt", "Range: bytes=0-4\r\n", 200, {"Content-Length: 12"}, {}, ""},
      {"GET", "/a.txt", "Range: bytes=0-4\r\nIf-Range: " + tag + "\r\n", 206, {}, {}, "hello"},
      {"GET",
       "/a.txt",
       "Range: bytes=0-4\r\nIf-Range: " + std::string(kModifiedText) + "\r\n",
       206,
       {},
       {},
       "hello"},
      {"GET", "/a.txt", "Range: bytes=0-4\r\nIf-Range: \"x\"\r\n", 200, {}, {}, "hello world\n"},
      {"GET",
       "/a.txt",
       "Range: bytes=0-4\r\nIf-Range: W/" + tag + "\r\n",
       200,
       {},
       {},
       "hello world\n"},
      {"GET",
       "/a.txt",
       "Range: bytes=0-4\r\nIf-Range: Thu, 02 Jan 2020 03:04:04 GMT\r\n",
       200,
       {},
       {},
       "hello world\n"},
  };
  for (const Row& row : rows) Check(row, Ask(row.method, row.target, row.headers));

  // A range of a file larger than what leaves with the head.
  const test::WireResponse tail = Ask("GET", "/big.bin", "Range: bytes=1000-\r\n");
  EXPECT_EQ(tail.Status, 206);
  EXPECT_EQ(tail.Body, fixture.Big().substr(1000));
  EXPECT_EQ(Ask("GET", "/big.bin").Body, fixture.Big());
}

// Parts come in the order asked (6-10 before 0-4), each with its own type and range lines,
// followed by the closing delimiter.
TEST_F(FileHandlerTest, SeveralRangesGoAsMultipartParts) {
  const test::WireResponse response = Ask("GET", "/a.txt", "Range: bytes=6-10,0-4\r\n");
  ASSERT_EQ(response.Status, 206);
  const std::string type = HeaderOf(response, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(response.Body, "--" + boundary +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Range: bytes 6-10/12\r\n\r\nworld\r\n--" +
                               boundary +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Range: bytes 0-4/12\r\n\r\nhello\r\n--" +
                               boundary + "--\r\n");
  // The length announced is the body's (SplitResponses cut it there) and the
  // next response on the connection starts right after it.
  EXPECT_EQ(HeaderOf(response, "Content-Length"), std::to_string(response.Body.size()));
  // Two pipelined requests: the second response is found only if the first one's announced length
  // is exactly its multipart body.
  const std::string two = server->Serve(
      "GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9,50000-99999\r\n\r\n"
      "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto responses = test::SplitResponses(two);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_NE(responses[0].Body.find(fixture.Big().substr(50000)), std::string::npos);
  EXPECT_EQ(responses[1].Body, "hello world\n");

  // Two responses to the same request use different boundaries.
  EXPECT_NE(HeaderOf(Ask("GET", "/a.txt", "Range: bytes=0-0,2-2\r\n"), "Content-Type"), type);
}

// When both codings are accepted, br wins over gzip, and q=0 refuses br. A coding without a
// sibling, or with none accepted, sends the file itself. Asking for the .gz file by name serves it
// as plain bytes, and a range applies to the sibling's 8 bytes, so 0-1 is "GZ".
TEST_F(FileHandlerTest, PrecompressedSiblingsGoToClientsThatAcceptThem) {
  const std::string css = "Content-Type: text/css; charset=utf-8";
  const Row rows[] = {
      {"GET", "/style.css", "", 200, {css}, {"Content-Encoding", "Vary"}, "body{}"},
      {"GET",
       "/style.css",
       "Accept-Encoding: gzip\r\n",
       200,
       {css, "Content-Encoding: gzip", "Vary: Accept-Encoding"},
       {},
       "GZ-BYTES"},
      {"GET",
       "/style.css",
       "Accept-Encoding: gzip, deflate, br\r\n",
       200,
       {css, "Content-Encoding: br"},
       {},
       "BR-BYTES"},
      {"GET",
       "/style.css",
       "Accept-Encoding: br;q=0, gzip\r\n",
       200,
       {"Content-Encoding: gzip"},
       {},
       "GZ-BYTES"},
      {"GET",
       "/style.css",
       "Accept-Encoding: deflate\r\n",
       200,
       {},
       {"Content-Encoding"},
       "body{}"},
      {"GET", "/only-gz.js", "Accept-Encoding: br\r\n", 200, {}, {"Content-Encoding"}, "js"},
      {"GET",
       "/only-gz.js",
       "Accept-Encoding: br, gzip\r\n",
       200,
       {"Content-Encoding: gzip", "Vary: Accept-Encoding"},
       {},
       "GZ-JS"},
      {"GET",
       "/style.css.gz",
       "Accept-Encoding: gzip\r\n",
       200,
       {},
       {"Content-Encoding"},
       "GZ-BYTES"},
      {"GET",
       "/style.css",
       "Accept-Encoding: gzip\r\nRange: bytes=0-1\r\n",
       206,
       {"Content-Encoding: gzip", "Content-Range: bytes 0-1/8"},
       {},
       "GZ"},
  };
  for (const Row& row : rows) Check(row, Ask(row.method, row.target, row.headers));
  // Each coding is a representation of its own, with a tag of its own.
  EXPECT_NE(HeaderOf(Ask("GET", "/style.css"), "ETag"),
            HeaderOf(Ask("GET", "/style.css", "Accept-Encoding: gzip\r\n"), "ETag"));
}

// Compression on the fly, as the program has it by default: a text file goes
// coded as the client prefers, a block at a time (chunked, since its coded
// length is known only at its end), with a tag of its own that If-None-Match
// matches; a range, a client that accepts nothing and a file with a
// precompressed sibling for the client's coding go as they are.
TEST_F(FileHandlerTest, TextFilesAreCompressedOnTheFly) {
  // The page goes past 300000 bytes of numbered list items. gz-only.html has only a gzip sibling,
  // so br for it must be made on the fly.
  server->SetCompression({true});
  std::string page;
  for (int i = 0; page.size() < 300000; ++i) page += "<li>entry " + std::to_string(i) + "</li>\n";
  {
    std::ofstream(fixture.Root() + "/page.html", std::ios::binary) << page;
    std::ofstream(fixture.Root() + "/gz-only.html", std::ios::binary) << page;
    std::ofstream(fixture.Root() + "/gz-only.html.gz", std::ios::binary) << "GZ-PAGE";
  }
  // The coded tag is the plain tag with "-gzip" before its closing quote; for example, "abc"
  // becomes "abc-gzip".
  const std::string tag = HeaderOf(Ask("GET", "/page.html"), "ETag");
  ASSERT_EQ(tag.back(), '"');
  const std::string gzip_tag = tag.substr(0, tag.size() - 1) + "-gzip\"";
  // An uncoded answer still carries Vary, since the body depends on Accept-Encoding. A coded
  // answer is chunked, without Content-Length or Accept-Ranges. A range gets the uncoded bytes
  // with the plain tag. Here a.txt and big.bin go uncoded and without Vary.
  const Row rows[] = {
      {"GET",
       "/page.html",
       "",
       200,
       {"Vary: Accept-Encoding", "ETag: " + tag},
       {"Content-Encoding"},
       page},
      {"GET",
       "/page.html",
       "Accept-Encoding: gzip\r\n",
       200,
       {"Content-Encoding: gzip", "Vary: Accept-Encoding", "ETag: " + gzip_tag,
        "Transfer-Encoding: chunked"},
       {"Content-Length", "Accept-Ranges"},
       "*"},
      {"GET",
       "/page.html",
       "Accept-Encoding: gzip\r\nIf-None-Match: " + gzip_tag + "\r\n",
       304,
       {"ETag: " + gzip_tag, "Vary: Accept-Encoding"},
       {"Content-Encoding"},
       ""},
      // The uncoded file's tag is another representation's.
      {"GET",
       "/page.html",
       "Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n",
       200,
       {"Content-Encoding: gzip"},
       {},
       "*"},
      {"GET",
       "/page.html",
       "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n",
       206,
       {"ETag: " + tag},
       {"Content-Encoding"},
       page.substr(0, 10)},
      {"GET",
       "/gz-only.html",
       "Accept-Encoding: gzip\r\n",
       200,
       {"Content-Encoding: gzip"},
       {},
       "GZ-PAGE"},
      {"GET",
       "/gz-only.html",
       "Accept-Encoding: br\r\n",
       200,
       {"Content-Encoding: br", "Vary: Accept-Encoding"},
       {},
       "*"},
      {"GET",
       "/a.txt",
       "Accept-Encoding: gzip\r\n",
       200,
       {},
       {"Content-Encoding", "Vary"},
       "hello world\n"},
      {"GET",
       "/big.bin",
       "Accept-Encoding: gzip\r\n",
       200,
       {},
       {"Content-Encoding", "Vary"},
       fixture.Big()},
  };
  for (const Row& row : rows) Check(row, Ask(row.method, row.target, row.headers));

  const struct {
    const char* target;
    TKvContentCoding coding;
  } coded[] = {{"/page.html", TKvContentCoding::ccGzip},
               {"/page.html", TKvContentCoding::ccBrotli},
               {"/gz-only.html", TKvContentCoding::ccBrotli}};
  // Each coded body must decode, after its chunks are joined, back to the page itself.
  for (const auto& c : coded) {
    const std::string accept =
        "Accept-Encoding: " + std::string(ContentCodingName(c.coding)) + "\r\n";
    const test::WireResponse get = Ask("GET", c.target, accept);
    EXPECT_EQ(test::Decode(c.coding, test::Unchunk(get.Body)), page) << c.target;
    // HEAD says what GET does.
    const test::WireResponse head = Ask("HEAD", c.target, accept);
    // Only the part of the head before Date is compared: the expected text takes GET's head up to
    // Date and HEAD's own head from Date on.
    EXPECT_EQ(head.Head, get.Head.substr(0, get.Head.find("\r\nDate: ")) +
                             head.Head.substr(head.Head.find("\r\nDate: ")));
  }
}

TEST_F(FileHandlerTest, PrecompressedOffSendsTheFileItself) {
  // With siblings off, the file goes out as it is even to a gzip client, with no Vary.
  files->SetPrecompressed(false);
  Check({"GET", "/style.css", "", 200, {}, {"Content-Encoding", "Vary"}, "body{}"},
        Ask("GET", "/style.css", "Accept-Encoding: gzip\r\n"));
}

// In hrefs, names are percent-encoded, and in the text they are HTML-escaped. A link out of the
// root shows an arrow and "-" for its size. Hidden names are left out, and the root has no parent
// link.
TEST_F(FileHandlerTest, ListingsShowEscapedNamesSizesAndDates) {
  files->SetListFolders(true);
  const test::WireResponse root = Ask("GET", "/");
  ASSERT_EQ(root.Status, 200);
  EXPECT_TRUE(root.Has("Content-Type: text/html; charset=utf-8"));
  const std::string& page = root.Body;
  for (const char* piece :
       {"<title>Index of /</title>", "<a href=\"sub/\">sub/</a>",
        "<a href=\"a.txt\">a.txt</a></td><td class=\"size\">12</td><td>", kModifiedText,
        "<a href=\"x%3Cy%3E%26%22z%22.txt\">x&lt;y&gt;&amp;&quot;z&quot;.txt</a>",
        "<a href=\"link-out\">link-out &rarr;</a></td><td class=\"size\">-</td>"}) {
    EXPECT_NE(page.find(piece), std::string::npos) << piece << "\n" << page;
  }
  EXPECT_EQ(page.find(".secret"), std::string::npos);
  EXPECT_EQ(page.find(".git"), std::string::npos);
  EXPECT_EQ(page.find("href=\"../\""), std::string::npos) << "nothing above the root";
  // Folders first.
  EXPECT_LT(page.find("plain/"), page.find("a.txt"));

  // A subfolder's listing does link to its parent.
  const test::WireResponse plain = Ask("GET", "/plain/");
  EXPECT_EQ(plain.Status, 200);
  EXPECT_NE(plain.Body.find("<a href=\"../\">../</a>"), std::string::npos);
  EXPECT_EQ(Ask("GET", "/sub/").Body, "<p>sub</p>") << "the index wins over the listing";
  EXPECT_EQ(Ask("HEAD", "/").Body, "");
}

// Three more files than the limit: exactly the limit of "f" links is shown, with a note counting
// the rest.
TEST_F(FileHandlerTest, AListingShowsAtMostTheLimitOfEntries) {
  files->SetListFolders(true);
  const fs::path many = fs::path(fixture.Root()) / "many";
  fs::create_directories(many);
  // Each ofstream temporary creates an empty file and closes it at once.
  for (std::size_t i = 0; i < KvMaxListingEntries + 3; ++i) {
    std::ofstream(many / ("f" + std::to_string(i)));
  }
  const std::string page = Ask("GET", "/many/").Body;
  std::size_t links = 0;
  for (std::size_t at = page.find("<a href=\"f"); at != std::string::npos;
       at = page.find("<a href=\"f", at + 1)) {
    ++links;
  }
  EXPECT_EQ(links, KvMaxListingEntries);
  EXPECT_NE(page.find("<p>3 more not shown.</p>"), std::string::npos);
}

TEST_F(FileHandlerTest, AMountPrefixMatchesWholeSegments) {
  // The trailing slash is dropped when the prefix is stored.
  files->SetMountPrefix("/files/");
  EXPECT_EQ(files->MountPrefix(), "/files");
  // The prefix must be followed by "/" or nothing, so "/filesa.txt" and "/files.txt" fall outside
  // it, as does anything outside the mount.
  const Row rows[] = {
      {"GET", "/files/a.txt", "", 200, {}, {}, "hello world\n"},
      {"GET", "/files", "", 301, {"Location: /files/"}, {}, "*"},
      {"GET", "/files/sub/", "", 200, {}, {}, "<p>sub</p>"},
      {"GET", "/filesa.txt", "", 404, {}, {}, "*"},
      {"GET", "/files.txt", "", 404, {}, {}, "*"},
      {"GET", "/a.txt", "", 404, {}, {}, "*"},
      {"GET", "/files/../files/a.txt", "", 400, {}, {}, "*"},
  };
  for (const Row& row : rows) Check(row, Ask(row.method, row.target, row.headers));
  auto request = NewComponent<TKvHTTPRequestInfo>();
  // Handles decides on the document path alone, by the same whole-segment rule.
  for (const auto& [path, handled] : {std::pair{"/files", true}, std::pair{"/files/x", true},
                                      std::pair{"/filesystem", false}, std::pair{"/", false}}) {
    request->SetDocumentPath(path);
    EXPECT_EQ(files->Handles(*request), handled) << path;
  }
}

// A form's body with one part per file (name, content).
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& AFiles) {
  std::string body;
  for (const auto& [name, content] : AFiles) {
    body += "--Bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\n\r\n" + content + "\r\n";
  }
  return body + "--Bnd--\r\n";
}

// Content-Length always comes from the body; the extra headers must each end with "\r\n".
std::string Request(const std::string& AMethod, const std::string& ATarget,
                    const std::string& AHeaders, const std::string& ABody) {
  return AMethod + " " + ATarget + " HTTP/1.1\r\nHost: h\r\n" + AHeaders +
         "Content-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

const std::string kForm = "Content-Type: multipart/form-data; boundary=Bnd\r\n";

// What an upload request gets, and which files it leaves where, under both
// ways of running the request cycle.
TEST_F(FileHandlerTest, UploadsGoIntoTheFolderOnlyWhenAllowed) {
  const struct {
    const char* Name;
    std::string Request;
    bool Allowed;
    int Status;
    std::string Location;
    std::vector<std::pair<std::string, std::string>> Files;  // relative path, content
  } cases[] = {
      {"off: a form", Request("POST", "/", kForm, FormBody({{"n.txt", "x"}})), false, 405, "", {}},
      {"off: a PUT", Request("PUT", "/n.txt", "", "x"), false, 405, "", {}},
      {"two files",
       Request("POST", "/", kForm, FormBody({{"n.txt", "1"}, {"m.txt", "22"}})),
       true,
       201,
       "/n.txt",
       {{"n.txt", "1"}, {"m.txt", "22"}}},
      {"into a sub-folder, a name taken",
       Request("POST", "/sub/", kForm, FormBody({{"index.html", "new"}})),
       true,
       201,
       "/sub/index%20%281%29.html",
       {{"sub/index (1).html", "new"}, {"sub/index.html", "<p>sub</p>"}}},
      {"a path and control bytes in the name",
       Request("POST", "/plain/", kForm, FormBody({{"../../x\x01y.txt", "p"}})),
       true,
       201,
       "/plain/_.._xy.txt",
       {{"plain/_.._xy.txt", "p"}}},
      {"a name nothing is left of",
       Request("POST", "/", kForm, FormBody({{"..", "p"}})),
       true,
       400,
       "",
       {}},
      {"not a form", Request("POST", "/", "Content-Type: text/plain\r\n", "x"), true, 415, "", {}},
      {"a form cut short",
       Request("POST", "/", kForm, FormBody({{"n.txt", "x"}}).substr(0, 60)),
       true,
       400,
       "",
       {}},
      {"no such folder",
       Request("POST", "/none/", kForm, FormBody({{"n.txt", "x"}})),
       true,
       404,
       "",
       {}},
      {"a hidden folder",
       Request("POST", "/.git/", kForm, FormBody({{"n.txt", "x"}})),
       true,
       404,
       "",
       {}},
      {"out of the root",
       Request("POST", "/../", kForm, FormBody({{"n.txt", "x"}})),
       true,
       400,
       "",
       {}},
      {"a PUT",
       Request("PUT", "/plain/p.txt", "", "put"),
       true,
       201,
       "/plain/p.txt",
       {{"plain/p.txt", "put"}}},
      {"a PUT of a name taken",
       Request("PUT", "/a.txt", "", "put"),
       true,
       201,
       "/a%20%281%29.txt",
       {{"a (1).txt", "put"}, {"a.txt", "hello world\n"}}},
      {"a PUT of a hidden name",
       Request("PUT", "/.env", "", "e"),
       true,
       201,
       "/env",
       {{"env", "e"}}},
      {"a PUT of an empty file",
       Request("PUT", "/e.txt", "", ""),
       true,
       201,
       "/e.txt",
       {{"e.txt", ""}}},
      {"a PUT without a name", Request("PUT", "/plain/", "", "x"), true, 400, "", {}},
      {"a PUT into no folder", Request("PUT", "/none/x.txt", "", "x"), true, 404, "", {}},
  };
  // Every case runs under both ways of running the request cycle, each time on a fresh folder and
  // handler, so names taken by earlier cases do not shift later ones.
  for (const bool parking : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (parking ? ", parking" : ""));
      Fixture fresh;
      files = std::make_unique<TKvHTTPFileHandler>(fresh.Root());
      files->SetAllowUpload(c.Allowed);
      const auto entries = [&] {
        return std::distance(fs::recursive_directory_iterator(fresh.Root()), {});
      };
      // The expected count is the entries now, plus one for each listed file not yet there; any
      // extra name or leftover temporary file shows up as a difference.
      std::ptrdiff_t expected = entries();
      for (const auto& file : c.Files) {
        if (!fs::exists(fs::path(fresh.Root()) / file.first)) ++expected;
      }
      const auto responses = test::SplitResponses(server->Serve(c.Request, 11, parking));
      ASSERT_EQ(responses.size(), 1u) << server->LastFailure;
      EXPECT_EQ(responses[0].Status, c.Status) << responses[0].Body;
      if (!c.Location.empty()) {
        EXPECT_TRUE(responses[0].Has("Location: " + c.Location)) << responses[0].Head;
      }
      for (const auto& [path, content] : c.Files) {
        std::ifstream file(fs::path(fresh.Root()) / path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), content) << path;
      }
      EXPECT_EQ(entries(), expected) << "no other name, and no temporary file left";
    }
  }
}

// The form is added only while uploads are on, and the page carries no script.
TEST_F(FileHandlerTest, AListingCarriesTheUploadFormWhenUploadsAreOn) {
  files->SetListFolders(true);
  const std::string form = "<form method=\"post\" enctype=\"multipart/form-data\">";
  EXPECT_EQ(Ask("GET", "/plain/").Body.find(form), std::string::npos);
  files->SetAllowUpload(true);
  const std::string page = Ask("GET", "/plain/").Body;
  EXPECT_NE(page.find(form), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=\"file\" name=\"file\" multiple required>"), std::string::npos);
  EXPECT_NE(page.find("<script"), 0u);
  EXPECT_EQ(page.find("<script"), std::string::npos) << "it works without script";
}

// With a credential check every request needs Basic credentials it accepts;
// an upload without them stores nothing.
TEST_F(FileHandlerTest, CredentialsGuardTheFolderAndItsUploads) {
  files->SetAllowUpload(true);
  int checks = 0;
  files->OnCheckCredentials = [&checks](const std::string& AUser, const std::string& APassword) {
    ++checks;
    return AUser == "ann" && APassword == "s3cret";
  };
  const std::string right = "Authorization: Basic YW5uOnMzY3JldA==\r\n";  // ann:s3cret
  const std::string wrong = "Authorization: Basic YW5uOndyb25n\r\n";      // ann:wrong
  const std::string challenge = "WWW-Authenticate: Basic realm=\"Shared folder\"";
  Check({"GET", "/a.txt", "", 401, {challenge}, {"ETag"}, "*"}, Ask("GET", "/a.txt"));
  Check({"GET", "/a.txt", wrong, 401, {challenge}, {}, "*"}, Ask("GET", "/a.txt", wrong));
  Check({"GET", "/a.txt", right, 200, {}, {}, "hello world\n"}, Ask("GET", "/a.txt", right));
  for (const std::string& credentials : {std::string(), wrong}) {
    const auto refused =
        test::SplitResponses(server->Serve(Request("PUT", "/up.txt", credentials, "data")));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Status, 401);
    EXPECT_TRUE(refused[0].Has(challenge));
    EXPECT_FALSE(fs::exists(fs::path(fixture.Root()) / "up.txt"));
  }
  const auto stored = test::SplitResponses(server->Serve(Request("PUT", "/up.txt", right, "data")));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, 201);
  EXPECT_TRUE(fs::exists(fs::path(fixture.Root()) / "up.txt"));
  EXPECT_GT(checks, 0);
}

// Without the handler's body stream an upload cannot be stored: it says so,
// and stores nothing.
TEST_F(FileHandlerTest, AnUploadWithoutTheBodyStreamIsRefused) {
  // Without the hook, the answer is 500 with a body naming OnCreateBodyStream, and nothing is
  // written.
  files->SetAllowUpload(true);
  server->OnCreateBodyStream = nullptr;
  const auto responses = test::SplitResponses(server->Serve(Request("PUT", "/n.txt", "", "x")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 500);
  EXPECT_NE(responses[0].Body.find("OnCreateBodyStream"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(fixture.Root()) / "n.txt"));
}

// The constructor throws for a path that does not exist and for a path that is a file rather than
// a folder.
TEST(FileHandler, ARootThatIsNoFolderIsRefusedAtOnce) {
  EXPECT_THROW(TKvHTTPFileHandler("/nonexistent/folder"), EKvException);
  EXPECT_THROW(TKvHTTPFileHandler("/etc/hostname"), EKvException);
}

// The same handler behind a real server on loopback: the socket handler sends
// the bytes from the file itself.
TEST_F(FileHandlerTest, EndToEndOverLoopback) {
  auto live = NewComponent<TKvHTTPServer>();
  live->SetKeepAlive(true);
  live->OnCommandGet = server->OnCommandGet;
  const int port = test::ListenOnLoopback(*live);
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(
      client.Send("GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=99990-\r\n\r\n"
                  "GET /a.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const auto responses = test::SplitResponses(client.ReceiveAll());
  live->SetActive(false);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].Body, fixture.Big());
  EXPECT_EQ(responses[1].Status, 206);
  EXPECT_EQ(responses[1].Body, fixture.Big().substr(99990));
  EXPECT_EQ(responses[2].Body, "hello world\n");
}

// Over a socket, with a thread per connection: the files of a form arrive
// whole under their names, and a client that goes away halfway leaves nothing.
TEST_F(FileHandlerTest, UploadsOverLoopback) {
  files->SetAllowUpload(true);
  auto live = NewComponent<TKvHTTPServer>();
  live->SetMaximumRequestBodySize(0);
  live->OnCommandGet = server->OnCommandGet;
  live->OnCommandOther = server->OnCommandOther;
  live->OnCreateBodyStream = server->OnCreateBodyStream;
  const int port = test::ListenOnLoopback(*live);
  const fs::path plain = fs::path(fixture.Root()) / "plain";
  // Several reads' worth, with line ends that begin no delimiter.
  std::string big(600 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\r';
  {
    test::LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send(
        Request("POST", "/plain/", kForm, FormBody({{"big.bin", big}, {"big.bin", "small"}}))));
    const auto responses = test::SplitResponses(client.ReceiveAll());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Status, 201);
    EXPECT_NE(responses[0].Body.find("<a href=\"/plain/big%20%281%29.bin\">big (1).bin</a>"),
              std::string::npos)
        << responses[0].Body;
  }
  // Both files arrived whole.
  EXPECT_EQ(fs::file_size(plain / "big.bin"), big.size());
  EXPECT_EQ(fs::file_size(plain / "big (1).bin"), 5u);

  // Only half of this request is sent before the client closes. While it arrives, plain holds the
  // two earlier files and the upload's temporary file, 3 entries; once the client leaves, it is
  // back to 2.
  const std::string cut = Request("POST", "/plain/", kForm, FormBody({{"cut.bin", big}}));
  {
    test::LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send(cut.substr(0, cut.size() / 2)));
    // Its temporary file is there while the body comes.
    EXPECT_TRUE(
        test::WaitFor([&] { return std::distance(fs::directory_iterator(plain), {}) == 3; }));
  }
  EXPECT_TRUE(test::WaitFor([&] { return std::distance(fs::directory_iterator(plain), {}) == 2; }))
      << "the cut upload's file is removed";
  live->SetActive(false);
}

// A body that does not leave with its head follows it at once: were the
// socket to hold its last short segment until the client acknowledged the
// head, each answer would wait for the client's delayed acknowledgement.
TEST_F(FileHandlerTest, ALargeBodyFollowsItsHeadWithoutWaiting) {
  const std::string body = fixture.Big().substr(0, KvFileInlineBytes + 7000);
  auto live = NewComponent<TKvHTTPServer>();
  live->SetKeepAlive(true);
  live->OnCommandGet = server->OnCommandGet;
  const int port = test::ListenOnLoopback(*live);
  test::LoopbackClient client("127.0.0.1", port);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.Send("GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=0-" +
                            std::to_string(body.size() - 1) + "\r\n\r\n"));
    for (std::string line = client.ReceiveLine(); line != "\r\n"; line = client.ReceiveLine()) {
      ASSERT_FALSE(line.empty());
    }
    ASSERT_EQ(client.Receive(body.size()), body);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  live->SetActive(false);
  // Waiting for delayed acknowledgements costs some 40 ms per answer.
  EXPECT_LT(took, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace kiv
