/*
 * Takes an upload body, written to it as a write-only stream, and turns it into files in one
 * folder whose descriptor it owns. In form mode a multipart reader turns the bytes into part
 * events, and each part with a file name gets its own hidden temporary file; in single-file mode
 * every byte goes into one temporary file begun at construction. The first refusal stops all
 * storing, but later writes are still accepted and dropped. Finish ends the body, then renames
 * each temporary file to its cleaned name, numbered when taken, and removes whatever is left.
 */
#include "http/folder_upload.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// Bytes below space, and DEL.
bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// A name no client picks and no listing shows; random, so that uploads at
// once into one folder never meet.
std::string TemporaryName() {
  // One generator per thread needs no lock; it is seeded once per thread from the system's random
  // source.
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".kiv-upload-";
  std::uint64_t value = random();
  // Sixteen hex digits, taken from the 64 random bits four at a time, low bits first; the leading
  // "." keeps the name among hidden files.
  for (int i = 0; i < 16; ++i, value >>= 4) name += kDigits[value & 15];
  return name + ".part";
}

}  // namespace

// Both slash kinds become "_" and control bytes are dropped, then leading dots and spaces and
// trailing spaces go: "../a b " gives "_a b". An empty result means the name is refused.
std::string CleanUploadName(std::string_view AName) {
  std::string name;
  name.reserve(AName.size());
  for (const char c : AName) {
    if (c == '/' || c == '\\') {
      name += '_';
    } else if (!IsControl(static_cast<unsigned char>(c))) {
      name += c;
    }
  }
  std::size_t start = 0;
  while (start < name.size() && (name[start] == '.' || name[start] == ' ')) ++start;
  std::size_t end = name.size();
  while (end > start && name[end - 1] == ' ') --end;
  name = name.substr(start, end - start);
  // A name over the limit is emptied, not cut, so callers refuse it just as they refuse an empty
  // one.
  if (name.size() > KvMaxUploadNameLength) name.clear();
  return name;
}

// The number goes before the last dot: ("photo.jpg", 2) gives "photo (2).jpg", ("a.tar.gz", 1)
// gives "a.tar (1).gz", ("notes", 1) gives "notes (1)".
std::string NumberedName(std::string_view AName, int ANumber) {
  const std::string number = " (" + rtl::IntToStr(ANumber) + ")";
  // Before the extension, when there is one (a cleaned name never starts with ".").
  const std::size_t dot = AName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(AName) + number;
  return std::string(AName.substr(0, dot)) + number + std::string(AName.substr(dot));
}

// Status 0 means the upload is still going; any other value is the answer it has settled on.
TKvFolderUpload::TKvFolderUpload(int AFolder, std::int32_t AStatus, std::string AReason)
    : Folder_(AFolder) {
  Outcome_.Status = AStatus;
  Outcome_.Reason = std::move(AReason);
}

std::unique_ptr<TKvFolderUpload> TKvFolderUpload::NewForm(int AFolder, std::string_view ABoundary,
                                                          const TKvMultipartSettings& ASettings) {
  // The reader's presence is what marks form mode; without one, Write sends bytes straight to the
  // single file.
  std::unique_ptr<TKvFolderUpload> upload(new TKvFolderUpload(AFolder, 0, {}));
  upload->Reader_.emplace(ABoundary, ASettings);
  return upload;
}

std::unique_ptr<TKvFolderUpload> TKvFolderUpload::NewFile(int AFolder, std::string_view AName) {
  std::unique_ptr<TKvFolderUpload> upload(new TKvFolderUpload(AFolder, 0, {}));
  std::string name = CleanUploadName(AName);
  if (name.empty()) {
    upload->Refuse(400, rs::UploadNameRefused);
  } else {
    upload->BeginFile(std::move(name));
  }
  return upload;
}

std::unique_ptr<TKvFolderUpload> TKvFolderUpload::NewRefused(std::int32_t AStatus,
                                                             std::string AReason) {
  // With status already set, Write drops every byte, and there is no folder to close.
  return std::unique_ptr<TKvFolderUpload>(new TKvFolderUpload(-1, AStatus, std::move(AReason)));
}

TKvFolderUpload::~TKvFolderUpload() {
  RemoveFiles();
  if (Folder_ >= 0) close(Folder_);
}

// Only written to: reading, seeking and sizing do nothing.
std::int64_t TKvFolderUpload::Read(void*, std::int64_t) {
  return 0;
}

std::int64_t TKvFolderUpload::Seek(std::int64_t, rtl::SeekOrigin) {
  return 0;
}

void TKvFolderUpload::SetSize(std::int64_t) {}

