#pragma once
// Sharing violations as the system produces them, for the Windows tests of the file primitives and
// of the layers above them: a real second open of a file that shares nothing, as a virus scanner,
// an indexer or the running game holds it, and pauses that are recorded as they are waited.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/win_util.h"

namespace norv::fileops::sharing_test {

using namespace std::chrono_literals;
using platform::win::describe;
using platform::win::widen;
using std::chrono::milliseconds;

// Another holder of a file: opened here with share mode 0, so every open, rename and delete of it by
// anybody else is refused with a sharing violation, and let go by a thread of its own after 'hold'
// (or when the holder is destroyed, whichever comes first).
class Holder {
 public:
  Holder(const std::string& path, milliseconds hold)
      : handle_(::CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr)) {
    thread_ = std::thread([this, hold] {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, hold, [this] { return stop_; });
      handle_.reset();
    });
  }
  ~Holder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  [[nodiscard]] bool holding() const { return held_; }

 private:
  platform::win::Handle handle_;
  bool held_ = handle_.valid();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

constexpr milliseconds kForever = 24h;

struct RetryWinTest : ::testing::Test {
  platform::FileSystem& fs = platform::realFileSystem();
  std::unique_ptr<platform::HttpClient> http = platform::makeHttpClient();  // never called
  std::mutex pauseMutex;
  std::vector<milliseconds> pauses;
  platform::SleepFn realSleep = platform::realSleep();
  platform::Env env{fs, *http, platform::realConsole(), [this](std::chrono::nanoseconds d) {
                      {
                        std::lock_guard lock(pauseMutex);
                        pauses.push_back(std::chrono::duration_cast<milliseconds>(d));
                      }
                      realSleep(d);
                    }};
  std::string dir;

  void SetUp() override {
    dir = platform::tempDirectory() + "\\norv-retry-win-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    removeTree();
    ASSERT_TRUE(fs.makeDirs(dir));
  }
  void TearDown() override { removeTree(); }

  void removeTree() {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(widen(dir), ec)) {
      ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(widen(dir), ec);
  }

  [[nodiscard]] std::string path(const std::string& name) const { return dir + "\\" + name; }
  void write(const std::string& p, std::string_view data, int perm = 0644) { ASSERT_TRUE(fs.writeFile(p, data, perm)); }
  [[nodiscard]] bool exists(const std::string& p) const {
    return ::GetFileAttributesW(widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::string read(const std::string& p) {
    auto f = fs.openRead(p);
    if (!f) return "<" + f.error().message + ">";
    return readAll(*f);
  }
  static std::string readAll(platform::File& f) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = f.read(buf);
      if (!n) return "<" + n.error().message + ">";
      if (*n == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }
  // The pauses so far, each expected to double the one before it (from 'first', up to the limit).
  void expectDoublingFrom(milliseconds first, milliseconds limit) {
    milliseconds want = first;
    for (auto p : pauses) {
      EXPECT_EQ(p, want);
      if (want < limit) want *= 2;
    }
  }
};

}  // namespace norv::fileops::sharing_test
