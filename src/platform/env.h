#pragma once
// What one update run works with. Production passes the real platform; tests wrap parts of it.
#include <chrono>
#include <functional>
#include <string>

#include "base/threads.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace norv::platform {

using SleepFn = std::function<void(std::chrono::nanoseconds)>;
// The time of day, for what is compared with dates from outside (a release's creation time).
using ClockFn = std::function<std::chrono::system_clock::time_point()>;

[[nodiscard]] SleepFn realSleep();

struct Env {
  FileSystem& fs;
  HttpClient& http;
  Console& console;
  SleepFn sleep;
  std::string baseURL;
  std::string workRoot;
  std::string chunkCacheDir;
  std::string stagingDir;
  // The running executable as the self-update sees it; empty: the one the system reports. Tests
  // point it at a copy so a self-update never replaces the test program.
  std::string selfExecutable;
  // Every thread of a run is started here: a refusal ends the run as a failure. Tests refuse some.
  ThreadStarter startThread = systemThreadStarter();
  ClockFn clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace norv::platform
