/*
 * Builds and serves a case-insensitive table from file extensions to MIME types. CollectMimePairs
 * gathers "ext=type" lines from a built-in list and, optionally, a system types file in which each
 * line is a type followed by its extensions. TKvMimeTable::LoadPairs turns such lines into two
 * parallel lists plus a hash index, through AddMapping. MimeTypeOf looks up under a read lock and,
 * on a miss, refills the table under the write lock before one more try. Extensions are always
 * stored lowercased with one leading dot.
 */
#include "http/mime_table.h"

#include <array>
#include <fstream>
#include <unordered_set>

#include "core/exceptions.h"
#include "core/messages.h"
#include "rtl/exception.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// The pairs every table starts from. .xbm and .xml occur twice; loading keeps the
// first line of each.
constexpr std::array<const char*, 136> kBuiltInPairs = {
    ".aiff=audio/x-aiff",
    ".au=audio/basic",
    ".mid=midi/mid",
    ".mp3=audio/x-mpg",
    ".m3u=audio/x-mpegurl",
    ".qcp=audio/vnd.qcelp",
    ".ra=audio/x-realaudio",
    ".wav=audio/x-wav",
    ".gsm=audio/x-gsm",
    ".wax=audio/x-ms-wax",
    ".wma=audio/x-ms-wma",
    ".ram=audio/x-pn-realaudio",
    ".mjf=audio/x-vnd.AudioExplosion.MjuiceMediaFile",
    ".bmp=image/bmp",
    ".gif=image/gif",
    ".jpg=image/jpeg",
    ".jpeg=image/jpeg",
    ".jpe=image/jpeg",
    ".pict=image/x-pict",
    ".png=image/x-png",
    ".svg=image/svg-xml",
    ".tif=image/x-tiff",
    ".rf=image/vnd.rn-realflash",
    ".rp=image/vnd.rn-realpix",
    ".ico=image/x-icon",
    ".art=image/x-jg",
    ".pntg=image/x-macpaint",
    ".qtif=image/x-quicktime",
    ".sgi=image/x-sgi",
    ".targa=image/x-targa",
    ".xbm=image/xbm",
    ".psd=image/x-psd",
    ".pnm=image/x-portable-anymap",
    ".pbm=image/x-portable-bitmap",
    ".pgm=image/x-portable-graymap",
    ".ppm=image/x-portable-pixmap",
    ".rgb=image/x-rgb",
    ".xbm=image/x-xbitmap",
    ".xpm=image/x-xpixmap",
    ".xwd=image/x-xwindowdump",
    ".323=text/h323",
    ".xml=text/xml",
    ".uls=text/iuls",
    ".txt=text/plain",
    ".rtx=text/richtext",
    ".wsc=text/scriptlet",
    ".rt=text/vnd.rn-realtext",
    ".htt=text/webviewhtml",
    ".htc=text/x-component",
    ".vcf=text/x-vcard",
    ".avi=video/x-msvideo",
    ".flc=video/flc",
    ".mpeg=video/x-mpeg2a",
    ".mov=video/quicktime",
    ".rv=video/vnd.rn-realvideo",
    ".ivf=video/x-ivf",
    ".wm=video/x-ms-wm",
    ".wmp=video/x-ms-wmp",
    ".wmv=video/x-ms-wmv",
    ".wmx=video/x-ms-wmx",
    ".wvx=video/x-ms-wvx",
    ".rms=video/vnd.rn-realvideo-secure",
    ".asx=video/x-ms-asf-plugin",
    ".movie=video/x-sgi-movie",
    ".wmd=application/x-ms-wmd",
    ".wms=application/x-ms-wms",
    ".wmz=application/x-ms-wmz",
    ".p12=application/x-pkcs12",
    ".p7b=application/x-pkcs7-certificates",
    ".p7r=application/x-pkcs7-certreqresp",
    ".qtl=application/x-quicktimeplayer",
    ".rtsp=application/x-rtsp",
    ".swf=application/x-shockwave-flash",
    ".sit=application/x-stuffit",
    ".tar=application/x-tar",
    ".man=application/x-troff-man",
    ".urls=application/x-url-list",
    ".zip=application/x-zip-compressed",
    ".cdf=application/x-cdf",
    ".fml=application/x-file-mirror-list",
    ".fif=application/fractals",
    ".spl=application/futuresplash",
    ".hta=application/hta",
    ".hqx=application/mac-binhex40",
    ".doc=application/msword",
    ".pdf=application/pdf",
    ".p10=application/pkcs10",
    ".p7m=application/pkcs7-mime",
    ".p7s=application/pkcs7-signature",
    ".cer=application/x-x509-ca-cert",
    ".crl=application/pkix-crl",
    ".ps=application/postscript",
    ".sdp=application/x-sdp",
    ".setpay=application/set-payment-initiation",
    ".setreg=application/set-registration-initiation",
    ".smil=application/smil",
    ".ssm=application/streamingmedia",
    ".xfdf=application/vnd.adobe.xfdf",
    ".fdf=application/vnd.fdf",
    ".xls=application/x-msexcel",
    ".sst=application/vnd.ms-pki.certstore",
    ".pko=application/vnd.ms-pki.pko",
    ".cat=application/vnd.ms-pki.seccat",
    ".stl=application/vnd.ms-pki.stl",
    ".rmf=application/vnd.rmf",
    ".rm=application/vnd.rn-realmedia",
    ".rnx=application/vnd.rn-realplayer",
    ".rjs=application/vnd.rn-realsystem-rjs",
    ".rmx=application/vnd.rn-realsystem-rmx",
    ".rmp=application/vnd.rn-rn_music_package",
    ".rsml=application/vnd.rn-rsml",
    ".vsl=application/x-cnet-vsl",
    ".z=application/x-compress",
    ".tgz=application/x-compressed",
    ".dir=application/x-director",
    ".gz=application/x-gzip",
    ".uin=application/x-icq",
    ".hpf=application/x-icq-hpf",
    ".pnq=application/x-icq-pnq",
    ".scm=application/x-icq-scm",
    ".ins=application/x-internet-signup",
    ".iii=application/x-iphone",
    ".latex=application/x-latex",
    ".nix=application/x-mix-transfer",
    ".wbmp=image/vnd.wap.wbmp",
    ".wml=text/vnd.wap.wml",
    ".wmlc=application/vnd.wap.wmlc",
    ".wmls=text/vnd.wap.wmlscript",
    ".wmlsc=application/vnd.wap.wmlscriptc",
    ".css=text/css",
    ".htm=text/html",
    ".html=text/html",
    ".shtml=server-parsed-html",
    ".xml=text/xml",
    ".sgm=text/sgml",
    ".sgml=text/sgml",
};

