#pragma once
// What one update run works with: the platform's services and where the run works (its server, its
// work folders, its own executable). Production fills it from the build's settings and the user's
// temporary folder; tests point it at a loopback server and temporary folders.
#include <string>

#include "platform/env.h"

namespace norv::chunkstore {

struct RunContext : platform::Env {
  std::string baseURL;
  std::string workRoot;
  std::string chunkCacheDir;
  std::string stagingDir;
  // The running executable as the self-update sees it; empty: the one the system reports. Tests
  // point it at a copy so a self-update never replaces the test program.
  std::string selfExecutable;
};

}  // namespace norv::chunkstore