std::int64_t TKvFolderUpload::Write(const void* buffer, std::int64_t count) {
  // Bytes are still reported as taken after a refusal, so the body keeps being read and dropped.
  if (Outcome_.Status != 0 || count <= 0) return count;
  std::string_view input(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
  if (!Reader_) {
    WriteToFile(input);
    return count;
  }
  while (!input.empty() && Outcome_.Status == 0) {
    std::size_t used = 0;
    // Each call reports one event and how many bytes it used; the loop goes on until the input is
    // used up or the upload is refused.
    switch (Reader_->Read(input, used)) {
      case TKvMultipartEvent::mePartBegin: {
        const TKvMultipartPart& part = Reader_->Part();
        // Fields, and a file input left empty, carry no file.
        if (part.HasFileName && !part.FileName.empty()) {
          std::string name = CleanUploadName(part.FileName);
          if (name.empty()) {
            Refuse(400, rs::UploadNameRefused);
          } else {
            BeginFile(std::move(name));
          }
        }
        break;
      }
      case TKvMultipartEvent::mePartData:
        // Writing_ is false during a field part, so its data is skipped.
        if (Writing_) WriteToFile(Reader_->Data());
        break;
      case TKvMultipartEvent::mePartEnd:
        if (Writing_) EndFile();
        break;
      case TKvMultipartEvent::meFailed:
        Refuse(Reader_->FailureStatus(), Reader_->FailureReason());
        break;
      case TKvMultipartEvent::meNeedMore:
      case TKvMultipartEvent::meDone:
        break;
    }
    input.remove_prefix(used);
  }
  return count;
}

// The first refusal wins and later ones are ignored; the names already placed are no longer
// reported.
void TKvFolderUpload::Refuse(std::int32_t AStatus, std::string AReason) {
  if (Outcome_.Status != 0) return;
  Outcome_.Status = AStatus;
  Outcome_.Reason = std::move(AReason);
  Outcome_.Names.clear();
  // The disk gets its room back now, not when the rest of the body has come.
  RemoveFiles();
}

void TKvFolderUpload::RefuseFor(int AError) {
  switch (AError) {
    case ENOSPC:
    case EDQUOT:
      Refuse(507, rs::UploadNoRoom);
      break;
    case EFBIG:
      Refuse(413, rs::UploadFileTooLarge);
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      Refuse(403, rs::UploadFolderRefuses);
      break;
    default:
      Refuse(500, std::string(rs::UploadFailed) + std::strerror(AError) + ".");
      break;
  }
}

void TKvFolderUpload::BeginFile(std::string AName) {
  TFile file;
  file.Name = std::move(AName);
  // O_EXCL never opens an existing file and O_NOFOLLOW never follows a link under that name; only
  // a name collision (EEXIST) tries a fresh name, up to 8 times.
  for (int attempt = 0; attempt < 8 && file.Descriptor < 0; ++attempt) {
    file.Temporary = TemporaryName();
    file.Descriptor = openat(Folder_, file.Temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (file.Descriptor < 0 && errno != EEXIST) break;
  }
  if (file.Descriptor < 0) {
    // errno still holds the last openat failure.
    RefuseFor(errno);
    return;
  }
  Files_.push_back(std::move(file));
  Writing_ = true;
}

void TKvFolderUpload::WriteToFile(std::string_view ABytes) {
  const int descriptor = Files_.back().Descriptor;
  // write may take fewer bytes than asked, so it loops; EINTR is retried, and Stored_ counts what
  // reached the file.
  while (!ABytes.empty()) {
    const ssize_t written = write(descriptor, ABytes.data(), ABytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      RefuseFor(errno);
      return;
    }
    ABytes.remove_prefix(static_cast<std::size_t>(written));
    Stored_ += written;
  }
}

void TKvFolderUpload::EndFile() {
  Writing_ = false;
  // Set to -1 so that RemoveFiles does not close it a second time.
  const int descriptor = std::exchange(Files_.back().Descriptor, -1);
  if (close(descriptor) != 0 && errno != EINTR) RefuseFor(errno);
}

bool TKvFolderUpload::PlaceFile(const TFile& AFile, std::string& VName) {
  // Try 0 is the plain name, then " (1)" up to KvMaxUploadNameNumber; when every one is taken the
  // answer is 409.
  for (int number = 0; number <= KvMaxUploadNameNumber; ++number) {
    VName = number == 0 ? AFile.Name : NumberedName(AFile.Name, number);
    // Neither way replaces a file of that name: one that came meanwhile stays.
    if (renameat2(Folder_, AFile.Temporary.c_str(), Folder_, VName.c_str(), RENAME_NOREPLACE) ==
        0) {
      return true;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system that cannot rename so: a second link, then the first goes.
      if (linkat(Folder_, AFile.Temporary.c_str(), Folder_, VName.c_str(), 0) == 0) {
        unlinkat(Folder_, AFile.Temporary.c_str(), 0);
        return true;
      }
    }
    // EEXIST from either way moves on to the next number; any other error refuses the upload.
    if (errno != EEXIST) {
      RefuseFor(errno);
      return false;
    }
  }
  Refuse(409, rs::UploadNameTaken);
  return false;
}

TKvUploadOutcome TKvFolderUpload::Finish() {
  if (Outcome_.Status == 0) {
    if (Reader_) {
      if (Reader_->Finish() == TKvMultipartEvent::meFailed) {
        Refuse(Reader_->FailureStatus(), Reader_->FailureReason());
      } else if (Files_.empty()) {
        Refuse(400, rs::UploadNoFile);
      }
    } else if (Writing_) {
      // A single file left open is closed here, since no part end closes it.
      EndFile();
    }
  }
  if (Outcome_.Status == 0) {
    for (TFile& file : Files_) {
      std::string name;
      if (!PlaceFile(file, name)) break;
      // With its temporary name cleared, RemoveFiles will not unlink the placed file.
      file.Temporary.clear();
      Outcome_.Names.push_back(std::move(name));
    }
  }
  RemoveFiles();
  return Outcome_;
}

// Can run more than once: after the first run Files_ is empty.
void TKvFolderUpload::RemoveFiles() {
  for (TFile& file : Files_) {
    if (file.Descriptor >= 0) close(file.Descriptor);
    if (!file.Temporary.empty()) unlinkat(Folder_, file.Temporary.c_str(), 0);
  }
  Files_.clear();
  Writing_ = false;
}

}  // namespace kiv
