#pragma once
// A scratch directory for tests that write files.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace vyrn::testing {

// A fresh directory under the system's temporary directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyrn-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // A thread of the test may still write into it at the end (a history store's connection
  // thread finishing what was queued, with SQLite's journal coming and going): remove_all
  // stops at an entry that vanished under it, so the removal is taken again until the
  // folder is gone.
  ~ScratchDir() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
      if (!std::filesystem::exists(path_, ignored)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vyrn::testing
