#include "http/response_info.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/text_helpers.h"
#include "core/version.h"
#include "http/internet_date.h"
#include "http/mime_table.h"
#include "http/protocol_text.h"
#include "rtl/recycled.h"
#include "rtl/text.h"
#include "server/connection.h"

namespace kiv {

namespace {

struct TStatusEntry {
  std::int32_t Code;
  const char* Text;
};

// With the codes the library sends itself (a 101 for an upgrade, 416 for a
// range outside a file, 426 for a WebSocket version, 431 for a head too large,
// 507 for an upload the disk has no room for).
constexpr TStatusEntry kStatusTable[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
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
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {507, "Insufficient Storage"},
};

const char* StatusTextOf(std::int32_t ACode) {
  for (const TStatusEntry& entry : kStatusTable) {
    if (entry.Code == ACode) return entry.Text;
  }
  return "Unknown Response Code";
}

// "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"
std::string StatusPage(std::int32_t ACode, std::string_view AText) {
  std::string page = "<HTML><BODY><B>";
  page.append(rtl::IntToStr(ACode)).append(" ").append(AText).append("</B></BODY></HTML>");
  return page;
}

// Whether the word holds a byte below 14 (CR, LF and NUL among them). Exact as
// to whether there is one, not as to which.
template <class TWord>
inline bool HasByteBelow14(TWord AWord) {
  constexpr TWord kOnes = static_cast<TWord>(0x0101010101010101U);
  constexpr TWord kHighs = static_cast<TWord>(0x8080808080808080U);
  return ((AWord - kOnes * 14) & ~AWord & kHighs) != 0;
}

template <class TWord>
inline TWord CopyWord(char* ATo, const char* AFrom) {
  TWord word;
  std::memcpy(&word, AFrom, sizeof word);
  std::memcpy(ATo, &word, sizeof word);
  return word;
}

// Copies AText to AAt and answers where it ends, eight bytes at a time: a head
// is written for every answer. With ACheck, a CR or LF inside the text, which
// would end its line early and let the rest pass for a header line of its own
// (or, doubled, for the start of the body), and a NUL, which receivers refuse,
// go out as spaces: what a receiver does with such bytes when it does not
// reject the message. Without it the text is one of ours (a header's name,
// the version) and known to be clean.
template <bool ACheck>
inline char* CopyText(char* AAt, std::string_view AText) {
  const char* const from = AText.data();
  const std::size_t size = AText.size();
  bool suspect = false;
  if (size >= 8) {
    // Whole words, then one that ends where the text does (it may overlap the
    // last of them): no byte is copied alone.
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      suspect |= HasByteBelow14(CopyWord<std::uint64_t>(AAt + at, from + at));
    }
    suspect |= HasByteBelow14(CopyWord<std::uint64_t>(AAt + size - 8, from + size - 8));
  } else if (size >= 4) {
    // Both words are copied, whatever the first holds.
    suspect = HasByteBelow14(CopyWord<std::uint32_t>(AAt, from));
    suspect |= HasByteBelow14(CopyWord<std::uint32_t>(AAt + size - 4, from + size - 4));
  } else {
    for (std::size_t at = 0; at < size; ++at) {
      AAt[at] = from[at];
      suspect |= static_cast<unsigned char>(from[at]) < 14;
    }
  }
  // Rare: a tab, or a byte that must not pass.
  if (ACheck && suspect) {
    for (std::size_t at = 0; at < size; ++at) {
      if (AAt[at] == '\r' || AAt[at] == '\n' || AAt[at] == '\0') AAt[at] = ' ';
    }
  }
  return AAt + size;
}

inline char* CopyLineText(char* AAt, std::string_view ALine) { return CopyText<true>(AAt, ALine); }
inline char* CopyOwnText(char* AAt, std::string_view AText) { return CopyText<false>(AAt, AText); }

// "00" to "99" in one run.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// A number's decimal text, kept in place.
class TNumberText {
 public:
  std::string_view Of(std::int64_t AValue) {
    char* end = Text_ + sizeof Text_;
    char* at = end;
    std::uint64_t magnitude =
        AValue < 0 ? 0 - static_cast<std::uint64_t>(AValue) : static_cast<std::uint64_t>(AValue);
    // Two digits a step: a status and a length are written for every answer.
    while (magnitude >= 100) {
      at -= 2;
      std::memcpy(at, &kDigitPairs[2 * (magnitude % 100)], 2);
      magnitude /= 100;
    }
    if (magnitude >= 10) {
      at -= 2;
      std::memcpy(at, &kDigitPairs[2 * magnitude], 2);
    } else {
      *--at = static_cast<char>('0' + magnitude);
    }
    if (AValue < 0) *--at = '-';
    return {at, static_cast<std::size_t>(end - at)};
  }

