#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart_reader.h"
#include "rtl/stream.h"

namespace kiv {

// The longest name an uploaded file may have, in bytes: room is left below the
// system's 255 for the " (N)" that tells it from a name already there.
inline constexpr std::size_t KvMaxUploadNameLength = 240;
// How many numbered names are tried for one file before it is refused.
inline constexpr int KvMaxUploadNameNumber = 9999;

// The name a client gave a file, made fit to be one entry of a folder: each
// "/" and "\" becomes "_" (a name is never read as a path), control bytes are
// dropped, leading dots and blanks and trailing blanks go (no hidden file is
// made, and no "." or ".."). Empty when nothing is left or the name is longer
// than KvMaxUploadNameLength: such a name is refused.
std::string CleanUploadName(std::string_view AName);
// "photo (2).jpg" for "photo.jpg" and 2; "notes (1)" for "notes".
std::string NumberedName(std::string_view AName, int ANumber);

// How an upload ended: the names the files were stored under, in the order
// they came, or the status and reason of a refusal.
struct TKvUploadOutcome {
  std::int32_t Status = 0;  // 0: stored
  std::string Reason;
  std::vector<std::string> Names;
};

// A request body on its way into a folder: a form's files (multipart/form-data)
// or one file (a PUT). Each file is written as it arrives to a hidden
// temporary file in the folder, and Finish gives each its name once the body
// is whole: no reader of the folder ever sees half a file, and a name taken in
// the meantime is left alone (the next " (N)" is used). Whatever goes wrong
// (a full disk, a refused name, a malformed form, a body cut short) leaves
// nothing behind: the temporary files are removed at once, or by the
// destructor when the request ends without Finish.
//
// The stream takes every byte written to it (a refusal is kept, not raised, so
// that the request is read to its end and answered); it reads back as empty,
// so the body is never held in memory. A refused upload drops what it is given.
// Owned by its request; used by the connection's thread.
class TKvFolderUpload : public rtl::Stream {
 public:
  // The files of a form. AFolder is a descriptor of the target folder, owned
  // from here on; ABoundary as MultipartBoundaryOf gives it.
  static std::unique_ptr<TKvFolderUpload> NewForm(int AFolder, std::string_view ABoundary,
                                                  const TKvMultipartSettings& ASettings);
  // The whole body as one file to be named AName (cleaned here).
  static std::unique_ptr<TKvFolderUpload> NewFile(int AFolder, std::string_view AName);
  // Refused before any byte came: Finish answers AStatus and AReason.
  static std::unique_ptr<TKvFolderUpload> NewRefused(std::int32_t AStatus, std::string AReason);

  ~TKvFolderUpload() override;
  TKvFolderUpload(const TKvFolderUpload&) = delete;
  TKvFolderUpload& operator=(const TKvFolderUpload&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, rtl::SeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override { return 0; }

  // After the whole body was written: names the files, or removes them.
  TKvUploadOutcome Finish();
  // Bytes of file content written so far.
  std::int64_t Stored() const { return Stored_; }

 private:
  struct TFile {
    std::string Temporary;  // the hidden name it is written under
    std::string Name;       // the cleaned name it is meant to get
    int Descriptor = -1;    // open while it is written
  };

  TKvFolderUpload(int AFolder, std::int32_t AStatus, std::string AReason);

  // Keeps the first refusal and removes every temporary file.
  void Refuse(std::int32_t AStatus, std::string AReason);
  // A refusal for the system error of a file operation.
  void RefuseFor(int AError);
  // A new temporary file for a file to be named AName (already cleaned).
  void BeginFile(std::string AName);
  void WriteToFile(std::string_view ABytes);
  // Closes the file being written (its last write errors show here on some
  // file systems).
  void EndFile();
  // Moves a finished file to its name, or the next free numbered one.
  bool PlaceFile(const TFile& AFile, std::string& VName);
  void RemoveFiles();

  int Folder_ = -1;
  std::optional<TKvMultipartReader> Reader_;  // for a form
  std::vector<TFile> Files_;
  bool Writing_ = false;  // the last of Files_ takes the content now coming
  std::int64_t Stored_ = 0;
  TKvUploadOutcome Outcome_;
};

}  // namespace kiv
