#pragma once
// The self-update's check that a new build is a program for this system, so that the updater never
// puts in its own place a build this system cannot start: a player left with such a file has no
// updater at all. The judgement is fileops::classifyProgram's, the one the release tool uses too.
#include <string>

#include "base/error.h"
#include "platform/env.h"

namespace norv::install {

// Reads the file's header and fails unless it is a program for this build's platform: "new updater
// <shown> is <what it is>, which <this system> cannot run; the running updater is kept".
[[nodiscard]] Status checkRunnableHere(platform::Env& env, const std::string& path, const std::string& shown);

}  // namespace norv::install