 private:
  char Text_[24];
};

// The lines of a head being composed, as views: a header's name and value, or
// a line of the handler's own as it stands (a header, or the continuation of
// the one before). Setting a header does to the views what a header list does
// to its block: the first line of that name is replaced in place, else the
// header is added. Room for a common head is in the object itself.
class THeadLines {
 public:
  explicit THeadLines(std::size_t AMost) {
    if (AMost > kInPlace) More_.resize(AMost);
    Lines_ = AMost > kInPlace ? More_.data() : InPlace_;
  }
  THeadLines(const THeadLines&) = delete;
  THeadLines& operator=(const THeadLines&) = delete;

  // Lines of the handler's own are there: a name may be taken already.
  bool HasText() const { return HasText_; }
  int Find(std::string_view AName) const {
    for (std::size_t i = 0; i < Count_; ++i) {
      if (TextMatches(Lines_[i].NameOf(), AName)) return static_cast<int>(i);
    }
    return -1;
  }
  void Set(std::string_view AName, std::string_view AValue) {
    const int at = Find(AName);
    Lines_[at >= 0 ? static_cast<std::size_t>(at) : Count_++] = {AName, AValue, false};
  }
  // A header whose name no line has unless the handler's own do.
  [[gnu::always_inline]] void Put(std::string_view AName, std::string_view AValue) {
    if (AValue.empty()) return;
    if (HasText_) {
      Set(AName, AValue);
    } else {
      Lines_[Count_++] = {AName, AValue, false};
    }
  }
  void AddText(std::string_view ALine) {
    Lines_[Count_++] = {ALine, {}, true};
    HasText_ = true;
  }
  void InsertFirst(std::string_view AName, std::string_view AValue) {
    for (std::size_t i = Count_; i > 0; --i) Lines_[i] = Lines_[i - 1];
    Lines_[0] = {AName, AValue, false};
    ++Count_;
  }

  // Bytes WriteTo may write at most.
  std::size_t Room() const {
    std::size_t room = 0;
    for (std::size_t i = 0; i < Count_; ++i) {
      room += Lines_[i].Name.size() + Lines_[i].Value.size() + 4;
    }
    return room;
  }
  // The lines from AAt on, each ended by CR LF; answers where they end.
  // Continuation lines (from folded custom headers) are joined to their
  // header: folding is obsolete in responses and clients may reject it. An
  // empty line would end the header block here.
  char* WriteTo(char* AAt) const {
    for (std::size_t i = 0; i < Count_; ++i) {
      const TLine& line = Lines_[i];
      if (!line.Text) {
        // Names are the composer's own.
        AAt = CopyOwnText(AAt, line.Name);
        *AAt++ = ':';
        *AAt++ = ' ';
        AAt = CopyLineText(AAt, line.Value);
      } else if (line.Trimmed().empty()) {
        continue;
      } else {
        AAt = CopyLineText(AAt, line.Trimmed());
      }
      // Only the handler's lines continue one another.
      for (; HasText_ && Continued(i); ++i) {
        const std::string_view more = Lines_[i + 1].Trimmed();
        if (more.empty()) continue;
        *AAt++ = ' ';
        AAt = CopyLineText(AAt, more);
      }
      *AAt++ = '\r';
      *AAt++ = '\n';
    }
    return AAt;
  }

