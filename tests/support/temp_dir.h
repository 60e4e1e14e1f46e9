#pragma once
// A fresh folder of a test's own. Header-only, so that the tests of both systems share it (the
// Windows build's run under Wine, where the rest of the support library does not build).
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/process.h"

namespace norv::test {

// Made empty under the system's temporary folder (or under 'parent'), removed with all it holds when
// the object goes. The name is new for every object: tests that run at once, and several folders of
// one test, never meet.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& parent) {
    static std::atomic<unsigned> made{0};
    static const auto salt = std::random_device{}();
    path = parent / ("norv-test-" + std::to_string(platform::currentProcessId()) + "-" + std::to_string(salt) + "-" +
                     std::to_string(made++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string str() const { return path.string(); }
  // A path inside the folder, as text.
  [[nodiscard]] std::string operator/(std::string_view name) const { return (path / name).string(); }

  std::filesystem::path path;
};

}  // namespace norv::test