// Word separators in a types-file line; the newline is already removed by getline.
constexpr std::string_view kBlanks = " \t\r\v\f";

// Reads the system's list into AList with the precedence described at
// CollectMimePairs.
void AddSystemPairs(rtl::StringList& AList, const std::string& AFileName) {
  std::ifstream file(AFileName, std::ios::in);
  // A file that cannot be opened adds nothing and raises nothing; the built-in pairs stay as they
  // are.
  if (!file) return;

  // try_emplace keeps the first line of a duplicated name (the first ".xbm"), the same line
  // LoadPairs later keeps, so an override from the file replaces the line that actually counts.
  std::unordered_map<std::string, int> line_of;
  for (int i = 0; i < AList.Count(); ++i) line_of.try_emplace(rtl::LowerCase(AList.Names(i)), i);
  // Extensions already taken from the file: within the file, the first line naming an extension
  // wins and later mentions are skipped.
  std::unordered_set<std::string> from_file;

  std::string line;
  while (std::getline(file, line)) {
    // Everything from "#" on is a comment, so "image/png png # note" still yields only "png".
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::string_view rest = line;
    std::string type;
    while (true) {
      const std::size_t begin = rest.find_first_not_of(kBlanks);
      if (begin == std::string_view::npos) break;
      const std::size_t end = rest.find_first_of(kBlanks, begin);
      const std::string_view word = rest.substr(begin, end - begin);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
      // The first word of each line is the type and the rest are its extensions; a line with a
      // type alone adds nothing.
      if (type.empty()) {
        type = word;
        continue;
      }
      // A "=" would split the name=value line in the wrong place.
      if (word.find('=') != std::string_view::npos) continue;
      // Both "htm" and ".htm" become ".htm"; a lone "." becomes "." and is dropped below.
      std::string extension = "." + rtl::LowerCase(word);
      if (word.front() == '.') extension.erase(0, 1);
      if (extension == "." || !from_file.insert(extension).second) continue;
      std::string pair = extension + "=" + type;
      const auto known = line_of.find(extension);
      // A file entry replaces the built-in line in place, e.g. "text/html htm" changes
      // ".htm=text/html" where it stands; a new extension is appended and indexed so a later
      // repeat in the file is found.
      if (known != line_of.end()) {
        AList.Put(known->second, std::move(pair));
      } else {
        line_of.emplace(extension, AList.Add(std::move(pair)));
      }
    }
  }
}

}  // namespace

void CollectMimePairs(rtl::StringList* AList, bool ASystemTypes,
                      const std::string& ASystemTypesFile) {
  // Fills only an empty list, so a caller's own entries are never mixed with the defaults; a null
  // list is ignored.
  if (AList == nullptr || !AList->Empty()) return;
  AList->BeginUpdate();
  try {
    for (const char* pair : kBuiltInPairs) AList->Add(pair);
    if (ASystemTypes) AddSystemPairs(*AList, ASystemTypesFile);
  } catch (...) {
    AList->EndUpdate();
    throw;
  }
  AList->EndUpdate();
}

