#include "http/file_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/messages.h"
#include "http/conditional_request.h"
#include "http/content_coding.h"
#include "http/internet_date.h"
#include "io/socket_io_handler.h"
#include "rtl/date_time.h"
#include "rtl/text.h"
#include "server/connection.h"

namespace kiv {

namespace {

// Corks a socket for its lifetime; nothing when there is none.
class TCorkedSocket {
 public:
  explicit TCorkedSocket(TKvIOHandlerSocket* ASocket) : Socket_(ASocket) {
    if (Socket_ != nullptr) Socket_->SetCorked(true);
  }
  ~TCorkedSocket() {
    if (Socket_ == nullptr) return;
    try {
      Socket_->SetCorked(false);
    } catch (...) {
      // The connection failed meanwhile: its own error says so.
    }
  }
  TCorkedSocket(const TCorkedSocket&) = delete;
  TCorkedSocket& operator=(const TCorkedSocket&) = delete;

 private:
  TKvIOHandlerSocket* Socket_;
};

// Closes the descriptor it holds when it goes.
class TDescriptor {
 public:
  explicit TDescriptor(int AValue = -1) : Value_(AValue) {}
  ~TDescriptor() {
    if (Value_ >= 0) close(Value_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor(TDescriptor&& AOther) noexcept : Value_(AOther.Release()) {}
  TDescriptor& operator=(const TDescriptor&) = delete;
  TDescriptor& operator=(TDescriptor&& AOther) noexcept {
    std::swap(Value_, AOther.Value_);
    return *this;
  }

  int Get() const { return Value_; }
  bool Valid() const { return Value_ >= 0; }
  int Release() { return std::exchange(Value_, -1); }

 private:
  int Value_;
};

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The first ASize bytes of an open file as a stream that owns the
// descriptor: what a body compressed on the fly is read from, a block at a
// time, never whole.
class TFileBodyStream : public rtl::Stream {
 public:
  TFileBodyStream(TDescriptor AFile, std::int64_t ASize) : File_(std::move(AFile)), Size_(ASize) {}

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
    const std::int64_t count = std::min(ACount, Size_ - Position_);
    if (count <= 0) return 0;
    const ssize_t got = pread(File_.Get(), ABuffer, static_cast<std::size_t>(count), Position_);
    if (got < 0) throw rtl::EStreamError("Stream read error");
    Position_ += got;
    return got;
  }
  std::int64_t Write(const void* /*ABuffer*/, std::int64_t /*ACount*/) override { return 0; }
  std::int64_t Seek(std::int64_t AOffset, rtl::SeekOrigin AOrigin) override {
    const std::int64_t base = AOrigin == rtl::SeekOrigin::soBeginning ? 0
                              : AOrigin == rtl::SeekOrigin::soCurrent ? Position_
                                                                      : Size_;
    Position_ = std::clamp<std::int64_t>(base + AOffset, 0, Size_);
    return Position_;
  }
  void SetSize(std::int64_t /*ASize*/) override { throw rtl::EStreamError("Stream write error"); }

 private:
  TDescriptor File_;
  std::int64_t Size_;
  std::int64_t Position_ = 0;
};

// Kernels without openat2: a segment at a time, following no link at all.
int OpenWithoutLinks(int ARoot, std::string_view ARelative) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= ARelative.size()) {
    std::size_t slash = ARelative.find('/', start);
    if (slash == std::string_view::npos) slash = ARelative.size();
    if (slash > start) segments.emplace_back(ARelative.substr(start, slash - start));
    start = slash + 1;
  }
  if (segments.empty()) return openat(ARoot, ".", kOpenFlags);
  TDescriptor folder;
  int at = ARoot;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    folder =
        TDescriptor(openat(at, segments[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) return -1;
    at = folder.Get();
  }
  return openat(at, segments.back().c_str(), kOpenFlags | O_NOFOLLOW);
}

std::string StatusPage(const TKvHTTPResponseInfo& AResponse) {
  return "<HTML><BODY><B>" + rtl::IntToStr(AResponse.StatusCode()) + " " + AResponse.StatusText() +
         "</B></BODY></HTML>";
}

// An answer without the file: the status and its page in the server's style,
// written by the request cycle.
void Refuse(TKvHTTPResponseInfo& AResponse, std::int32_t AStatus) {
  AResponse.SetStatusCode(AStatus);
  AResponse.SetContentType("text/html");
  AResponse.SetContentLength(-1);
  AResponse.SetReplyText(StatusPage(AResponse));
}

std::string Hex(std::uint64_t AValue) {
  char text[16];
  const auto end = std::to_chars(text, text + sizeof text, AValue, 16).ptr;
  return std::string(text, end);
}

std::int64_t ModifiedNanoseconds(const struct stat& AStat) {
  return static_cast<std::int64_t>(AStat.st_mtim.tv_sec) * 1000000000 + AStat.st_mtim.tv_nsec;
}

// Strong: it changes with the file's identity, size and modification time.
// Written in one buffer: every file answer carries it.
std::string EntityTagOf(const struct stat& AStat) {
  char text[3 * 16 + 4];
  char* at = text;
  const auto put = [&at, &text](std::uint64_t AValue, char AAfter) {
    at = std::to_chars(at, text + sizeof text, AValue, 16).ptr;
    *at++ = AAfter;
  };
  *at++ = '"';
  put(AStat.st_ino, '-');
  put(static_cast<std::uint64_t>(AStat.st_size), '-');
  put(static_cast<std::uint64_t>(ModifiedNanoseconds(AStat)), '"');
  return std::string(text, at);
}

bool IsTextType(std::string_view AType) {
  return AType.starts_with("text/") || AType == "application/javascript";
}

// Percent-escapes every byte but the unreserved ones, for a link to a name.
std::string EscapeLink(std::string_view AName) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string link;
  link.reserve(AName.size());
  for (const char c : AName) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      link += c;
    } else {
      link += '%';
      link += kDigits[byte >> 4];
      link += kDigits[byte & 15];
    }
  }
  return link;
}

