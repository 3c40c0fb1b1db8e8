#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kiv::test {

// A folder of its own under the system's temporary folder for one test,
// removed with everything in it when it goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& APrefix = "kiv_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (APrefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& Path() const { return path_; }
  std::string Text() const { return path_.string(); }
  // The path of a file in it.
  std::string File(const std::string& AName) const { return (path_ / AName).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kiv::test
