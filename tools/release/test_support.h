#pragma once
// Small helpers shared by the norv-release tests: a private temporary folder and file shortcuts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/tree.h"

namespace norv::releasetool::testing {

// Creation times for the versions a test publishes, a minute apart in the order the versions are first
// met, the same each time for one version: the release tool refuses a release that is not newer
// than every release the repository holds.
class ReleaseClock {
 public:
  std::string operator()(const std::string& version) {
    auto [it, fresh] = times_.try_emplace(version);
    if (fresh) {
      char text[32];
      std::snprintf(text, sizeof text, "2024-05-01T%02d:%02d:00Z", 12 + next_ / 60, next_ % 60);
      ++next_;
      it->second = text;
    }
    return it->second;
  }

 private:
  std::map<std::string, std::string> times_;
  int next_ = 0;
};

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // The suffix tells apart several folders of one test.
  explicit TempDir(const std::string& suffix = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        std::filesystem::temp_directory_path() / ("norv-release-test-" + std::to_string(platform::currentProcessId()) +
                                                  "-" + info->test_suite_name() + "-" + info->name() + suffix);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reproducible pseudo-random bytes.
inline std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// The first bytes of a Windows x64 program (a DOS header pointing at a PE32+ header for AMD64, an
// executable image), then the body: what the release tool takes for an updater build.
inline std::string windowsProgram(std::string_view body) {
  std::string b(0x200, '\0');
  b.replace(0, 2, "MZ");
  b[0x3c] = 0x40;
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  b[0x44] = static_cast<char>(0x64);
  b[0x45] = static_cast<char>(0x86);
  b[0x56] = 0x22;
  b[0x58] = 0x0b;
  b[0x59] = 0x02;
  return b + std::string(body);
}

// A symbolic link, where the system lets this process make one (Wine does not): false otherwise.
inline bool tryCreateSymlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

// The permission bits where the system keeps them.
inline std::optional<unsigned> modeOf(const std::string& path) {
  auto info = platform::pathInfo(path);
  return info ? info->mode : std::nullopt;
}

}  // namespace norv::releasetool::testing