 private:
  struct TLine {
    std::string_view Name;  // the whole line when Text
    std::string_view Value;
    bool Text;
    std::string_view NameOf() const {
      if (!Text) return Name;
      const std::size_t colon = Name.find(':');
      return colon == std::string_view::npos ? std::string_view() : Name.substr(0, colon);
    }
    std::string_view Trimmed() const {
      std::string_view text = Name;
      while (!text.empty() && rtl::IsBlank(text.front())) text.remove_prefix(1);
      return text;
    }
  };
  static constexpr std::size_t kInPlace = 24;

  // The line after AIndex continues it.
  bool Continued(std::size_t AIndex) const {
    return AIndex + 1 < Count_ && Lines_[AIndex + 1].Text && !Lines_[AIndex + 1].Name.empty() &&
           rtl::IsBlank(Lines_[AIndex + 1].Name.front());
  }

  union {
    TLine InPlace_[kInPlace];  // left unset until a line is put there
  };
  std::vector<TLine> More_;
  TLine* Lines_;
  std::size_t Count_ = 0;
  bool HasText_ = false;
};

TKvIOHandler& HandlerOf(TKvTCPConnection* AConnection) {
  EKvNotConnected::RaiseIfUnset(AConnection, rs::NotConnectedLiteral);
  AConnection->RequireHandler();
  return *AConnection->IOHandler();
}

}  // namespace

