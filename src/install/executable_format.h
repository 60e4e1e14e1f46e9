#pragma once
// What kind of program a file is, from its header, so that the updater never puts in its own place
// a build this system cannot start: a player left with such a file has no updater at all.
#include <span>
#include <string>

#include "base/error.h"
#include "platform/env.h"

namespace norv::install {

// A short description of the program in the file's first bytes: "a Windows x64 program (PE)", "a
// Linux x86-64 program (ELF)", "a 64-bit ELF program for ARM64", "a script", "no program (no header
// of one)". 'header' holds the file's first bytes (a few KiB).
[[nodiscard]] std::string describeExecutable(std::span<const std::uint8_t> header);

// Whether the header is that of a program for the system and architecture this updater was built
// for (Windows x64: PE32+ for AMD64; Linux x86-64: 64-bit little-endian ELF for x86-64).
[[nodiscard]] bool runnableHere(std::span<const std::uint8_t> header);

// Reads the file's header and fails unless it is runnableHere: "new updater <shown> is <what it
// is>, which <this system> cannot run; the running updater is kept".
[[nodiscard]] Status checkRunnableHere(platform::Env& env, const std::string& path, const std::string& shown);

}  // namespace norv::install