TKvMimeTable::TKvMimeTable(bool AAutoFill, std::string ASystemTypesFile)
    : AutoFill_(AAutoFill), SystemTypesFile_(std::move(ASystemTypesFile)) {}

void TKvMimeTable::InitializeComponent() {
  // Runs only once, however often it is called.
  if (Initialized_) return;
  Initialized_ = true;
  if (AutoFill_) FillTable();
}

void TKvMimeTable::FillDefaults() {
  rtl::StringList pairs;
  CollectMimePairs(&pairs, UseSystemTypes_, SystemTypesFile_);
  LoadPairs(&pairs, '=');
}

void TKvMimeTable::FillTable() {
  // A handler takes over filling entirely: the defaults are not loaded, and the handler runs on
  // every call, including each lookup miss in MimeTypeOf.
  if (OnFillTable) {
    OnFillTable(*this);
    return;
  }
  // Without a handler, defaults load only into an empty table, so a refill after a miss leaves a
  // loaded table untouched.
  if (ExtensionList_.Empty()) FillDefaults();
}

void TKvMimeTable::LoadPairs(const rtl::StringList* AList, char ASeparator) {
  KV_CHECK(AList != nullptr);
  // Loading replaces the table: the two lists and the index are cleared together to keep them
  // aligned.
  ExtensionList_.Clear();
  TypeList_.Clear();
  Index_.clear();
  for (const std::string& line : *AList) {
    const std::size_t separator = line.find(ASeparator);
    // Lines without the separator or with an empty extension are skipped silently, but an empty
    // type after the separator reaches AddMapping, which raises.
    if (separator == std::string::npos) continue;
    std::string extension = rtl::LowerCase(std::string_view(line).substr(0, separator));
    if (extension.empty()) continue;
    // Compared in the stored form, so "htm" and ".htm" are the same extension.
    if (extension.front() != '.') extension.insert(0, 1, '.');
    // The first line for an extension wins; AddMapping would raise on the duplicate instead.
    if (IndexOfExtension(extension) >= 0) continue;
    AddMapping(extension, std::string_view(line).substr(separator + 1));
  }
}

// Keeps ExtensionList_ and TypeList_ the same length: the index ExtensionList_.Add answers is also
// the type's position in TypeList_, and Index_ maps the stored extension to it. Raises for an
// empty extension, an empty type, or an extension already present.
void TKvMimeTable::AddMapping(std::string_view AExtension, std::string_view AMimeType) {
  std::string extension = rtl::LowerCase(AExtension);
  EKvException::RaiseIfTrue(extension.empty(), rs::MimeExtensionEmpty);
  std::string type = rtl::LowerCase(AMimeType);
  EKvException::RaiseIfTrue(type.empty(), rs::MimeTypeEmpty);
  if (extension.front() != '.') extension.insert(0, 1, '.');
  EKvException::RaiseIfTrue(IndexOfExtension(extension) >= 0, rs::MimeExtensionExists);
  const int index = ExtensionList_.Add(extension);
  TypeList_.Add(std::move(type));
  Index_.emplace(std::move(extension), index);
}

// Exact lookup: the caller must pass the stored form, lowercase with its leading dot; -1 when
// absent.
int TKvMimeTable::IndexOfExtension(const std::string& AExtension) const {
  const auto found = Index_.find(AExtension);
  return found == Index_.end() ? -1 : found->second;
}

bool TKvMimeTable::TryLookup(const std::string& AExtension, std::string& VType) {
  // Shared lock, so many threads can look up at once while a refill holds the write lock.
  rtl::MultiReadExclusiveWrite::ReadGuard guard(Lock_);
  const int index = IndexOfExtension(AExtension);
  if (index < 0) return false;
  VType = TypeList_.Strings(index);
  return true;
}

std::string TKvMimeTable::MimeTypeOf(std::string_view AFileName) {
  std::string extension;
  // The extension is the text from the last dot, lowercased, but only when that dot is in the last
  // path segment: "photo.JPG" gives ".jpg" (image/jpeg), while "/v1.2/readme" gives none.
  const std::size_t dot = AFileName.rfind('.');
  const std::size_t slash = AFileName.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    extension = rtl::LowerCase(AFileName.substr(dot));
  }

  std::string type;
  // An empty extension is never stored, since AddMapping rejects it, so a name without one goes
  // straight to the refill and then the fallback.
  if (TryLookup(extension, type)) return type;
  {
    // The refill takes the write lock, so it never runs while a lookup reads the lists.
    rtl::MultiReadExclusiveWrite::WriteGuard guard(Lock_);
    FillTable();
  }
  // Second try after the refill; if that misses too, the generic binary type is the answer.
  if (TryLookup(extension, type)) return type;
  return "application/octet-stream";
}

}  // namespace kiv
