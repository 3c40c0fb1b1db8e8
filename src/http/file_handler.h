#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "http/http_server.h"

namespace kiv {

// Entries one folder listing shows; a folder with more gets a line saying how
// many were left out. Bounds the page's memory and the time spent reading it.
inline constexpr std::size_t KvMaxListingEntries = 10000;
// A body up to this many bytes leaves in the same write as its head (read into
// the send buffer); a larger one follows the head, copied by the system from
// the file where the connection allows it.
inline constexpr std::int64_t KvFileInlineBytes = 32768;

// Serves the files of one folder (the root) to GET and HEAD requests, as a
// server's OnCommandGet and OnCommandOther:
//   server->OnCommandGet = server->OnCommandOther = [&files](auto& c, auto& q, auto& r) {
//     files.CommandGet(c, q, r);
//   };
//
// A request path is decoded once and must stay inside the root: "." and ".."
// segments, encoded slashes, NUL and broken escapes are refused (400); symbolic
// links that lead out of the root are not followed (403) unless
// FollowExternalLinks; names starting with "." are not served (404) unless
// ServeHiddenFiles. A folder is answered with its index file, else with a
// listing when ListFolders, else 403; one asked for without its trailing slash is
// redirected (301) to it. Files carry a strong ETag and Last-Modified, answer
// conditional requests (304, 412) and byte ranges (206, multipart/byteranges
// for several, 416), and are sent from the file in chunks, never read whole;
// a precompressed sibling ("NAME.br", "NAME.gz") goes to clients that accept its
// coding.
//
// Configure it before the server starts; then it is only read, by every
// connection thread at once. It holds the root folder open from construction
// to destruction, so renaming the folder meanwhile does not change what is served.
class TKvHTTPFileHandler {
 public:
  // Raises EKvException naming the folder when it cannot be opened as one.
  explicit TKvHTTPFileHandler(const std::string& ARoot);
  ~TKvHTTPFileHandler();
  TKvHTTPFileHandler(const TKvHTTPFileHandler&) = delete;
  TKvHTTPFileHandler& operator=(const TKvHTTPFileHandler&) = delete;

  const std::string& Root() const { return Root_; }
  // The path the folder is served under: "/" (the default) or a prefix such as
  // "/files", which matches "/files" and "/files/..." but not "/filesystem".
  const std::string& MountPrefix() const { return MountPrefix_; }
  // Leading slash added and trailing slashes removed.
  void SetMountPrefix(std::string AValue);
  bool ListFolders() const { return ListFolders_; }
  void SetListFolders(bool AValue) { ListFolders_ = AValue; }
  bool FollowExternalLinks() const { return FollowExternalLinks_; }
  void SetFollowExternalLinks(bool AValue) { FollowExternalLinks_ = AValue; }
  bool ServeHiddenFiles() const { return ServeHiddenFiles_; }
  void SetServeHiddenFiles(bool AValue) { ServeHiddenFiles_ = AValue; }
  // Look for "NAME.br" and "NAME.gz" beside a file (on by default).
  bool Precompressed() const { return Precompressed_; }
  void SetPrecompressed(bool AValue) { Precompressed_ = AValue; }
  // The file that answers for its folder ("index.html").
  const std::string& IndexName() const { return IndexName_; }
  void SetIndexName(std::string AValue) { IndexName_ = std::move(AValue); }

  // Whether the request's decoded path lies under MountPrefix, for a handler
  // that serves other paths itself.
  bool Handles(const TKvHTTPRequestInfo& ARequestInfo) const;

  // Answers the request: the file's head and bytes are written here, through
  // the response's connection; an error, redirect or listing is left in the
  // response for the request cycle to write. Methods other than GET and HEAD
  // get 405 with Allow; a path outside MountPrefix gets 404.
  void CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                  TKvHTTPResponseInfo& AResponseInfo) const;

 private:
  struct TTarget;
  struct TFile;

  // Decodes the request target into ATarget; answers the refusing status, or 0.
  int ReadTarget(const TKvHTTPRequestInfo& ARequestInfo, TTarget& VTarget) const;
  // Opens a path relative to the root under the link rules; -1 with errno set.
  int OpenInside(const std::string& ARelative) const;
  void ServeFile(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                 TKvHTTPResponseInfo& AResponseInfo, TFile& AFile) const;
  void ServeListing(const TTarget& ATarget, int AFolder, TKvHTTPResponseInfo& AResponseInfo) const;
  // The multipart boundary of one response, unique within the process.
  std::string NewBoundary() const;

  std::string Root_;
  int RootDescriptor_ = -1;
  std::string MountPrefix_ = "/";
  bool ListFolders_ = false;
  bool FollowExternalLinks_ = false;
  bool ServeHiddenFiles_ = false;
  bool Precompressed_ = true;
  std::string IndexName_ = "index.html";
  std::uint64_t BoundarySeed_ = 0;
  mutable std::atomic<std::uint64_t> BoundaryCount_{0};
};

}  // namespace kiv
