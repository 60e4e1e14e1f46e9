#pragma once
// Small helpers shared by the norv-release tests: release times, file shortcuts, program headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tree.h"
#include "random_bytes.h"
#include "temp_dir.h"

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

// The tests' shared folder and bytes (tests/support), under the names these tests use.
using test::randomBytes;
using test::TempDir;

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