std::string EscapeHTML(std::string_view AText) {
  std::string html;
  html.reserve(AText.size());
  for (const char c : AText) {
    switch (c) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      default:
        html += c;
    }
  }
  return html;
}

// The answer to an upload: its status, what it has to say (HTML) and a way
// back to the folder.
std::string UploadPage(const TKvHTTPResponseInfo& AResponse, const std::string& AText,
                       const std::string& AFolder = "./") {
  const std::string title = rtl::IntToStr(AResponse.StatusCode()) + " " + AResponse.StatusText();
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         title +
         "</title><style>body{font-family:sans-serif;margin:2em}</style></head>\n<body><h1>" +
         title + "</h1>\n" + AText + "<p><a href=\"" + AFolder +
         "\">Back to the folder</a></p>\n</body></html>\n";
}

// Decodes percent escapes once. False for a broken escape, NUL, or an escaped
// "/" or "\": a name holding a slash cannot exist, and reading one as a
// separator would let a path pass the checks in one form and act in another.
bool DecodePath(std::string_view AText, std::string& VPath) {
  VPath.clear();
  VPath.reserve(AText.size());
  while (!AText.empty()) {
    // Runs without escapes are taken whole.
    const std::size_t escape = AText.find('%');
    const std::string_view plain = AText.substr(0, escape);
    if (plain.find('\0') != std::string_view::npos) return false;
    VPath.append(plain);
    if (escape == std::string_view::npos) break;
    if (escape + 2 >= AText.size()) return false;
    const int high = rtl::HexDigitValue(AText[escape + 1]);
    const int low = rtl::HexDigitValue(AText[escape + 2]);
    if (high < 0 || low < 0) return false;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '/' || c == '\\' || c == '\0') return false;
    VPath += c;
    AText.remove_prefix(escape + 3);
  }
  return true;
}

}  // namespace

// The request's path: as sent (for redirects), decoded, and relative to the root.
// The views point into the request's target and into Path: not copied.
struct TKvHTTPFileHandler::TTarget {
  TTarget() = default;
  TTarget(const TTarget&) = delete;
  TTarget& operator=(const TTarget&) = delete;

  // Decoded, below MountPrefix, without leading "/"; ends Path, so it ends with a NUL.
  const char* Relative() const { return Path.c_str() + RelativeAt; }

  std::string_view RawPath;  // up to "?" or "#", still escaped
  std::string_view Query;    // with its "?", or empty
  std::string Path;          // decoded, from the leading "/"
  std::size_t RelativeAt = 0;
};