void AppendChunk(TBytes& VBytes, const std::uint8_t* AData, std::size_t ACount) {
  constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  std::size_t length = 0;
  std::size_t value = ACount;
  do {
    digits[length++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  VBytes.reserve(VBytes.size() + length + 4 + ACount);
  while (length > 0) VBytes.push_back(static_cast<std::uint8_t>(digits[--length]));
  VBytes.push_back('\r');
  VBytes.push_back('\n');
  if (ACount > 0) VBytes.insert(VBytes.end(), AData, AData + ACount);
  VBytes.push_back('\r');
  VBytes.push_back('\n');
}

bool StatusAllowsBody(std::int32_t AStatus) {
  return !(AStatus >= 100 && AStatus < 200) && AStatus != 204 && AStatus != 304;
}

TKvHTTPResponseInfo::TKvHTTPResponseInfo(TKvTCPConnection* AConnection,
                                         TKvCustomHTTPServer* AServer)
    : TargetConnection_(AConnection), OwnerServer_(AServer) {
  // A response header is never folded: continuation lines are obsolete in
  // responses and some clients reject them.
  SetRawFoldOnWrite(false);
}

TKvHTTPResponseInfo::~TKvHTTPResponseInfo() {
  CookiesToSet_.Clear();
  ReleaseReplyStream();
}

std::unique_ptr<TKvHTTPResponseInfo> TKvHTTPResponseInfo::New(TKvTCPConnection* AConnection,
                                                              TKvCustomHTTPServer* AServer) {
  // A new object's properties are all clear: only the defaults are set.
  std::unique_ptr<TKvHTTPResponseInfo> response(new TKvHTTPResponseInfo(AConnection, AServer));
  response->SkipResetFields();
  response->SetDefaults();
  return response;
}

void TKvHTTPResponseInfo::ResetFields() {
  TKvResponseHeaderInfo::ResetFields();
  SetDefaults();
}

void TKvHTTPResponseInfo::SetDefaults() {
  SetContentLength(-1);
  static const std::string kServer = std::string("Kiv/") + KvVersion;
  SetServer(kServer);
  SetContentType("text/html");
  // A new object has them already.
  if (StatusCode_ != 200 || StatusText_ != "OK") SetStatusCode(200);
}

void TKvHTTPResponseInfo::SetStatusCode(std::int32_t AValue) {
  StatusCode_ = AValue;
  StatusText_ = StatusTextOf(AValue);
  if (AValue == 404) SetCloseAfterReply(true);
}

void TKvHTTPResponseInfo::SetCloseAfterReply(bool AValue) {
  SetConnection(AValue ? std::string("close") : std::string("keep-alive"));
  CloseAfterReply_ = AValue;
}

void TKvHTTPResponseInfo::SetReplyStream(rtl::Stream* AValue) {
  if (AValue == ReplyStream_.get()) return;
  ReplyStream_.Borrow(AValue);
  ReplyStream_.SetOwned(OwnsReplyStream_);
}

void TKvHTTPResponseInfo::ReleaseReplyStream() {
  ReplyStream_.Reset();
}

void TKvHTTPResponseInfo::StoreToRawHeaders() {
  TKvResponseHeaderInfo::StoreToRawHeaders();
  TKvHeaderList& raw = RawHeaderLines();
  // Content-Type and Content-Length need no second setting here: the entity
  // headers above wrote both, under the same conditions and with the same
  // values, in the places a setting would find them.
  if (!Server().empty()) raw.SetHeaderValue("Server", Server());
  if (!Location().empty()) raw.SetHeaderValue("Location", Location());
  if (LastModified() > 0) raw.SetHeaderValue("Last-Modified", FormatHttpDate(LastModified()));

  if (!BasicRealm_.empty()) {
    SetStatusCode(401);
    raw.SetHeaderValue("WWW-Authenticate", "Basic realm=\"" + BasicRealm_ + "\"");
    // The page replaces whatever body was set, so the length announced must be
    // the page's: any other would leave the client reading too much or too little.
    ReplyText_ = StatusPage(StatusCode_, "Unauthorized");
    SetContentLength(static_cast<std::int64_t>(ReplyText_.size()));
    raw.SetHeaderValue("Content-Length", rtl::IntToStr(ContentLength()));
  }
}

void TKvHTTPResponseInfo::SendHeader() {
  EKvHTTPHeaderAlreadyWritten::RaiseIfTrue(HeaderSent_, rs::HTTPHeaderAlreadyWritten);
  TKvIOHandler& io = HandlerOf(TargetConnection_);
  io.SendBytes(ComposeHead(0));
}

bool TKvHTTPResponseInfo::CouldCompress(std::string_view AContentType, std::int64_t ASize) const {
  if (!Compression_.Enabled || !Compressible_ || !ContentEncoding().empty()) return false;
  if (ASize >= 0 && ASize < KvMinimumCompressedSize) return false;
  if (!IsCompressibleType(AContentType)) return false;
  const TKvHeaderList& custom = CustomHeaders();
  if (custom.HeaderIndex("Content-Encoding") >= 0 || custom.HeaderIndex("Content-Range") >= 0)
    return false;
  // A cache or proxy that promised not to change the bytes.
  const std::string control = rtl::LowerCase(CacheControl() + custom.HeaderValue("Cache-Control"));
  return control.find("no-transform") == std::string::npos;
}

TKvContentCoding TKvHTTPResponseInfo::PlannedCoding(std::string_view AContentType,
                                                    std::int64_t ASize) const {
  return CouldCompress(AContentType, ASize) ? ChooseContentCoding(AcceptedCodings_)
                                            : TKvContentCoding::ccIdentity;
}

void TKvHTTPResponseInfo::PrepareCoding() {
  Coding_ = TKvContentCoding::ccIdentity;
  Encoder_.reset();
  if (!StatusAllowsBody(StatusCode_) || StatusCode_ == 206 || !BasicRealm_.empty()) return;
  std::int64_t size = -1;
  if (!ReplyText_.empty()) {
    size = static_cast<std::int64_t>(ReplyText_.size());
  } else if (ReplyStream_) {
    size = ContentLength() >= 0 ? ContentLength() : ReplyStream_->Size();
  } else if (StreamWriter_ == nullptr) {
    return;
  }
  if (!CouldCompress(ContentType(), size)) return;
  TKvHeaderList& custom = CustomHeaders();
  const std::string vary = custom.HeaderValue("Vary");
  if (vary.empty()) {
    custom.SetHeaderValue("Vary", "Accept-Encoding");
  } else if (vary != "*" && rtl::LowerCase(vary).find("accept-encoding") == std::string::npos) {
    custom.SetHeaderValue("Vary", vary + ", Accept-Encoding");
  }
  Coding_ = ChooseContentCoding(AcceptedCodings_);
  if (Coding_ == TKvContentCoding::ccIdentity) return;
  SetContentEncoding(std::string(ContentCodingName(Coding_)));
  // Other bytes, another tag: a cache must never serve one for the other.
  const std::string tag = custom.HeaderValue("ETag");
  if (!tag.empty()) custom.SetHeaderValue("ETag", CodedEntityTag(tag, Coding_));
  const int level =
      Coding_ == TKvContentCoding::ccGzip ? Compression_.GzipLevel : Compression_.BrotliQuality;
  if (!ReplyText_.empty()) {
    const TBytes coded = EncodeWhole(Coding_, level, ReplyText_);
    ReplyText_.assign(coded.begin(), coded.end());
    SetContentLength(static_cast<std::int64_t>(ReplyText_.size()));
  } else {
    // Coded as it goes: the length is known only at the end.
    Encoder_ = TKvContentEncoder::Make(Coding_, level);
    SetContentLength(-1);
  }
}

TBytes TKvHTTPResponseInfo::ComposeHead(std::size_t ABodyRoom, bool ANoBody, bool AMayEncode) {
  if (AMayEncode) PrepareCoding();
  HeaderSent_ = true;
  const bool body_allowed = StatusAllowsBody(StatusCode_);
  if (ContentLength() == -1) {
    if (!ReplyText_.empty()) {
      SetContentLength(static_cast<std::int64_t>(ReplyText_.size()));
    } else if (ReplyStream_ && Encoder_ == nullptr) {
      // Below 0: a stream that does not know its size. A stream coded as it
      // goes has its length known only at its end.
      const std::int64_t size = ReplyStream_->Size();
      if (size >= 0) SetContentLength(size);
    } else if (ANoBody && body_allowed && BasicRealm_.empty() && !CloseAfterReply_) {
      // On a connection that stays open the client must learn the body is empty.
      SetContentLength(0);
    }
  }
  // The lines in the order StoreToRawHeaders would put them in the block, as
  // views of the properties: the head is written from them in one pass, with
  // no header list in between.
  // A list nobody asked for is not made here.
  const TKvHeaderList* const custom = CustomHeadersIfMade();
  THeadLines lines(24 + static_cast<std::size_t>(custom != nullptr ? custom->Count() : 0));
  lines.Put("Connection", Connection());
  lines.Put("Content-Version", ContentVersion());
  lines.Put("Content-Encoding", ContentEncoding());
  lines.Put("Content-Language", ContentLanguage());
  lines.Put("Content-Type", ContentType());
  TNumberText length;
  if (ContentLength() >= 0) lines.Put("Content-Length", length.Of(ContentLength()));
  lines.Put("Cache-control", CacheControl());
  // Written as they stand: whoever wants a correct header sets UTC values.
  const std::string date = Date() > 0 ? FormatHttpDate(Date()) : std::string();
  lines.Put("Date", date);
  const std::string expires = Expires() > 0 ? FormatHttpDate(Expires()) : std::string();
  lines.Put("Expires", expires);
  lines.Put("Pragma", Pragma());
  // As they are: duplicates kept, nothing folded.
  if (custom != nullptr) {
    for (const std::string& line : *custom) lines.AddText(line);
  }
  const std::string range =
      ContentRangeGiven() || ContentRangeInstanceGiven() ? ContentRangeText() : std::string();
  lines.Put("Content-Range", range);
  lines.Put("Accept-Ranges", AcceptRanges());
  lines.Put("Server", Server());
  lines.Put("Location", Location());
  const std::string modified = LastModified() > 0 ? FormatHttpDate(LastModified()) : std::string();
  lines.Put("Last-Modified", modified);
  std::string challenge;
  if (!BasicRealm_.empty()) {
    SetStatusCode(401);
    challenge = "Basic realm=\"" + BasicRealm_ + "\"";
    lines.Set("WWW-Authenticate", challenge);
    // The page replaces whatever body was set, so the length announced must be
    // the page's: any other would leave the client reading too much or too little.
    ReplyText_ = StatusPage(StatusCode_, "Unauthorized");
    SetContentLength(static_cast<std::int64_t>(ReplyText_.size()));
    lines.Set("Content-Length", length.Of(ContentLength()));
  }

  // Without a length the client takes the body to run until the connection
  // closes; kept open, it would wait for that close forever. A stream of unknown
  // size goes in chunks instead where the client reads them.
  const bool framed = ContentLength() >= 0 ||
                      (lines.HasText() &&
                       (lines.Find("Content-Length") >= 0 || lines.Find("Transfer-Encoding") >= 0));
  Chunked_ = false;
  // A response to HEAD says what a GET would get, this included.
  if (!framed && body_allowed && !CloseAfterReply_) {
    if (ChunkedAllowed_ && (ReplyStream_ || StreamWriter_) && BasicRealm_.empty()) {
      lines.Set("Transfer-Encoding", "chunked");
      Chunked_ = true;
    } else {
      SetCloseAfterReply(true);
      if (lines.Find("Connection") >= 0) {
        lines.Set("Connection", Connection());
      } else {
        lines.InsertFirst("Connection", Connection());
      }
    }
  }
  // Every answer says when it was made, unless the handler did.
  if (Date() <= 0 && (!lines.HasText() || lines.Find("Date") < 0)) {
    lines.Put("Date", CurrentHttpDate());
  }
  std::vector<std::string> cookies;
  std::size_t cookie_room = 0;
  const TKvServerCookies* const to_set = CookiesToSet_.IfMade();
  for (int i = 0; to_set != nullptr && i < to_set->Count(); ++i) {
    cookies.push_back(to_set->CookieAt(i).ServerText());
    cookie_room += cookies.back().size() + 14;
  }

  // The whole head is built first and handed over in one piece: one write on
  // the wire, and a cookie that fails to compose leaves nothing half-sent.
  TNumberText status;
  const std::string_view code = status.Of(StatusCode_);
  const std::size_t room = 16 + code.size() + StatusText_.size() + lines.Room() + cookie_room + 2;
  TBytes head = rtl::TakeRecycledBytes();
  head.reserve(room + ABodyRoom);
  head.resize(room);
  char* const start = reinterpret_cast<char*>(head.data());
  char* at = start;
  at = CopyOwnText(at, "HTTP/1.1 ");
  at = CopyOwnText(at, code);
  *at++ = ' ';
  at = CopyLineText(at, StatusText_);
  *at++ = '\r';
  *at++ = '\n';
  at = lines.WriteTo(at);
  for (const std::string& cookie : cookies) {
    at = CopyOwnText(at, "Set-Cookie: ");
    at = CopyLineText(at, cookie);
    *at++ = '\r';
    *at++ = '\n';
  }
  *at++ = '\r';
  *at++ = '\n';
  head.resize(static_cast<std::size_t>(at - start));
  HeadSize_ = static_cast<std::int64_t>(head.size());
  return head;
}

void TKvHTTPResponseInfo::SendBody() {
  TKvIOHandler& io = HandlerOf(TargetConnection_);
  const bool sends_body = !HeadRequest_;
  if (!HeaderSent_) {
    TBytes bytes = ComposeHead(sends_body ? ReplyText_.size() : 0, false, true);
    if (sends_body && ReplyText_.empty() && ReplyStream_) {
      SendStreamBody(io, std::move(bytes));
      ReleaseReplyStream();
      return;
    }
    // A text body leaves with the head, in the same write.
    if (sends_body) bytes.insert(bytes.end(), ReplyText_.begin(), ReplyText_.end());
    io.SendBytes(std::move(bytes));
    if (!ReplyText_.empty()) {
      ReplyText_.clear();
      ReleaseReplyStream();
      return;
    }
  }
  if (sends_body) {
    if (!ReplyText_.empty()) {
      io.SendText(ReplyText_);
    } else if (ReplyStream_) {
      SendStreamBody(io, {});
    } else {
      io.SendLine(StatusPage(StatusCode_, StatusText_));
    }
  }
  ReplyText_.clear();
  ReleaseReplyStream();
}

void TKvHTTPResponseInfo::SendResponse() {
  if (StreamWriter_ != nullptr) {
    if (!HeaderSent_) HandlerOf(TargetConnection_).SendBytes(ComposeHead(0, false, true));
  } else if (HasReply()) {
    SendBody();
  } else if (!HeaderSent_) {
    HandlerOf(TargetConnection_).SendBytes(ComposeHead(0, true));
  }
}

namespace {

// Appends the stream's next block (at most ARoom bytes) to VBytes, framed as a
// chunk when AChunked; answers the data bytes read, 0 at the stream's end (a
// chunked body then gets its empty last chunk).
std::size_t AppendStreamBlock(rtl::Stream& AStream, bool AChunked, std::size_t ARoom,
                              TBytes& VBytes) {
  // A chunk's size goes in eight hexadecimal digits (leading zeros are allowed),
  // so its line is known before the data is read behind it.
  constexpr std::size_t kSizeLine = 10;
  const std::size_t start = VBytes.size();
  const std::size_t data_at = start + (AChunked ? kSizeLine : 0);
  VBytes.resize(data_at + ARoom);
  const std::int64_t got = AStream.Read(VBytes.data() + data_at, static_cast<std::int64_t>(ARoom));
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(got, 0));
  VBytes.resize(data_at + count);
  if (AChunked) {
    constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t digit = 0; digit < 8; ++digit) {
      VBytes[start + 7 - digit] = static_cast<std::uint8_t>(kHex[(count >> (4 * digit)) & 0xF]);
    }
    VBytes[start + 8] = '\r';
    VBytes[start + 9] = '\n';
    // After the data; the empty chunk that ends the body gets it too.
    VBytes.push_back('\r');
    VBytes.push_back('\n');
  }
  return count;
}

// Appends the coded form of the stream's next block (ARoom bytes read at
// most) to VBytes, framed as a chunk when AChunked; reads on while the coder
// keeps everything to itself. Answers false once the stream has ended and its
// coding is complete (a chunked body then has its last chunk too).
bool AppendCodedBlock(rtl::Stream& AStream, TKvContentEncoder& AEncoder, bool AChunked,
                      std::size_t ARoom, TBytes& VBytes) {
  TBytes plain(ARoom);
  TBytes coded;
  bool more = true;
  while (coded.empty() && more) {
    const std::int64_t got = AStream.Read(plain.data(), static_cast<std::int64_t>(ARoom));
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(got, 0));
    more = count > 0;
    AEncoder.Encode(plain.data(), count, more ? TKvEncodeFlush::efNone : TKvEncodeFlush::efFinish,
                    coded);
  }
  if (!AChunked) {
    VBytes.insert(VBytes.end(), coded.begin(), coded.end());
  } else {
    if (!coded.empty()) AppendChunk(VBytes, coded.data(), coded.size());
    if (!more) AppendChunk(VBytes, nullptr, 0);
  }
  return more;
}

