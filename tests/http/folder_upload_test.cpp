#include "http/folder_upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/temporary_folder.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(UploadNames, CleanedToOneEntryOfAFolder) {
  const struct {
    std::string Sent;
    std::string Stored;  // empty: refused
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"C:\\Users\\me\\cv.pdf", "C:_Users_me_cv.pdf"},
      {"a\x01"
       "b\nc\x7f.txt",
       "abc.txt"},
      {".bashrc", "bashrc"},
      {" . name with blanks.txt  ", "name with blanks.txt"},
      {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
      {"..", ""},
      {"...", ""},
      {"  ", ""},
      {"\x01\x02", ""},
      {"", ""},
      {std::string(KvMaxUploadNameLength, 'a'), std::string(KvMaxUploadNameLength, 'a')},
      {std::string(KvMaxUploadNameLength + 1, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanUploadName(c.Sent), c.Stored) << c.Sent;
  EXPECT_EQ(NumberedName("photo.jpg", 2), "photo (2).jpg");
  EXPECT_EQ(NumberedName("notes", 1), "notes (1)");
  EXPECT_EQ(NumberedName("archive.tar.gz", 1), "archive.tar (1).gz");
}

// A folder made for one test; the names in it, hidden ones too.
class UploadFolder {
 public:
  UploadFolder() : folder_("kiv_upload"), path_(folder_.Path()) {}

  int Open() const { return ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Text(const std::string& AName) const {
    std::ifstream file(path_ / AName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  void Write(const std::string& AName, const std::string& AText) const {
    std::ofstream(path_ / AName, std::ios::binary) << AText;
  }

 private:
  test::TemporaryFolder folder_;
  fs::path path_;
};

std::string Part(const std::string& AFileName, const std::string& AContent) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + AFileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + AContent + "\r\n";
}

// Writes ABody in pieces of APiece bytes, as the request cycle does.
void WriteInPieces(rtl::Stream& AStream, const std::string& ABody, std::size_t APiece) {
  for (std::size_t at = 0; at < ABody.size(); at += APiece) {
    const std::string piece = ABody.substr(at, APiece);
    ASSERT_EQ(AStream.Write(piece.data(), static_cast<std::int64_t>(piece.size())),
              static_cast<std::int64_t>(piece.size()));
  }
}

std::unique_ptr<TKvFolderUpload> NewForm(const UploadFolder& AFolder) {
  return TKvFolderUpload::NewForm(AFolder.Open(), "XyZ", TKvMultipartSettings{});
}

// Files appear under their names only when the body is whole; until then the
// folder holds hidden temporary files only, and a name taken gets " (N)".
TEST(FolderUpload, FilesGetTheirNamesOnlyOnceWhole) {
  UploadFolder folder;
  folder.Write("a.txt", "already here");
  const std::string big(200000, '\r');
  const std::string body = "preamble\r\n" +
                           std::string(
                               "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
                               "not a file\r\n") +
                           Part("a.txt", "first") + Part("../a.txt", "second") +
                           Part("a.txt", big) + Part("", "") + "--XyZ--\r\n";
  auto upload = NewForm(folder);
  WriteInPieces(*upload, body.substr(0, body.size() - 30), 7);
  for (const std::string& name : folder.Names()) {
    EXPECT_TRUE(name == "a.txt" || name.starts_with(".kiv-upload-")) << name;
  }
  WriteInPieces(*upload, body.substr(body.size() - 30), 7);
  EXPECT_EQ(upload->Read(nullptr, 10), 0) << "the body is never held";
  const TKvUploadOutcome outcome = upload->Finish();
  EXPECT_EQ(outcome.Status, 0) << outcome.Reason;
  EXPECT_EQ(outcome.Names, (std::vector<std::string>{"a (1).txt", "_a.txt", "a (2).txt"}));
  EXPECT_EQ(folder.Names(),
            (std::vector<std::string>{"_a.txt", "a (1).txt", "a (2).txt", "a.txt"}));
  EXPECT_EQ(folder.Text("a.txt"), "already here");
  EXPECT_EQ(folder.Text("a (1).txt"), "first");
  EXPECT_EQ(folder.Text("_a.txt"), "second");
  EXPECT_EQ(folder.Text("a (2).txt"), big);
  EXPECT_EQ(upload->Stored(), static_cast<std::int64_t>(5 + 6 + big.size()));
}

// Whatever ends an upload short leaves the folder as it was.
TEST(FolderUpload, NothingIsLeftBehindWhenItFails) {
  const std::string whole = Part("one.txt", "1111") + Part("two.txt", "2222") + "--XyZ--\r\n";
  const struct {
    const char* Name;
    std::string Body;
    bool Finished;  // false: the request ends before its body did
    std::int32_t Status;
  } cases[] = {
      {"cut halfway, no answer", whole.substr(0, whole.size() / 2), false, 0},
      {"cut halfway, then finished", whole.substr(0, whole.size() / 2), true, 400},
      {"a refused name after a good file", Part("one.txt", "1") + Part("..", "x") + "--XyZ--", true,
       400},
      {"a malformed part after a good file", Part("one.txt", "1") + "--XyZ\r\nbroken\r\n\r\n", true,
       400},
      {"no file at all", "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--XyZ--",
       true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UploadFolder folder;
    {
      auto upload = NewForm(folder);
      WriteInPieces(*upload, c.Body, 5);
      if (c.Finished) {
        const TKvUploadOutcome outcome = upload->Finish();
        EXPECT_EQ(outcome.Status, c.Status);
        EXPECT_FALSE(outcome.Reason.empty());
        EXPECT_TRUE(outcome.Names.empty());
      }
    }
    EXPECT_TRUE(folder.Names().empty()) << folder.Names().front();
  }
}

TEST(FolderUpload, OneFileUnderTheNameGiven) {
  UploadFolder folder;
  folder.Write("report.pdf", "old");
  auto upload = TKvFolderUpload::NewFile(folder.Open(), ".report.pdf");
  WriteInPieces(*upload, "new bytes", 3);
  const TKvUploadOutcome outcome = upload->Finish();
  EXPECT_EQ(outcome.Names, std::vector<std::string>{"report (1).pdf"});
  EXPECT_EQ(folder.Text("report.pdf"), "old");
  EXPECT_EQ(folder.Text("report (1).pdf"), "new bytes");

  auto refused = TKvFolderUpload::NewFile(folder.Open(), "\x01..");
  WriteInPieces(*refused, "dropped", 3);
  EXPECT_EQ(refused->Finish().Status, 400);
  EXPECT_EQ(folder.Names().size(), 2u);
}

// A write the system refuses (here past the process's file-size limit, as a
// full disk refuses one) ends the upload with a clear status and removes its
// temporary file at once.
TEST(FolderUpload, AWriteTheSystemRefusesLeavesNothing) {
  UploadFolder folder;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto upload = NewForm(folder);
  WriteInPieces(*upload, Part("big.bin", std::string(100000, 'x')) + "--XyZ--", 32768);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(folder.Names().empty()) << "removed before the body's end";
  const TKvUploadOutcome outcome = upload->Finish();
  EXPECT_EQ(outcome.Status, 413);
  EXPECT_EQ(outcome.Reason, "A file of the upload is larger than the server may write.");
}

}  // namespace
}  // namespace kiv