// An open file (or folder) and what the answer says of it.
struct TKvHTTPFileHandler::TFile {
  TDescriptor Descriptor;
  struct stat Stat {};
  std::string_view Name;      // for the type: the file's own name, never a sibling's
  std::string_view Relative;  // for the siblings: the path from the root
  std::string Index;          // the path of a folder's index, when it answers
  std::string Encoding;       // the coding of a precompressed sibling sent instead
  bool HasSiblings = false;   // a precompressed sibling exists: answers vary
};

TKvHTTPFileHandler::TKvHTTPFileHandler(const std::string& ARoot) : Root_(ARoot) {
  RootDescriptor_ = open(ARoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (RootDescriptor_ < 0) {
    EKvException::RaiseNew("Cannot serve the folder " + ARoot + ": " + std::strerror(errno));
  }
  std::random_device random;
  BoundarySeed_ = (std::uint64_t{random()} << 32) | random();
}

TKvHTTPFileHandler::~TKvHTTPFileHandler() {
  if (RootDescriptor_ >= 0) close(RootDescriptor_);
}

void TKvHTTPFileHandler::SetMountPrefix(std::string AValue) {
  while (!AValue.empty() && AValue.back() == '/') AValue.pop_back();
  if (!AValue.starts_with('/')) AValue.insert(AValue.begin(), '/');
  MountPrefix_ = std::move(AValue);
}

int TKvHTTPFileHandler::ReadTarget(const TKvHTTPRequestInfo& ARequestInfo, TTarget& VTarget,
                                   bool AUpload) const {
  std::string_view target = ARequestInfo.Target();
  // The absolute form names the host too; its path is what is served.
  if (const std::size_t scheme = target.find("://");
      scheme != std::string_view::npos && scheme < target.find('/')) {
    const std::size_t path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  const std::size_t end = target.find_first_of("?#");
  VTarget.RawPath = target.substr(0, end);
  if (end != std::string_view::npos && target[end] == '?') {
    VTarget.Query = target.substr(end, target.find('#', end) - end);
  }
  if (!VTarget.RawPath.starts_with('/') || !DecodePath(VTarget.RawPath, VTarget.Path)) return 400;

  // "." and ".." would be resolved by the system, so a path could name a place
  // other than the one its text shows.
  std::string_view segments = VTarget.Path;
  while (!segments.empty()) {
    const std::size_t slash = segments.find('/');
    const std::string_view segment = segments.substr(0, slash);
    if (segment == "." || segment == "..") return 400;
    const bool last = slash == std::string_view::npos;
    if (segment.starts_with('.') && !ServeHiddenFiles_ && !(AUpload && last)) return 404;
    segments.remove_prefix(last ? segments.size() : slash + 1);
  }

  const std::string& path = VTarget.Path;
  std::size_t at = 0;
  if (MountPrefix_ != "/") {
    if (!path.starts_with(MountPrefix_)) return 404;
    at = MountPrefix_.size();
    if (at < path.size() && path[at] != '/') return 404;
  }
  while (at < path.size() && path[at] == '/') ++at;
  VTarget.RelativeAt = at;
  return 0;
}

bool TKvHTTPFileHandler::Handles(const TKvHTTPRequestInfo& ARequestInfo) const {
  if (MountPrefix_ == "/") return true;
  const std::string& path = ARequestInfo.DocumentPath();
  return path.starts_with(MountPrefix_) &&
         (path.size() == MountPrefix_.size() || path[MountPrefix_.size()] == '/');
}

int TKvHTTPFileHandler::OpenInside(const char* ARelative) const {
  const char* path = *ARelative == '\0' ? "." : ARelative;
  if (FollowExternalLinks_) return openat(RootDescriptor_, path, kOpenFlags);
  // The kernel resolves every link itself and refuses one that leads out of the
  // root, also when another process swaps a link in while we look.
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long descriptor = syscall(SYS_openat2, RootDescriptor_, path, &how, sizeof how);
  if (descriptor >= 0 || errno != ENOSYS) return static_cast<int>(descriptor);
  return OpenWithoutLinks(RootDescriptor_, ARelative);
}

bool TKvHTTPFileHandler::Authorized(const TKvHTTPRequestInfo& ARequestInfo) const {
  return !OnCheckCredentials ||
         (ARequestInfo.HasAuthorization() &&
          OnCheckCredentials(ARequestInfo.CredentialUser(), ARequestInfo.CredentialPassword()));
}

const char* TKvHTTPFileHandler::AllowedMethods() const {
  return AllowUpload_ ? "GET, HEAD, POST, PUT" : "GET, HEAD";
}

void TKvHTTPFileHandler::CreateBodyStream(TKvContext&, TKvHTTPRequestInfo& ARequestInfo,
                                          std::unique_ptr<rtl::Stream>& VStream) const {
  if (VStream != nullptr) return;
  const TKvHTTPMethodKind method = ARequestInfo.MethodKind();
  if (method == TKvHTTPMethodKind::mkPost || method == TKvHTTPMethodKind::mkPut) {
    VStream = OpenUpload(ARequestInfo);
  } else {
    // No other request's body is read here: it is dropped as it comes.
    VStream = TKvFolderUpload::NewRefused(405, rs::HTTPMethodNotAllowed);
  }
}

std::unique_ptr<TKvFolderUpload> TKvHTTPFileHandler::OpenUpload(
    const TKvHTTPRequestInfo& ARequestInfo) const {
  // Without credentials nothing is told, not even whether uploads are taken.
  if (!Authorized(ARequestInfo)) return TKvFolderUpload::NewRefused(401, {});
  if (!AllowUpload_) return TKvFolderUpload::NewRefused(405, rs::HTTPMethodNotAllowed);
  const bool put = ARequestInfo.MethodKind() == TKvHTTPMethodKind::mkPut;
  TTarget target;
  if (const int status = ReadTarget(ARequestInfo, target, put); status != 0) {
    return TKvFolderUpload::NewRefused(status, {});
  }
  std::string boundary;
  std::string folder = target.Relative();
  std::string name;
  if (put) {
    if (target.Path.ends_with('/')) return TKvFolderUpload::NewRefused(400, rs::UploadPutNeedsName);
    const std::size_t slash = folder.rfind('/');
    name = folder.substr(slash == std::string::npos ? 0 : slash + 1);
    folder.resize(slash == std::string::npos ? 0 : slash + 1);
  } else {
    boundary = MultipartBoundaryOf(ARequestInfo.ContentType());
    if (boundary.empty()) return TKvFolderUpload::NewRefused(415, rs::UploadNotAForm);
  }
  TDescriptor descriptor(OpenInside(folder.c_str()));
  struct stat info {};
  if (!descriptor.Valid() || fstat(descriptor.Get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    const bool outside = !descriptor.Valid() && (errno == EXDEV || errno == ELOOP);
    return TKvFolderUpload::NewRefused(outside ? 403 : 404, {});
  }
  const int owned = descriptor.Release();
  if (put) return TKvFolderUpload::NewFile(owned, name);
  return TKvFolderUpload::NewForm(owned, boundary, UploadSettings_);
}

void TKvHTTPFileHandler::AnswerUpload(TKvHTTPRequestInfo& ARequestInfo,
                                      TKvHTTPResponseInfo& AResponseInfo) const {
  auto* upload = dynamic_cast<TKvFolderUpload*>(ARequestInfo.BodyStream());
  TKvUploadOutcome outcome;
  if (upload != nullptr) {
    outcome = upload->Finish();
  } else if (!Authorized(ARequestInfo)) {
    outcome.Status = 401;
  } else if (!AllowUpload_) {
    outcome = {405, rs::HTTPMethodNotAllowed, {}};
  } else {
    // The body went elsewhere: without CreateBodyStream as the server's
    // OnCreateBodyStream nothing can be stored.
    outcome = {500, rs::UploadNotWired, {}};
  }
  if (outcome.Status == 401) {
    AResponseInfo.SetBasicRealm(BasicRealm_);
    return;
  }
  if (outcome.Status != 0) {
    Refuse(AResponseInfo, outcome.Status);
    if (outcome.Status == 405) {
      AResponseInfo.CustomHeaders().SetHeaderValue("Allow", AllowedMethods());
    }
    if (!outcome.Reason.empty()) {
      AResponseInfo.SetReplyText(
          UploadPage(AResponseInfo, "<p>" + EscapeHTML(outcome.Reason) + "</p>"));
    }
    return;
  }
  // Links from the folder the files went to.
  TTarget target;
  const bool put = ARequestInfo.MethodKind() == TKvHTTPMethodKind::mkPut;
  ReadTarget(ARequestInfo, target, put);
  std::string folder(target.RawPath);
  if (put || !folder.ends_with('/')) folder.resize(folder.rfind('/') + 1);
  std::string list = "<ul>\n";
  for (const std::string& name : outcome.Names) {
    list += "<li><a href=\"" + EscapeHTML(folder) + EscapeLink(name) + "\">" + EscapeHTML(name) +
            "</a></li>\n";
  }
  list += "</ul>\n";
  AResponseInfo.SetStatusCode(201);
  AResponseInfo.SetLocation(folder + EscapeLink(outcome.Names.front()));
  AResponseInfo.SetContentType("text/html; charset=utf-8");
  AResponseInfo.SetContentLength(-1);
  AResponseInfo.SetReplyText(UploadPage(AResponseInfo, list, EscapeHTML(folder)));
}

void TKvHTTPFileHandler::CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                    TKvHTTPResponseInfo& AResponseInfo) const {
  const TKvHTTPMethodKind method = ARequestInfo.MethodKind();
  if (method == TKvHTTPMethodKind::mkPost || method == TKvHTTPMethodKind::mkPut) {
    AnswerUpload(ARequestInfo, AResponseInfo);
    return;
  }
  if (!Authorized(ARequestInfo)) {
    AResponseInfo.SetBasicRealm(BasicRealm_);
    return;
  }
  if (method != TKvHTTPMethodKind::mkGet && method != TKvHTTPMethodKind::mkHead) {
    Refuse(AResponseInfo, 405);
    AResponseInfo.CustomHeaders().SetHeaderValue("Allow", AllowedMethods());
    return;
  }
  TTarget target;
  if (const int status = ReadTarget(ARequestInfo, target); status != 0) {
    Refuse(AResponseInfo, status);
    return;
  }

  TFile file;
  const bool folder_path = target.Path.ends_with('/');
  if (folder_path) {
    // A folder is asked for its index far more often than for its listing: the
    // index is opened first, the folder only when there is none.
    file.Index = std::string(target.Relative()) + IndexName_;
    file.Descriptor = TDescriptor(OpenInside(file.Index.c_str()));
    if (file.Descriptor.Valid() && fstat(file.Descriptor.Get(), &file.Stat) == 0 &&
        S_ISREG(file.Stat.st_mode)) {
      file.Relative = file.Index;
      file.Name = IndexName_;
      ServeFile(AContext, ARequestInfo, AResponseInfo, file);
      return;
    }
  }
  file.Descriptor = TDescriptor(OpenInside(target.Relative()));
  if (!file.Descriptor.Valid()) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ENAMETOOLONG:
        Refuse(AResponseInfo, 404);
        break;
      case EACCES:
      case EPERM:
      case EXDEV:  // a link leading out of the root
      case ELOOP:  // a link where none is followed
        Refuse(AResponseInfo, 403);
        break;
      default:
        Refuse(AResponseInfo, 500);
        break;
    }
    return;
  }
  if (fstat(file.Descriptor.Get(), &file.Stat) != 0) {
    Refuse(AResponseInfo, 500);
    return;
  }

  if (S_ISDIR(file.Stat.st_mode)) {
    if (!folder_path) {
      Refuse(AResponseInfo, 301);
      // "//name/" would send the client to another host.
      std::string_view path = target.RawPath;
      while (path.starts_with("//")) path.remove_prefix(1);
      AResponseInfo.SetLocation(std::string(path).append("/").append(target.Query));
    } else if (ListFolders_) {
      ServeListing(target, file.Descriptor.Get(), AResponseInfo);
    } else {
      Refuse(AResponseInfo, 403);
    }
  } else if (!S_ISREG(file.Stat.st_mode)) {
    // Devices, pipes and sockets: reading them could block or never end.
    Refuse(AResponseInfo, 403);
  } else if (folder_path) {
    Refuse(AResponseInfo, 404);
  } else {
    file.Relative = target.Relative();
    file.Name = file.Relative.substr(file.Relative.rfind('/') + 1);
    ServeFile(AContext, ARequestInfo, AResponseInfo, file);
  }
}

