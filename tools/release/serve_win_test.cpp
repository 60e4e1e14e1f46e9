// Windows names many files also by a short 8.3 alias: the alias of a hidden file must be refused as
// the file itself is.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win_util.h"
#include "tools/release/serve.h"
#include "tools/release/serve_test_support.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using testing::get;
using testing::TempDir;
using testing::writeFile;

// The last component of the file's short path; empty when the system made no alias.
std::string shortNameOf(const std::string& path) {
  std::wstring wide = platform::win::widen(path);
  std::wstring buf(MAX_PATH * 4, L'\0');
  DWORD n = ::GetShortPathNameW(wide.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  std::string text = platform::win::narrow(buf);
  std::string name = text.substr(text.find_last_of("\\/") + 1);
  return name == path.substr(path.find_last_of("\\/") + 1) ? std::string() : name;
}

TEST(ServeWin, ShortNamesOfHiddenFilesAreRefused) {
  TempDir dir;
  const std::string lock = dir / "repo/.norv-release.lock";
  const std::string temp = dir / "repo/chunks/ab/.abcdef0123456789.tmp-1-2";
  const std::string visible = dir / "repo/chunks/ab/abcdef0123456789";
  writeFile(lock, "123\n");
  writeFile(temp, "partial");
  writeFile(visible, "chunk");
  const std::string lockAlias = shortNameOf(lock), tempAlias = shortNameOf(temp), visibleAlias = shortNameOf(visible);
  if (lockAlias.empty() || tempAlias.empty()) GTEST_SKIP() << "this volume makes no short names";
  testing::Served served(testing::serving(dir / "repo"));
  ASSERT_TRUE(served.started());
  const std::string base = served.url("");
  for (const std::string& target : {"/" + lockAlias, "/chunks/ab/" + tempAlias}) {
    auto r = get(base + target);
    EXPECT_FALSE(r.ok) << target << ": " << r.body;
    EXPECT_NE(r.body.find("404"), std::string::npos) << target << ": " << r.body;
  }
  // The alias of a file that may be served is that file.
  if (!visibleAlias.empty()) {
    EXPECT_EQ(get(base + "/chunks/ab/" + visibleAlias).body, "chunk") << visibleAlias;
  }
}

}  // namespace
}  // namespace norv::releasetool