// The rest of a body stream the response owned, read as the client takes it
// (and coded on the way when it has an encoder).
class TStreamBodySource : public TKvOutputSource {
 public:
  TStreamBodySource(std::unique_ptr<rtl::Stream> AStream, bool AChunked,
                    std::unique_ptr<TKvContentEncoder> AEncoder)
      : Stream_(std::move(AStream)), Chunked_(AChunked), Encoder_(std::move(AEncoder)) {}

  // Blocks as SendStreamBody reads them, so the chunks are the same however
  // the client reads.
  bool Next(TBytes& VBytes, std::size_t AMax) override {
    const std::size_t room = std::max<std::size_t>(AMax, 1024);
    if (Encoder_ != nullptr) return AppendCodedBlock(*Stream_, *Encoder_, Chunked_, room, VBytes);
    return AppendStreamBlock(*Stream_, Chunked_, room, VBytes) > 0;
  }

 private:
  std::unique_ptr<rtl::Stream> Stream_;
  bool Chunked_;
  std::unique_ptr<TKvContentEncoder> Encoder_;
};

}  // namespace

void TKvHTTPResponseInfo::SendStreamBody(TKvIOHandler& AIO, TBytes AHead) {
  rtl::Stream& stream = *ReplyStream_;
  stream.SetPosition(0);
  // Blocks of the send buffer's size; the first also carries the head, so a
  // small answer leaves in one write as with a text body.
  const auto block = static_cast<std::size_t>(std::max(AIO.SendBufferSize(), 1024));
  TBytes bytes = std::move(AHead);
  const std::size_t room = bytes.size() < block / 2 ? block - bytes.size() : block;
  if (Encoder_ != nullptr) {
    // Coded as it is read: memory holds a block and the coder's window, for
    // a body of any size.
    bool more = AppendCodedBlock(stream, *Encoder_, Chunked_, block, bytes);
    AIO.SendBytes(std::move(bytes));
    if (!more) return;
    if (AIO.SendsWithoutWaiting() && ReplyStream_.Owned()) {
      ReplyStream_.SetOwned(false);
      AIO.SendSource(std::make_unique<TStreamBodySource>(std::unique_ptr<rtl::Stream>(&stream),
                                                         Chunked_, std::move(Encoder_)));
      ReplyStream_.Reset();
      return;
    }
    while (more) {
      bytes = TBytes();
      more = AppendCodedBlock(stream, *Encoder_, Chunked_, block, bytes);
      AIO.SendBytes(std::move(bytes));
    }
    return;
  }
  std::size_t count = AppendStreamBlock(stream, Chunked_, room, bytes);
  AIO.SendBytes(std::move(bytes));
  if (count == 0) return;
  // Where sends do not wait, the rest of a stream of the response's own is
  // read as the client takes it: no thread waits for the client, and memory
  // holds a block at a time.
  if (AIO.SendsWithoutWaiting() && ReplyStream_.Owned()) {
    ReplyStream_.SetOwned(false);
    AIO.SendSource(std::make_unique<TStreamBodySource>(std::unique_ptr<rtl::Stream>(&stream),
                                                       Chunked_, nullptr));
    ReplyStream_.Reset();
    return;
  }
  while (count > 0) {
    bytes = TBytes();
    count = AppendStreamBlock(stream, Chunked_, block, bytes);
    AIO.SendBytes(std::move(bytes));
  }
}