void TKvHTTPFileHandler::ServeFile(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                   TKvHTTPResponseInfo& AResponseInfo, TFile& AFile) const {
  TKvMimeTable* types = AResponseInfo.ContentTypeTable();
  std::string type = types != nullptr ? types->MimeTypeOf(AFile.Name) : "application/octet-stream";
  if (IsTextType(type)) type += "; charset=utf-8";

  // Every header the answer depends on, found in one pass over the request's.
  enum {
    hAcceptEncoding,
    hIfMatch,
    hIfUnmodifiedSince,
    hIfNoneMatch,
    hIfModifiedSince,
    hRange,
    hIfRange,
    hCount
  };
  static constexpr std::string_view kNames[hCount] = {
      "Accept-Encoding", "If-Match", "If-Unmodified-Since", "If-None-Match", "If-Modified-Since",
      "Range",           "If-Range"};
  std::string values[hCount];
  ARequestInfo.RawHeaderLines().HeaderValues(kNames, values);

  // A sibling is asked for only by a client that could take it, so plain
  // requests cost no extra lookups; answers to them need no Vary either, since
  // what they get suits every client.
  if (Precompressed_ && !values[hAcceptEncoding].empty() && !AFile.Name.ends_with(".gz") &&
      !AFile.Name.ends_with(".br")) {
    for (const char* coding : {"br", "gzip"}) {
      if (!AcceptsContentCoding(values[hAcceptEncoding], coding)) continue;
      const std::string sibling_path =
          std::string(AFile.Relative).append(coding[0] == 'b' ? ".br" : ".gz");
      TDescriptor sibling(OpenInside(sibling_path.c_str()));
      struct stat sibling_stat {};
      if (!sibling.Valid() || fstat(sibling.Get(), &sibling_stat) != 0 ||
          !S_ISREG(sibling_stat.st_mode)) {
        continue;
      }
      AFile.HasSiblings = true;
      if (AFile.Encoding.empty()) {
        AFile.Descriptor = std::move(sibling);
        AFile.Stat = sibling_stat;
        AFile.Encoding = coding;
      }
    }
  }

  const std::int64_t size = AFile.Stat.st_size;
  const std::string tag = EntityTagOf(AFile.Stat);
  const std::int64_t modified = AFile.Stat.st_mtim.tv_sec;
  AResponseInfo.CustomHeaders().SetHeaderValue("ETag", tag);
  AResponseInfo.SetLastModified(rtl::UnixToDateTime(modified));
  AResponseInfo.SetAcceptRanges("bytes");
  if (AFile.HasSiblings) AResponseInfo.CustomHeaders().SetHeaderValue("Vary", "Accept-Encoding");
  AResponseInfo.SetContentEncoding(AFile.Encoding);
  // Compressed on the fly, unless a precompressed sibling answers: then its
  // coded bytes have a tag of their own, and a client's If-None-Match is
  // compared with that.
  const bool compressible = AResponseInfo.CouldCompress(type, size);
  const TKvContentCoding coding =
      compressible ? AResponseInfo.PlannedCoding(type, size) : TKvContentCoding::ccIdentity;
  const std::string coded =
      coding != TKvContentCoding::ccIdentity ? CodedEntityTag(tag, coding) : std::string();
  const std::string_view coded_tag = coded.empty() ? std::string_view(tag) : coded;
  if (compressible && !AFile.HasSiblings) {
    AResponseInfo.CustomHeaders().SetHeaderValue("Vary", "Accept-Encoding");
  }

  // The conditions in the order HTTP gives them: If-Match, If-Unmodified-Since,
  // If-None-Match, If-Modified-Since, then Range with If-Range.
  bool failed = false;
  if (!values[hIfMatch].empty()) {
    failed = !EntityTagListMatches(values[hIfMatch], tag, true);
  } else if (const std::int64_t since = HttpDateToUnix(values[hIfUnmodifiedSince]); since >= 0) {
    failed = modified > since;
  }
  if (failed) {
    Refuse(AResponseInfo, 412);
    return;
  }
  bool unchanged = false;
  if (!values[hIfNoneMatch].empty()) {
    unchanged = EntityTagListMatches(values[hIfNoneMatch], coded_tag, false);
  } else if (const std::int64_t since = HttpDateToUnix(values[hIfModifiedSince]); since >= 0) {
    unchanged = modified <= since;
  }
  if (unchanged) {
    AResponseInfo.CustomHeaders().SetHeaderValue("ETag", coded_tag);
    AResponseInfo.SetStatusCode(304);
    AResponseInfo.SetContentType("");
    AResponseInfo.SetContentEncoding("");
    AResponseInfo.SendHeader();
    return;
  }

  TKvRangeSelection selection;
  const std::string& range = values[hRange];
  if (!range.empty() && ARequestInfo.MethodKind() == TKvHTTPMethodKind::mkGet) {
    const std::string& if_range = values[hIfRange];
    // A date validates only once its second has passed: a change within the
    // same second would leave the date as it was.
    const std::int64_t strong_date = modified < rtl::DateTimeToUnix(rtl::NowUTC()) ? modified : -1;
    if (if_range.empty() || IfRangeMatches(if_range, tag, strong_date)) {
      selection = SelectByteRanges(range, size);
    }
  }
  if (selection.Verdict == TKvRangeVerdict::rvUnsatisfiable) {
    Refuse(AResponseInfo, 416);
    AResponseInfo.CustomHeaders().SetHeaderValue("Content-Range", "bytes */" + rtl::IntToStr(size));
    AResponseInfo.SetContentEncoding("");
    return;
  }

  // The whole file, coded as the cycle sends it: a block at a time from the
  // file, with a length known only at its end. Ranges are of the bytes
  // uncoded, so a range goes uncoded (above and below).
  if (coding != TKvContentCoding::ccIdentity && selection.Verdict != TKvRangeVerdict::rvPartial) {
    AResponseInfo.SetContentType(std::move(type));
    AResponseInfo.SetAcceptRanges({});
    AResponseInfo.SetContentLength(-1);
    AResponseInfo.SetReplyText({});
    AResponseInfo.SetOwnsReplyStream(true);
    AResponseInfo.SetReplyStream(new TFileBodyStream(std::move(AFile.Descriptor), size));
    return;
  }

  // Each part of several ranges: its delimiter and head, then its bytes; after
  // the last, the closing delimiter.
  std::vector<TKvByteRange> parts;
  std::vector<std::string> part_heads;
  std::string closing;
  std::int64_t length = size;
  if (selection.Verdict == TKvRangeVerdict::rvPartial) {
    AResponseInfo.SetStatusCode(206);
    parts = std::move(selection.Ranges);
    const std::string instance = "/" + rtl::IntToStr(size);
    if (parts.size() == 1) {
      AResponseInfo.CustomHeaders().SetHeaderValue(
          "Content-Range",
          "bytes " + rtl::IntToStr(parts[0].First) + "-" + rtl::IntToStr(parts[0].Last) + instance);
      length = parts[0].Length();
    } else {
      const std::string boundary = NewBoundary();
      length = 0;
      for (const TKvByteRange& part : parts) {
        std::string head = part_heads.empty() ? "--" : "\r\n--";
        head.append(boundary).append("\r\nContent-Type: ").append(type);
        head.append("\r\nContent-Range: bytes ").append(rtl::IntToStr(part.First)).append("-");
        head.append(rtl::IntToStr(part.Last)).append(instance).append("\r\n\r\n");
        length += static_cast<std::int64_t>(head.size()) + part.Length();
        part_heads.push_back(std::move(head));
      }
      closing = "\r\n--" + boundary + "--\r\n";
      length += static_cast<std::int64_t>(closing.size());
      type = "multipart/byteranges; boundary=" + boundary;
    }
  } else {
    parts.push_back({0, size - 1});
  }
  AResponseInfo.SetContentType(std::move(type));
  AResponseInfo.SetContentLength(length);
  AResponseInfo.SetReplyText({});
  AResponseInfo.ReleaseReplyStream();

  TKvIOHandler& io = *AContext.Connection()->IOHandler();
  const bool sends_body = !AResponseInfo.HeadRequest() && size > 0;
  // A small answer is gathered in the send buffer and leaves in one write; a
  // large one sends its head, then its bytes straight from the file.
  const bool inline_body = sends_body && length <= KvFileInlineBytes;
  // Nagle's rule would hold the body's last short segment back until the client
  // acknowledges what went before, which a client that delays acknowledgements
  // does only after tens of milliseconds: each part is a whole write of its own.
  // The head is held back instead until the file's bytes join it, so it does
  // not go in a segment of its own; the cork is off again once all is written
  // or queued, and what is left of a segment goes then.
  TKvIOHandlerSocket* const socket =
      sends_body && !inline_body ? dynamic_cast<TKvIOHandlerSocket*>(&io) : nullptr;
  TCorkedSocket corked(socket);
  if (socket != nullptr) socket->SetUseNagle(false);
  io.OpenSendBuffer();
  try {
    AResponseInfo.SendHeader();
    if (!inline_body) io.CloseSendBuffer();
    if (sends_body) {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!part_heads.empty()) io.SendText(part_heads[i]);
        io.SendFileRange(AFile.Descriptor.Get(), parts[i].First, parts[i].Length());
      }
      if (!closing.empty()) io.SendText(closing);
    }
  } catch (...) {
    if (io.OutboundBuffer() != nullptr) io.CancelSendBuffer();
    throw;
  }
  if (io.OutboundBuffer() != nullptr) io.CloseSendBuffer();
}

