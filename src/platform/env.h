#pragma once
// The services the updater's code works with. Production passes the real platform; tests wrap parts
// of it. Where a run works (its server, its folders) is the run's own (chunkstore/run_context.h).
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
  // Every thread of a run is started here: a refusal ends the run as a failure. Tests refuse some.
  ThreadStarter startThread = systemThreadStarter();
  ClockFn clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace norv::platform
