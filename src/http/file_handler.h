#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/folder_upload.h"
#include "http/http_server.h"
#include "http/multipart_reader.h"

namespace kiv {

// Entries one folder listing shows; a folder with more gets a line saying how
// many were left out. Bounds the page's memory and the time spent reading it.
inline constexpr std::size_t KvMaxListingEntries = 10000;
// A body up to this many bytes leaves in the same write as its head (read into
// the send buffer); a larger one follows the head, copied by the system from
// the file where the connection allows it.
inline constexpr std::int64_t KvFileInlineBytes = 32768;

// Whether a user name and password may see the folder. Runs on connection
// threads, many at once.
using TKvHTTPCredentialCheck =
    std::function<bool(const std::string& AUser, const std::string& APassword)>;

// Serves the files of one folder (the root) to GET and HEAD requests, and
// with AllowUpload takes files into it (POST of a form, PUT of one file), as a
// server's OnCommandGet, OnCommandOther and OnCreateBodyStream:
//   server->OnCommandGet = server->OnCommandOther = [&files](auto& c, auto& q, auto& r) {
//     files.CommandGet(c, q, r);
//   };
//   server->OnCreateBodyStream = [&files](auto& c, auto& q, auto& VStream) {
//     files.CreateBodyStream(c, q, VStream);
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
// Uploads: a folder's listing carries a form that sends several files at once
// (no script needed), posted to the folder; a PUT names one file by its path.
// The body goes straight to hidden temporary files in the target folder (see
// TKvFolderUpload) and each file gets its cleaned name once the body is whole,
// " (1)", " (2)", ... when the name is taken; nothing is ever replaced. The
// server's body limit applies to each upload. Bodies of every other request
// are dropped as they come, never held.
//
// With OnCheckCredentials every request must carry Basic credentials it
// accepts; others get 401 with BasicRealm (and their bodies are dropped).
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
  // Take files into the folder (off by default).
  bool AllowUpload() const { return AllowUpload_; }
  void SetAllowUpload(bool AValue) { AllowUpload_ = AValue; }
  // The limits of an uploaded form; its total is not limited here (the
  // server's body limit is).
  const TKvMultipartSettings& UploadSettings() const { return UploadSettings_; }
  void SetUploadSettings(const TKvMultipartSettings& AValue) { UploadSettings_ = AValue; }
  // The realm named in the challenge to a request without accepted credentials.
  const std::string& BasicRealm() const { return BasicRealm_; }
  void SetBasicRealm(std::string AValue) { BasicRealm_ = std::move(AValue); }
  // None (the default): no credentials are asked for.
  TKvHTTPCredentialCheck OnCheckCredentials;

  // Whether the request's decoded path lies under MountPrefix, for a handler
  // that serves other paths itself.
  bool Handles(const TKvHTTPRequestInfo& ARequestInfo) const;

  // Answers the request: the file's head and bytes are written here, through
  // the response's connection; an error, redirect or listing is left in the
  // response for the request cycle to write. Methods other than GET and HEAD
  // get 405 with Allow; a path outside MountPrefix gets 404.
  void CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                  TKvHTTPResponseInfo& AResponseInfo) const;
  // Where the request's body goes, decided from its head: an upload's into
  // the folder (TKvFolderUpload), any other nowhere. Leaves a stream already
  // supplied alone.
  void CreateBodyStream(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                        std::unique_ptr<rtl::Stream>& VStream) const;

 private:
  struct TTarget;
  struct TFile;

  // Decodes the request target into ATarget; answers the refusing status, or 0.
  // AUpload: the last segment names a file to be made, cleaned later, so it
  // may be one that is not served.
  int ReadTarget(const TKvHTTPRequestInfo& ARequestInfo, TTarget& VTarget,
                 bool AUpload = false) const;
  bool Authorized(const TKvHTTPRequestInfo& ARequestInfo) const;
  // The stream an upload's body goes to, refused from the start when the
  // request may not upload there.
  std::unique_ptr<TKvFolderUpload> OpenUpload(const TKvHTTPRequestInfo& ARequestInfo) const;
  // Answers a POST or PUT from what its body stream did.
  void AnswerUpload(TKvHTTPRequestInfo& ARequestInfo, TKvHTTPResponseInfo& AResponseInfo) const;
  const char* AllowedMethods() const;
  // Opens a path relative to the root ("" for the root) under the link rules;
  // -1 with errno set.
  int OpenInside(const char* ARelative) const;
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
  bool AllowUpload_ = false;
  TKvMultipartSettings UploadSettings_{KvMultipartDefaultMaxParts,
                                       KvMultipartDefaultMaxPartHeadSize, 0};
  std::string BasicRealm_ = "Shared folder";
  std::uint64_t BoundarySeed_ = 0;
  mutable std::atomic<std::uint64_t> BoundaryCount_{0};
};

}  // namespace kiv