void TKvHTTPFileHandler::ServeListing(const TTarget& ATarget, int AFolder,
                                      TKvHTTPResponseInfo& AResponseInfo) const {
  struct TEntry {
    std::string Name;
    bool Folder = false;
    bool Link = false;
    std::int64_t Size = 0;
    std::int64_t Modified = 0;
  };
  std::vector<TEntry> entries;
  std::size_t left_out = 0;
  // The stream takes a descriptor of its own, which closedir closes.
  const int own = dup(AFolder);
  DIR* folder = own >= 0 ? fdopendir(own) : nullptr;
  if (folder == nullptr) {
    if (own >= 0) close(own);
    Refuse(AResponseInfo, 500);
    return;
  }
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (name.starts_with('.') && !ServeHiddenFiles_)) continue;
    if (entries.size() >= KvMaxListingEntries) {
      ++left_out;
      continue;
    }
    struct stat info {};
    // A link is listed as a link: following it could tell of a file outside the root.
    if (fstatat(AFolder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), S_ISDIR(info.st_mode), S_ISLNK(info.st_mode),
                       static_cast<std::int64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec)});
  }
  closedir(folder);
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    return a.Folder != b.Folder ? a.Folder : a.Name < b.Name;
  });

  const std::string title = "Index of " + EscapeHTML(ATarget.Path);
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
      title +
      "</title><style>body{font-family:sans-serif;margin:2em}"
      "td,th{padding:.2em 1.5em .2em 0;text-align:left}td.size{text-align:right}"
      "</style></head>\n<body><h1>" +
      title + "</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Modified</th></tr>\n";
  if (*ATarget.Relative() != '\0') {
    page += "<tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n";
  }
  for (const TEntry& entry : entries) {
    const std::string slash = entry.Folder ? "/" : "";
    page += "<tr><td><a href=\"" + EscapeLink(entry.Name) + slash + "\">" + EscapeHTML(entry.Name) +
            slash + (entry.Link ? " &rarr;" : "") + "</a></td><td class=\"size\">" +
            (entry.Folder || entry.Link ? std::string("-") : rtl::IntToStr(entry.Size)) +
            "</td><td>" + FormatHttpDate(rtl::UnixToDateTime(entry.Modified)) + "</td></tr>\n";
  }
  page += "</table>\n";
  if (AllowUpload_) {
    // Posted to this folder; several files at once, and no script needed.
    page +=
        "<form method=\"post\" enctype=\"multipart/form-data\"><p>"
        "<input type=\"file\" name=\"file\" multiple required> "
        "<button type=\"submit\">Upload</button></p></form>\n";
  }
  if (left_out > 0) {
    page += "<p>" + rtl::IntToStr(static_cast<std::int64_t>(left_out)) + " more not shown.</p>\n";
  }
  page += "</body></html>\n";
  AResponseInfo.SetContentType("text/html; charset=utf-8");
  AResponseInfo.SetContentLength(-1);
  AResponseInfo.SetReplyText(std::move(page));
}

std::string TKvHTTPFileHandler::NewBoundary() const {
  return "KivByteRanges" + Hex(BoundarySeed_) + Hex(BoundaryCount_.fetch_add(1) + 1);
}

}  // namespace kiv