std::uint32_t TKvHTTPResponseInfo::SendFileReply(TKvContext& AContext,
                                                 const std::string& AFileName) {
  if (ContentType().empty()) {
    SetContentType(ContentTypeTable_ != nullptr ? ContentTypeTable_->MimeTypeOf(AFileName)
                                                : std::string("application/octet-stream"));
  }
  const std::int64_t size = FileSizeOf(AFileName);
  const bool sendsFile = !HeadRequest_ && BasicRealm_.empty() && size > 0;
  // Opened before the header goes, so a file that vanishes now still fails with
  // nothing written.
  std::unique_ptr<rtl::FileStream> file;
  if (sendsFile) file = std::make_unique<rtl::FileStream>(AFileName, rtl::FileMode::fmOpenRead);
  SetContentLength(size);
  SendHeader();
  if (!BasicRealm_.empty()) {
    // The challenge page went into ReplyText and its length into the header.
    SendBody();
    return 0;
  }
  ReplyText_.clear();
  ReleaseReplyStream();
  if (!sendsFile) return 0;
  // Exactly the announced bytes, also when the file grows meanwhile; from the
  // file to the socket where the handler can.
  HandlerOf(AContext.Connection()).SendFileRange(file->Handle(), 0, size);
  return static_cast<std::uint32_t>(size);
}

}  // namespace kiv
