#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kiv::test {

// A fresh folder under /tmp for the files of one test (socket files among
// them, whose paths must stay short), removed with what is left in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    char name[] = "/tmp/kiv-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TemporaryFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kiv::test
